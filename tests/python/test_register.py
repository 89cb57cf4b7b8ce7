"""quorvex.register, describe and match on a phantom moved by known
transforms, given as arrays with affines, nibabel images and files."""

import numpy as np
import pytest

import quorvex

SIDE = 44
SPACING = 1.5


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = np.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * k @ k


def grid_affine(spacing=SPACING, side=SIDE):
    a = np.diag([spacing] * 3 + [1.0])
    a[:3, 3] = -spacing * (side - 1) / 2.0
    return a


def phantom(points, seed=4):
    """A head-like phantom at world points (n, 3), mm: an ellipsoid with
    ellipsoids of random size, orientation and contrast inside."""
    rng = np.random.default_rng(seed)
    radii = np.array([27.0, 23.0, 20.0])
    q = ((points / radii) ** 2).sum(axis=1)
    value = 1.0 / (1.0 + np.exp((np.sqrt(q) - 1.0) * radii[2]))
    inside = q < 1
    for _ in range(60):
        centre = rng.uniform(-0.6, 0.6, 3) * radii
        axes = rotation(rng.normal(size=3), rng.uniform(0, 180)) / rng.uniform(2.0, 6.0, 3)
        d = (points - centre) @ axes
        value += rng.uniform(-0.8, 0.8) * np.exp(-(d ** 2).sum(axis=1)) * inside
    return value


def scan(grid, inverse_transform, side=SIDE, gamma=1.0, noise=0.0, seed=1):
    """The phantom seen on a grid through the inverse of a transform, as an
    array indexed [x, y, z]."""
    ijk = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    world = (inverse_transform @ grid @ np.c_[ijk, np.ones(len(ijk))].T).T[:, :3]
    v = np.clip(phantom(world), 0, None) ** gamma
    v += np.random.default_rng(seed).normal(scale=noise, size=v.shape)
    return v.reshape(side, side, side).astype(np.float32)


@pytest.fixture(scope="module")
def pair():
    truth = np.eye(4)
    truth[:3, :3] = rotation([1, -1, 2], 130)
    truth[:3, 3] = [2.0, -3.0, 1.0]
    grid = grid_affine()
    fixed = scan(grid, np.eye(4))
    moving = scan(grid, np.linalg.inv(truth), gamma=0.8, noise=0.02)
    return fixed, moving, grid, truth


def target_error(a, b, fixed, grid):
    ijk = np.argwhere(fixed > 0.5)
    p = (grid @ np.c_[ijk, np.ones(len(ijk))].T)
    return float(np.linalg.norm((a @ p - b @ p)[:3], axis=0).mean())


def test_register_arrays_recovers_a_large_rotation(pair):
    fixed, moving, grid, truth = pair
    r = quorvex.register(fixed, moving, fixed_affine=grid, moving_affine=grid)
    assert r.refined
    assert r.inliers.sum() >= 8
    assert r.affine.shape == (4, 4)
    # A fifth of a voxel: the refinement's promise on noisy volumes.
    assert target_error(r.affine, truth, fixed, grid) < 0.2 * SPACING
    # Matches come in world millimetres: the inliers agree with the truth
    # to about their residual.
    p = np.c_[r.fixed_points[r.inliers], np.ones(int(r.inliers.sum()))]
    distance = np.linalg.norm((p @ truth.T)[:, :3] - r.moving_points[r.inliers], axis=1)
    assert np.sqrt((distance ** 2).mean()) < r.residual + 1.0
    # Resampled through the affine, the moving phantom lies on the fixed one.
    on_fixed = r.resample()
    assert on_fixed.shape == fixed.shape and on_fixed.dtype == np.float32
    mask = fixed > 0.3
    assert np.corrcoef(on_fixed[mask], fixed[mask])[0, 1] > 0.95


def test_images_and_paths_are_placed_by_their_own_affines(pair, tmp_path):
    nib = pytest.importorskip("nibabel")
    fixed, moving, grid, truth = pair
    flipped = grid.copy()
    flipped[:, 0] = -flipped[:, 0]  # stored from the other end along x ...
    flipped[0, 3] = -grid[0, 3]
    moving_image = nib.Nifti1Image(moving[::-1].copy(), flipped)  # ... the same world
    nib.save(nib.Nifti1Image(fixed, grid), tmp_path / "fixed.nii.gz")
    from_image = quorvex.register(tmp_path / "fixed.nii.gz", moving_image, model="rigid")
    assert target_error(from_image.affine, truth, fixed, grid) < 0.2 * SPACING
    linear = from_image.affine[:3, :3]
    np.testing.assert_allclose(linear @ linear.T, np.eye(3), atol=1e-6)


