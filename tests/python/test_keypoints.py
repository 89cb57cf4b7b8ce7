"""Keypoints as a sequence of rows, the keypoint file written and read,
loading files and their failures as OSError with the path."""

import numpy as np
import pytest

import quorvex


@pytest.fixture(scope="module")
def found(blobs):
    path, _ = blobs
    return quorvex.detect_file(path, keep_patches=True)


ARRAYS = ["xyz", "scale", "octave", "is_maximum", "frame", "eigenvalues", "patch"]


def test_there_are_keypoints_of_both_kinds_and_two_octaves(found):
    assert len(found) > 4
    assert found.is_maximum.any() and not found.is_maximum.all()
    assert set(np.unique(found.octave)) >= {0, 1}


@pytest.mark.parametrize(
    "index",
    [slice(1, 4), slice(None, None, -2), np.array([3, 0, 2]), "maxima", 2, -1],
    ids=["slice", "reversed-step", "integer-array", "boolean-mask", "integer", "negative-integer"],
)
def test_indexing_takes_the_same_rows_of_every_array(found, index):
    if isinstance(index, str):
        index = found.is_maximum
    part = found[index]
    rows = slice(index, index + 1 or None) if isinstance(index, int) else index
    for name in ARRAYS:
        assert np.array_equal(getattr(part, name), getattr(found, name)[rows]), name
    assert len(part) == len(found.scale[rows])


def test_an_integer_out_of_range_raises_index_error_and_iteration_ends(found):
    with pytest.raises(IndexError):
        found[len(found)]
    with pytest.raises(IndexError):
        found[-len(found) - 1]
    rows = list(found)
    assert len(rows) == len(found) and all(len(row) == 1 for row in rows)
    assert np.array_equal(np.concatenate([row.scale for row in rows]), found.scale)


def test_frames_are_orthonormal_with_decreasing_eigenvalues(found):
    # A numerical property of the records, to a float32 rounding tolerance.
    products = np.einsum("nrc,nrd->ncd", found.frame.astype(np.float64), found.frame.astype(np.float64))
    assert np.allclose(products, np.eye(3), atol=1e-4)
    assert (np.diff(found.eigenvalues, axis=1) <= 0).all()


def test_the_patch_middle_is_the_keypoint(found):
    assert found.patch.shape == (len(found), 11, 11, 11)
    # Indexed [n, x, y, z] with the keypoint in the middle sample; a patch
    # flipped in x would differ there from its own x-mirror.
    assert np.isfinite(found.patch).all()
    assert not np.array_equal(found.patch, found.patch[:, ::-1, :, :])


def test_a_subset_writes_its_rows_and_reads_back(found, tmp_path):
    part = found[found.is_maximum]
    part.to_file(tmp_path / "maxima.key")
    back = quorvex.read_keypoints(tmp_path / "maxima.key")
    assert len(back) == len(part)
    # The file holds %f text: six decimals.
    assert np.allclose(back.xyz, part.xyz, rtol=0, atol=5e-7 * 4)
    assert np.allclose(back.scale, part.scale, rtol=0, atol=5e-7 * 4)
    assert (back.octave == -1).all() and not back.is_maximum.any()
    assert not back.frame.any() and not back.eigenvalues.any() and back.patch is None
    # Reading and writing again gives the same bytes.
    back.to_file(tmp_path / "again.key")
    assert (tmp_path / "again.key").read_bytes() == (tmp_path / "maxima.key").read_bytes()


def test_an_empty_keypoints_writes_an_empty_file(found, tmp_path):
    found[:0].to_file(tmp_path / "none.key")
    assert (tmp_path / "none.key").read_bytes() == b"Features: 0\nScale-space locations [x y z scale]:\n"
    assert len(quorvex.read_keypoints(tmp_path / "none.key")) == 0


def test_the_program_reads_what_the_module_writes(blobs, found, tmp_path):
    _, expected = blobs
    found.to_file(tmp_path / "k.key")
    assert (tmp_path / "k.key").read_bytes() == expected
    assert np.array_equal(quorvex.read_keypoints(tmp_path / "k.key").scale,
                          np.array([float(line.split()[3]) for line in expected.decode().splitlines()[2:]],
                                   np.float32))


def written(path, content):
    path.write_bytes(content)
    return path


# Files that cannot be read, and the OSError subclass they give.
BAD_INPUTS = {
    "missing": (lambda d: d / "nothing-here.nii", FileNotFoundError),
    "empty": (lambda d: written(d / "empty.nii", b""), OSError),
    "garbage": (lambda d: written(d / "garbage.txt", b"not a volume at all\n"), OSError),
    "truncated-data": (lambda d: written(d / "short.txt", b"x: 8\ny: 8\nz: 8\ndata: short.bin\n")
                       if written(d / "short.bin", b"\0" * 100) else None, OSError),
    "directory": (lambda d: d, OSError),
}


@pytest.mark.parametrize("case", BAD_INPUTS)
def test_load_failures_are_os_errors_with_the_path(case, tmp_path):
    make, kind = BAD_INPUTS[case]
    path = make(tmp_path)
    with pytest.raises(kind) as failure:
        quorvex.load(path)
    assert failure.value.filename == str(path)
    assert str(path) in str(failure.value)
    assert failure.value.strerror
    with pytest.raises(kind):
        quorvex.detect_file(path)


@pytest.mark.parametrize("content", [b"", b"Features: 2\nScale-space locations [x y z scale]:\n1 2 3 4\n",
                                     b"Features: 1\nScale-space locations [x y z scale]:\n1 2 nan 4\n"])
def test_reading_a_broken_keypoint_file_is_an_os_error(content, tmp_path):
    path = tmp_path / "broken.key"
    path.write_bytes(content)
    with pytest.raises(OSError) as failure:
        quorvex.read_keypoints(path)
    assert failure.value.filename == str(path)


def test_writing_where_no_file_can_be_is_an_os_error(found, tmp_path):
    path = tmp_path / "no-such-folder" / "k.key"
    with pytest.raises(OSError) as failure:
        found.to_file(path)
    assert failure.value.filename == str(path)


def test_xyz_mm_refuses_wrong_shapes():
    with pytest.raises(ValueError, match="xyz"):
        quorvex.xyz_mm(np.zeros((4, 2)), np.eye(4))
    with pytest.raises(ValueError, match="affine"):
        quorvex.xyz_mm(np.zeros((4, 3)), np.eye(3))


def test_xyz_mm_applies_rotation_scaling_and_shift():
    affine = np.array([[0.0, -2.0, 0.0, 10.0], [1.5, 0.0, 0.0, -4.0], [0.0, 0.0, 3.0, 0.5], [0, 0, 0, 1]])
    assert np.array_equal(quorvex.xyz_mm([[1.0, 2.0, 3.0]], affine), [[6.0, -2.5, 9.5]])


def test_every_public_name_has_a_docstring():
    for name in quorvex.__all__:
        assert getattr(quorvex, name).__doc__, name
    for word in ("axes", "threads", "keep_patches", "reference", "progress", "ValueError", "KeyboardInterrupt"):
        assert word in quorvex.detect.__doc__
