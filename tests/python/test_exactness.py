"""The module gives the quorvex program's keypoint file byte for byte, and
the library's records bit for bit, whichever way the volume arrives."""

import subprocess

import numpy as np
import pytest

import quorvex
from conftest import KEYPOINT_RECORDS, make_volume, program_keypoints, raw_volume

# Generated volumes of several kinds and shapes: odd sizes, x != y != z,
# enough blobs for keypoints in more than one octave, and a ramp.
VOLUMES = [
    ("blobs", 64, 64, 64, "--seed", 7, "--count", 40),
    ("blobs", 57, 43, 38, "--seed", 3, "--count", 25),
    ("blobs", 40, 72, 33, "--seed", 19, "--count", 30, "--noise", 0.2),
    ("blobs", 24, 90, 20, "--seed", 9, "--count", 20),
    ("ramp", 30, 30, 30),
]


@pytest.fixture(scope="module", params=VOLUMES, ids=lambda v: "-".join(map(str, v[:4])))
def generated(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp("generated")
    path = make_volume(folder, "v", *request.param)
    return path, program_keypoints(folder, path)


def keypoint_bytes(keypoints, folder):
    path = folder / "python.key"
    keypoints.to_file(path)
    return path.read_bytes()


def test_the_generated_volumes_have_keypoints(generated):
    # A comparison of two empty files would show little.
    _, expected = generated
    assert expected.startswith(b"Features: ")
    assert int(expected.split(b"\n")[0].split()[1]) > 0


@pytest.mark.parametrize(
    "route",
    [
        "load",
        "raw-fortran",
        "raw-c-order-zyx",
        "raw-transposed-view",
        "float64",
        "big-endian",
        "one-thread",
        "reference",
        "patches-kept",
        "detect_file",
    ],
)
def test_keypoint_file_is_the_programs(generated, route, tmp_path):
    path, expected = generated
    raw = raw_volume(path)
    if route == "load":
        volume, affine = quorvex.load(path)
        assert affine is None
        found = quorvex.detect(volume)
    elif route == "raw-fortran":
        found = quorvex.detect(raw)
    elif route == "raw-c-order-zyx":
        found = quorvex.detect(np.ascontiguousarray(raw.transpose(2, 1, 0)), axes="zyx")
    elif route == "raw-transposed-view":
        found = quorvex.detect(np.ascontiguousarray(raw.transpose(2, 1, 0)).T)
    elif route == "float64":
        found = quorvex.detect(np.ascontiguousarray(raw, dtype=np.float64))
    elif route == "big-endian":
        found = quorvex.detect(raw.astype(">f4", order="C"))
    elif route == "one-thread":
        found = quorvex.detect(raw, threads=1)
    elif route == "reference":
        found = quorvex.detect(raw, reference=True)
    elif route == "patches-kept":
        found = quorvex.detect(raw, keep_patches=True)
    else:
        found = quorvex.detect_file(path)
        assert found.xyz_mm is None
    assert keypoint_bytes(found, tmp_path) == expected


def library_records(path, folder):
    """The library's records of path through the C++ helper, as arrays."""
    out = folder / "records.bin"
    subprocess.run([str(KEYPOINT_RECORDS), str(path), str(out)], check=True)
    data = out.read_bytes()
    record = np.dtype([("position", "=f4", 4), ("kind", "=i4", 2), ("frame", "=f4", 9), ("eigen", "=f4", 3)])
    patch_bytes = quorvex.PATCH_SIDE ** 3 * 4
    n = len(data) // (record.itemsize + patch_bytes)
    assert len(data) == n * (record.itemsize + patch_bytes)
    records = np.frombuffer(data, dtype=record, count=n)
    patches = np.frombuffer(data, dtype="=f4", offset=n * record.itemsize)
    return records, patches


def test_arrays_hold_the_library_records_bit_for_bit(generated, tmp_path):
    path, _ = generated
    records, patches = library_records(path, tmp_path)
    found = quorvex.detect(raw_volume(path), keep_patches=True)
    assert len(found) == len(records)
    # Bit patterns, so that NaN or a sign of zero could not hide a difference.
    bits = lambda a: np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)  # noqa: E731
    assert np.array_equal(bits(found.xyz), bits(records["position"][:, :3]))
    assert np.array_equal(bits(found.scale), bits(records["position"][:, 3]))
    assert np.array_equal(found.octave, records["kind"][:, 0])
    assert np.array_equal(found.is_maximum, records["kind"][:, 1] == 1)
    assert np.array_equal(bits(found.frame.reshape(-1, 9)), bits(records["frame"]))
    assert np.array_equal(bits(found.eigenvalues), bits(records["eigen"]))
    # The library's patch is x fastest, then y, then z; the module's is
    # indexed [n, x, y, z].
    library_patches = patches.reshape(len(found), quorvex.PATCH_SIDE, quorvex.PATCH_SIDE, quorvex.PATCH_SIDE)
    assert np.array_equal(bits(found.patch), bits(library_patches.transpose(0, 3, 2, 1)))
    assert found.octave.dtype == np.int32 and found.is_maximum.dtype == np.bool_
    assert found.xyz.dtype == np.float32 and found.frame.shape == (len(found), 3, 3)


@pytest.fixture(scope="module")
def nifti(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nifti")
    path = make_volume(folder, "scan", "blobs", 52, 46, 40, "--seed", 13, "--count", 30, "--nifti")
    return path, program_keypoints(folder, path)


def test_nifti_through_load_is_the_programs(nifti, tmp_path):
    path, expected = nifti
    volume, affine = quorvex.load(path)
    assert volume.shape == (52, 46, 40) and volume.dtype == np.float32 and volume.flags.f_contiguous
    assert affine is not None and affine.shape == (4, 4)
    assert keypoint_bytes(quorvex.detect(volume), tmp_path) == expected
    assert keypoint_bytes(quorvex.detect_file(path), tmp_path) == expected


def test_nifti_through_nibabel_is_the_programs(nifti, tmp_path):
    nibabel = pytest.importorskip("nibabel", reason="nibabel (Debian python3-nibabel) is not installed")
    path, expected = nifti
    image = nibabel.load(str(path))
    # get_fdata gives float64 (exact copies of the stored float32 values);
    # the stored float32 array itself is used without a copy.
    assert keypoint_bytes(quorvex.detect(image.get_fdata()), tmp_path) == expected
    assert keypoint_bytes(quorvex.detect(np.asanyarray(image.dataobj)), tmp_path) == expected
    assert keypoint_bytes(quorvex.detect(image.get_fdata(dtype=np.float32)), tmp_path) == expected


def test_millimetres_are_nibabels_affine_applied(nifti):
    nibabel = pytest.importorskip("nibabel", reason="nibabel (Debian python3-nibabel) is not installed")
    path, _ = nifti
    image = nibabel.load(str(path))
    found = quorvex.detect_file(path)
    assert len(found) > 0
    assert np.array_equal(found.affine, image.affine)
    expected = nibabel.affines.apply_affine(image.affine, found.xyz.astype(np.float64))
    assert np.allclose(found.xyz_mm, expected, rtol=0, atol=1e-9)  # float64 sums in another order
    # make_volume puts the volume's centre at 0 mm with 1 mm voxels.
    centre = (np.array(image.shape) - 1) / 2.0
    assert np.allclose(quorvex.xyz_mm([centre], image.affine), 0.0, atol=1e-9)
