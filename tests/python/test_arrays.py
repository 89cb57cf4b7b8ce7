"""Any 3-D array of real numbers is taken, in any layout, and gives the
keypoints of its values as float32; any other array is refused with a
ValueError naming the problem, and none makes the interpreter crash."""

import mmap
import os
import subprocess
import tracemalloc

import numpy as np
import pytest

import quorvex
from conftest import PYTHON, python_env, raw_volume


@pytest.fixture(scope="module")
def volume(blobs):
    """The blobs volume, float32 indexed [x, y, z], and its keypoints' bytes
    as the program writes them."""
    path, expected = blobs
    return raw_volume(path), expected


def keypoint_bytes(found, folder):
    path = folder / "k.key"
    found.to_file(path)
    return path.read_bytes()


def fortran(array):
    return np.asfortranarray(array)


def negative_strides(v):
    # The same samples seen backwards along every axis, flipped back by a
    # view with negative strides: the values are those of v.
    backwards = np.ascontiguousarray(v[::-1, ::-1, ::-1])
    return backwards[::-1, ::-1, ::-1]


def huge_strides(v):
    # Every sample 4 KiB from the next along x: a view into a far larger block.
    block = np.zeros((v.shape[0], 1024) + v.shape[1:], dtype=np.float32, order="F")
    block[:, 0] = v
    return block[:, 0]


def read_only(v):
    out = fortran(v).copy(order="F")
    out.flags.writeable = False
    return out


def memory_map(v, folder):
    path = folder / "volume.raw"
    fortran(v).ravel(order="F").tofile(path)
    return np.memmap(path, dtype=np.float32, mode="r", shape=v.shape, order="F")


def unaligned(v):
    # float32 samples starting one byte into a buffer: not aligned for float32.
    raw = np.zeros(v.size * 4 + 1, dtype=np.uint8)
    view = np.ndarray(v.shape, np.float32, raw.data, 1, order="F")
    view[...] = v
    return view


# Layouts and types whose values are exactly the float32 samples: each must
# give the program's keypoint file.
SAME_VALUES = {
    "fortran-float32": fortran,
    "c-order-float32": np.ascontiguousarray,
    "float64": lambda v: v.astype(np.float64),
    "longdouble": lambda v: v.astype(np.longdouble),
    "big-endian-float32": lambda v: v.astype(">f4", order="F"),
    "big-endian-float64": lambda v: v.astype(">f8"),
    "negative-strides": negative_strides,
    "every-other-sample-view": lambda v: np.repeat(v, 2, axis=1)[:, ::2, :],
    "huge-strides": huge_strides,
    "read-only": read_only,
    "unaligned": unaligned,
    "list-of-lists": lambda v: v.tolist(),
}


@pytest.mark.parametrize("layout", SAME_VALUES)
def test_layouts_give_the_programs_keypoints(volume, layout, tmp_path):
    v, expected = volume
    array = SAME_VALUES[layout](v)
    assert keypoint_bytes(quorvex.detect(array), tmp_path) == expected


def test_memory_map_gives_the_programs_keypoints(volume, tmp_path):
    v, expected = volume
    mapped = memory_map(v, tmp_path)
    assert keypoint_bytes(quorvex.detect(mapped), tmp_path) == expected
    del mapped


INTEGER_TYPES = ["i1", "u1", "<i2", ">i2", "u2", "i4", ">u4", "i8", "u8"]


@pytest.mark.parametrize("dtype", INTEGER_TYPES + ["f2", ">f2"])
def test_other_types_give_the_keypoints_of_their_float32_values(volume, dtype, tmp_path):
    # Scaled into the type's range, so every type carries structure.
    v, _ = volume
    span = float(v.max() - v.min())
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    top = min(float(info.max), 30000.0) if info is not None else 100.0
    values = np.round((v - v.min()) / span * top).astype(dtype)
    as_float32 = values.astype(np.float32, order="F")
    expected = keypoint_bytes(quorvex.detect(as_float32), tmp_path)
    assert int(expected.split(b"\n")[0].split()[1]) > 0
    assert keypoint_bytes(quorvex.detect(values), tmp_path) == expected
    assert keypoint_bytes(quorvex.detect(np.ascontiguousarray(values)), tmp_path) == expected


def test_a_float32_fortran_array_is_used_without_a_copy(volume):
    # NumPy reports its allocations to tracemalloc: a copy of the input
    # would show as a peak of its size.
    v, _ = volume
    x_fastest = fortran(v)
    tracemalloc.start()
    try:
        quorvex.detect(x_fastest)
        _, peak_used = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        quorvex.detect(np.ascontiguousarray(v))
        _, peak_converted = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak_used < v.nbytes // 4
    assert peak_converted >= v.nbytes


def test_c_order_zyx_arrays_are_used_without_a_copy(volume):
    v, _ = volume
    stack = np.ascontiguousarray(v.transpose(2, 1, 0))
    tracemalloc.start()
    try:
        quorvex.detect(stack, axes="zyx")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < v.nbytes // 4


