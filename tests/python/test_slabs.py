"""Volumes read slab by slab: h5py datasets, zarr and dask arrays and
memory maps that would need converting give the program's keypoint file,
are read a few planes at a time in order and never whole, and a reader's
error ends the run with that error. Files through detect_file and
python3 -m quorvex are read plane by plane too."""

import subprocess

import numpy as np
import pytest

import quorvex
from conftest import PYTHON, make_volume, program_keypoints, python_env, raw_volume


class CountingVolume:
    """An array store over a NumPy array that records every slice asked of it."""

    def __init__(self, array, axes="xyz"):
        self.array = array
        self.axes = axes
        self.shape = array.shape
        self.dtype = array.dtype
        self.slabs = []

    def __getitem__(self, index):
        planes = index[2] if self.axes == "xyz" else index[0]
        self.slabs.append((planes.start, planes.stop))
        return self.array[index]


def keypoint_bytes(found, folder, name):
    path = folder / name
    found.to_file(path)
    return path.read_bytes()


@pytest.fixture(scope="module")
def volume_and_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slabs")
    path = make_volume(folder, "v", "blobs", 48, 44, 72, "--seed", 11, "--count", 30)
    return raw_volume(path), program_keypoints(folder, path), folder


def test_array_stores_give_the_programs_keypoint_file(volume_and_file, tmp_path):
    h5py = pytest.importorskip("h5py")
    zarr = pytest.importorskip("zarr")
    dask_array = pytest.importorskip("dask.array")
    volume, expected, _ = volume_and_file
    assert len(expected.splitlines()) > 3  # keypoints to compare
    with h5py.File(tmp_path / "v.h5", "w") as f:
        f["xyz"] = volume.astype(np.float64)                       # another dtype, C order
        f["zyx"] = np.ascontiguousarray(volume.transpose(2, 1, 0))
    stores = {}
    with h5py.File(tmp_path / "v.h5", "r") as f:
        stores["h5py [x, y, z] float64"] = (f["xyz"], "xyz")
        stores["h5py [z, y, x]"] = (f["zyx"], "zyx")
        stores["zarr"] = (zarr.array(volume, chunks=(16, 16, 8)), "xyz")
        stores["dask"] = (dask_array.from_array(volume.transpose(2, 1, 0), chunks=(10, 44, 48)), "zyx")
        for name, (store, axes) in stores.items():
            found = quorvex.detect(store, axes=axes)
            assert keypoint_bytes(found, tmp_path, "k.key") == expected, name


def test_memory_maps_that_need_converting_are_read_by_slab(volume_and_file, tmp_path):
    volume, expected, _ = volume_and_file
    cases = {
        "float32 [x, y, z] in C order": (volume, "xyz", np.float32, "C"),
        "big-endian float64 [z, y, x]": (volume.transpose(2, 1, 0), "zyx", ">f8", "C"),
    }
    for name, (array, axes, dtype, order) in cases.items():
        path = tmp_path / "map.raw"
        mapped = np.memmap(path, dtype=dtype, mode="w+", shape=array.shape, order=order)
        mapped[...] = array
        mapped.flush()
        reopened = np.memmap(path, dtype=dtype, mode="r", shape=array.shape, order=order)
        found = quorvex.detect(reopened, axes=axes)
        assert keypoint_bytes(found, tmp_path, "k.key") == expected, name
        del mapped, reopened


@pytest.mark.parametrize("axes", ["xyz", "zyx"])
def test_slabs_are_read_once_in_order_and_never_whole(volume_and_file, axes):
    volume, expected, folder = volume_and_file
    array = volume if axes == "xyz" else np.ascontiguousarray(volume.transpose(2, 1, 0))
    store = CountingVolume(array, axes)
    found = quorvex.detect(store, axes=axes)
    assert keypoint_bytes(found, folder, f"count-{axes}.key") == expected
    depth = volume.shape[2]
    assert store.slabs[0][0] == 0 and store.slabs[-1][1] == depth
    assert all(a[1] == b[0] for a, b in zip(store.slabs, store.slabs[1:]))  # once each, in order
    assert max(stop - start for start, stop in store.slabs) <= 16  # never the whole volume
    assert len(store.slabs) >= depth // 16


def test_a_readers_error_ends_the_run_with_it(volume_and_file):
    volume, _, _ = volume_and_file

    class Failing(CountingVolume):
        def __getitem__(self, index):
            if index[2].start >= 32:
                raise OSError("the store went away")
            return super().__getitem__(index)

    with pytest.raises(OSError, match="the store went away"):
        quorvex.detect(Failing(volume))

    class WrongShape(CountingVolume):
        def __getitem__(self, index):
            return super().__getitem__(index)[:-1]

    with pytest.raises(ValueError):
        quorvex.detect(WrongShape(volume))


def test_stores_are_refused_as_arrays_are(volume_and_file):
    volume, _, _ = volume_and_file
    for store, message in [
        (CountingVolume(volume[:, :, 0]), "3 axes"),
        (CountingVolume(volume.astype(np.complex64)), "complex"),
        (CountingVolume(volume > 0), "booleans"),
        (CountingVolume(volume[:, :, :1]), "2 slices"),
    ]:
        with pytest.raises(ValueError, match=message):
            quorvex.detect(store)


def test_files_are_read_plane_by_plane_with_the_programs_result(volume_and_file, tmp_path):
    _, expected, folder = volume_and_file
    found = quorvex.detect_file(folder / "v.txt")
    assert keypoint_bytes(found, tmp_path, "file.key") == expected
    run = subprocess.run([PYTHON, "-m", "quorvex", str(folder / "v.txt"), str(tmp_path / "main.key")],
                         env=python_env(), capture_output=True, text=True, check=True)
    assert (tmp_path / "main.key").read_bytes() == expected, run.stderr
    nifti = make_volume(tmp_path, "n", "blobs", 48, 44, 72, "--seed", 11, "--count", 30, "--nifti")
    found = quorvex.detect_file(nifti)
    assert keypoint_bytes(found, tmp_path, "nifti.key") == expected
    assert found.xyz_mm is not None and found.xyz_mm.shape == found.xyz.shape


def test_a_small_memory_budget_splits_planes_with_the_same_keypoints(tmp_path):
    # Wide enough for two strips with their margins.
    path = make_volume(tmp_path, "wide", "blobs", 320, 40, 36, "--seed", 5, "--count", 40)
    expected = program_keypoints(tmp_path, path)
    assert len(expected.splitlines()) > 3
    volume = raw_volume(path)
    store = CountingVolume(volume)
    found = quorvex.detect(store, memory_budget=1)
    assert keypoint_bytes(found, tmp_path, "store.key") == expected
    firsts = [start for start, _ in store.slabs if start == 0]
    assert len(firsts) >= 2  # read once per strip
    assert keypoint_bytes(quorvex.detect(volume, memory_budget=1), tmp_path, "array.key") == expected
    assert keypoint_bytes(quorvex.detect_file(path, memory_budget=1), tmp_path, "file.key") == expected
    for wrong in (0, -5, True, 2.5):
        with pytest.raises(ValueError):
            quorvex.detect(volume, memory_budget=wrong)