def test_describe_and_match_find_the_same_places(pair):
    fixed, moving, grid, truth = pair
    a = quorvex.describe(fixed, affine=grid)
    b = quorvex.describe(moving, affine=grid)
    assert a.descriptors.shape == (len(a), quorvex.registration.DESCRIPTOR_SIZE)
    np.testing.assert_allclose(np.linalg.norm(a.descriptors, axis=1), 1.0, rtol=1e-5)
    pairs, distances = quorvex.match(a, b)
    assert len(pairs) == len(distances) >= 8
    moved = (truth @ np.c_[a.xyz_mm[pairs[:, 0]], np.ones(len(pairs))].T).T[:, :3]
    close = np.linalg.norm(moved - b.xyz_mm[pairs[:, 1]], axis=1) < 3 * SPACING
    assert close.mean() > 0.5


def test_failures_raise_registration_error_and_bad_input_value_error(pair):
    fixed, moving, grid, _ = pair
    with pytest.raises(quorvex.RegistrationError, match="too few keypoints in the moving volume"):
        quorvex.register(fixed, np.full_like(fixed, 3.0))
    with pytest.raises(ValueError, match="3 axes"):
        quorvex.register(fixed, moving[0])
    with pytest.raises(ValueError, match="4 x 4"):
        quorvex.register(fixed, moving, fixed_affine=np.eye(3))
    with pytest.raises(ValueError, match="model"):
        quorvex.register(fixed, moving, model="warp")


@pytest.mark.parametrize("moving_index, expected", [([0, 0, 1], [[0, 0]]), ([0, 1, 2], [])])
def test_match_counts_the_frames_of_one_keypoint_as_one(moving_index, expected):
    # The fixed row lies 2.9 and 3.1 degrees from the first two moving rows:
    # as two frames of one keypoint they pass the ratio test against the
    # third, far row; as two keypoints they fail it.
    def descriptors(rows, index):
        d = np.zeros((len(rows), quorvex.registration.DESCRIPTOR_SIZE), np.float32)
        for r, (bin_, w) in enumerate(rows):
            d[r, bin_], d[r, bin_ + 1] = 1.0, w
        d /= np.linalg.norm(d, axis=1, keepdims=True)
        n = len(rows)
        return quorvex.registration.Descriptors(dict(
            xyz_mm=np.zeros((n, 3)), scale_mm=np.full(n, 2.0), frame=np.tile(np.eye(3), (n, 1, 1)),
            is_maximum=np.ones(n, bool), index=np.asarray(index, np.int64), descriptors=d, spacing=1.0))

    fixed = descriptors([(0, 0.1)], [0])
    moving = descriptors([(0, 0.05), (0, 0.155), (40, 0.0)], moving_index)
    pairs, _ = quorvex.match(fixed, moving)
    assert pairs.tolist() == expected


def test_progress_rises_through_the_steps_and_a_false_stops_the_run(pair):
    fixed, moving, grid, truth = pair
    heard = []

    def listen(report):
        heard.append(report)

    r = quorvex.register(fixed, moving, fixed_affine=grid, moving_affine=grid, progress=listen)
    assert r.refined
    steps = [h.step for h in heard]
    # Every step in order, each reported at least once, "done" last.
    order = ["detect fixed", "detect moving", "describe", "match", "estimate", "refine", "done"]
    assert [s for i, s in enumerate(steps) if i == 0 or steps[i - 1] != s] == order
    fractions = [h.fraction for h in heard]
    assert fractions == sorted(fractions) and fractions[0] == 0.0 and fractions[-1] == 1.0
    # Detection moves the fraction within its own steps.
    assert len({h.fraction for h in heard if h.step == "detect fixed"}) > 2

    # Stopped at its first report, or in the middle of the refinement: no
    # result, Cancelled, and nothing heard after the stop.
    for stop_at in ("detect fixed", "refine"):
        calls = []

        def stop(report, stop_at=stop_at, calls=calls):
            calls.append(report.step)
            return report.step != stop_at

        with pytest.raises(quorvex.Cancelled):
            quorvex.register(fixed, moving, fixed_affine=grid, moving_affine=grid, progress=stop)
        assert calls[-1] == stop_at and calls.count(stop_at) == 1

    # What the callable raises ends the run as it is; a bad progress is a
    # TypeError before any work.
    def broken(report):
        raise ZeroDivisionError("from the callable")

    with pytest.raises(ZeroDivisionError, match="from the callable"):
        quorvex.register(fixed, moving, fixed_affine=grid, moving_affine=grid, progress=broken)
    with pytest.raises(TypeError):
        quorvex.register(fixed, moving, fixed_affine=grid, moving_affine=grid, progress=3)


def test_progress_true_draws_a_bar_and_ends_it(pair, capsys):
    fixed, moving, grid, _ = pair
    r = quorvex.register(fixed, moving, fixed_affine=grid, moving_affine=grid, progress=True)
    assert r.refined
    err = capsys.readouterr().err
    # tqdm's bar at 100 %, or the steps' names where tqdm is missing.
    assert "100%" in err or "refine..." in err