# Arrays that are refused, with a word of the message that names the problem.
REFUSED = {
    "2-d": (lambda: np.zeros((8, 8), np.float32), "3 axes"),
    "4-d": (lambda: np.zeros((8, 8, 8, 2), np.float32), "3 axes"),
    "scalar": (lambda: np.float32(1.0), "3 axes"),
    "complex": (lambda: np.zeros((8, 8, 8), np.complex64), "complex"),
    "boolean": (lambda: np.zeros((8, 8, 8), bool), "boolean"),
    "object": (lambda: np.empty((8, 8, 8), object), "dtype object"),
    "strings": (lambda: np.full((8, 8, 8), "a"), "dtype <U1"),
    "datetime": (lambda: np.zeros((8, 8, 8), "M8[s]"), "datetime64"),
    "structured": (lambda: np.zeros((8, 8, 8), [("a", "f4")]), "dtype"),
    "zero-length-x": (lambda: np.zeros((0, 8, 8), np.float32), "no samples along x"),
    "zero-length-y": (lambda: np.zeros((8, 0, 8), np.float32), "no samples along y"),
    "zero-length-z": (lambda: np.zeros((8, 8, 0), np.float32), "no samples along z"),
    "one-slice": (lambda: np.zeros((8, 8, 1), np.float32), "at least 2 slices"),
    "one-slice-zyx": (lambda: np.zeros((1, 8, 8), np.float32), "at least 2 slices"),
    "ragged-list": (lambda: [[[1.0, 2.0]], [[1.0]]], ""),
}


@pytest.mark.parametrize("case", REFUSED)
def test_unprocessable_arrays_raise_value_error(case):
    make, words = REFUSED[case]
    axes = "zyx" if case.endswith("-zyx") else "xyz"
    with pytest.raises(ValueError, match=words):
        quorvex.detect(make(), axes=axes)


# Arrays at the edges of what the library takes: each runs to the end.
EDGES = {
    "one-voxel-x": lambda: np.random.default_rng(1).random((1, 20, 20), np.float32),
    "one-voxel-xy": lambda: np.random.default_rng(2).random((1, 1, 20), np.float32),
    "two-slices": lambda: np.random.default_rng(3).random((20, 20, 2), np.float32),
    "all-nan": lambda: np.full((12, 12, 12), np.nan, np.float32),
    "nan-and-infinities": lambda: np.where(np.random.default_rng(4).random((20, 20, 20)) < 0.1,
                                           np.array([np.nan, np.inf, -np.inf])[
                                               np.random.default_rng(5).integers(0, 3, (20, 20, 20))],
                                           np.random.default_rng(6).random((20, 20, 20))),
    "float64-beyond-float32": lambda: np.full((10, 10, 10), 1e300),
    "constant": lambda: np.ones((16, 16, 16), np.uint8),
    "stride-zero-broadcast": lambda: np.broadcast_to(np.arange(16, dtype=np.float32), (16, 16, 16)),
}


@pytest.mark.parametrize("case", EDGES)
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_edge_arrays_run_to_the_end(case):
    found = quorvex.detect(EDGES[case]())
    assert len(found) == found.xyz.shape[0] == found.frame.shape[0]


def test_axes_must_be_named():
    with pytest.raises(ValueError, match="axes"):
        quorvex.detect(np.zeros((8, 8, 8), np.float32), axes="yxz")


@pytest.mark.parametrize("threads", [0, -1])
def test_threads_must_be_at_least_one(threads):
    with pytest.raises(ValueError, match="threads"):
        quorvex.detect(np.zeros((8, 8, 8), np.float32), threads=threads)


def test_the_extension_refuses_arrays_the_package_would_convert():
    # Called directly, the extension checks what it is given itself.
    from quorvex import _quorvex

    for array in (np.zeros((8, 8, 8), np.float32),         # C order
                  np.zeros((8, 8, 8), np.float64, order="F"),
                  np.zeros((8, 8), np.float32, order="F")):
        with pytest.raises(ValueError):
            _quorvex.detect(array, _quorvex.Options())


MEMORY_LIMITED = """
import resource, sys
import numpy as np
import quorvex

# 512^3 float32 samples (512 MiB) as the library takes them, and as a C-order
# array that must be converted first; then no more than 256 MiB of address
# space beyond what the process has: neither the library's levels nor the
# conversion fit.
x_fastest = np.zeros((512, 512, 512), np.float32, order="F")
c_order = np.zeros((512, 512, 512), np.float32)
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
for array in (x_fastest, c_order):
    try:
        quorvex.detect(array)
    except MemoryError:
        print("MemoryError")
# Nothing is left broken: a small volume still runs.
print(len(quorvex.detect(np.random.default_rng(1).random((24, 24, 24), np.float32))) >= 0)
"""


def test_storage_that_cannot_be_had_raises_memory_error():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the address sanitizer reserves more address space than the limit this test sets")
    run = subprocess.run([PYTHON, "-c", MEMORY_LIMITED], env=python_env(), capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "MemoryError", "True"]


def test_an_axis_beyond_the_librarys_limit_raises_value_error():
    # Refused before any conversion: a float64 view would need 32 GiB as float32.
    for dtype in (np.float32, np.float64):
        huge = np.broadcast_to(dtype(0.0), (2**31, 2, 2))
        with pytest.raises(ValueError, match="2\\*\\*31 - 1 samples along x"):
            quorvex.detect(huge)
    # The library checks the same on an array it would take without a copy
    # (a view of one sample with the strides of x fastest: it is never read).
    from quorvex import _quorvex

    view = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), (2**31, 1, 2), (4, 4 << 31, 4 << 31))
    assert view.flags.f_contiguous
    with pytest.raises(ValueError, match="2\\^31 - 1"):
        _quorvex.detect(view, _quorvex.Options())


def test_map_of_a_closed_file_region_is_still_read(tmp_path):
    # A memory map of an anonymous region: a buffer NumPy does not own.
    region = mmap.mmap(-1, 16 * 16 * 16 * 4)
    array = np.ndarray((16, 16, 16), np.float32, region, order="F")
    array[...] = np.random.default_rng(8).random((16, 16, 16))
    assert len(quorvex.detect(array)) == len(quorvex.detect(array.copy(order="C")))
    del array
    region.close()
