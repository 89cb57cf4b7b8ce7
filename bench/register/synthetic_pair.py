#!/usr/bin/python3
"""Two 200^3 volumes of 1 mm for timing quorvex-register at a brain's size:
a synthetic head (an ellipsoid holding 300 ellipsoids of random size,
orientation and contrast) as big_fixed.nii.gz, and the same head turned 120
degrees and shifted, with 2% noise and a gamma of 0.8, as big_moving.nii.gz;
big_truth.txt holds the transform (fixed world to moving world, RAS mm).

    /usr/bin/python3 bench/register/synthetic_pair.py FOLDER
    quorvex-register FOLDER/big_fixed.nii.gz FOLDER/big_moving.nii.gz out.txt
"""

import sys
from pathlib import Path

import numpy as np
import nibabel as nib
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cases  # noqa: E402

SIDE = 200


def head(rng):
    g = np.indices((SIDE, SIDE, SIDE), dtype=np.float32) - (SIDE - 1) / 2
    radii = np.array([85.0, 72.0, 64.0])
    q = (g[0] / radii[0]) ** 2 + (g[1] / radii[1]) ** 2 + (g[2] / radii[2]) ** 2
    v = (1 / (1 + np.exp((np.sqrt(q) - 1) * 20))).astype(np.float32)
    for _ in range(300):
        centre = rng.uniform(-0.6, 0.6, 3) * radii
        axes = rng.uniform(3, 12, 3)
        turn = cases.rotation(rng.normal(size=3), rng.uniform(0, 180))
        # Each part is evaluated in a box of four of its radii around it.
        lo = np.maximum((centre + (SIDE - 1) / 2 - 4 * axes.max()).astype(int), 0)
        hi = np.minimum((centre + (SIDE - 1) / 2 + 4 * axes.max()).astype(int) + 1, SIDE)
        box = tuple(slice(a, b) for a, b in zip(lo, hi))
        d = np.stack([g[k][box] - centre[k] for k in range(3)], -1) @ turn / axes
        v[box] += np.float32(rng.uniform(-0.8, 0.8)) * np.exp(-(d ** 2).sum(-1)) * (q[box] < 1)
    return v


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    rng = np.random.default_rng(5)
    fixed = head(rng)
    affine = np.eye(4)
    affine[:3, 3] = -(SIDE - 1) / 2
    truth = np.eye(4)
    truth[:3, :3] = cases.rotation([1, 2, -1], 120)
    truth[:3, 3] = [5, -3, 4]
    m = np.linalg.inv(affine) @ np.linalg.inv(truth) @ affine
    moving = ndimage.affine_transform(fixed, m[:3, :3], m[:3, 3], order=1)
    moving = np.clip(moving, 0, None) ** 0.8 + rng.normal(scale=0.02, size=moving.shape)
    nib.save(nib.Nifti1Image(fixed, affine), folder / "big_fixed.nii.gz")
    nib.save(nib.Nifti1Image(moving.astype(np.float32), affine), folder / "big_moving.nii.gz")
    np.savetxt(folder / "big_truth.txt", truth)


if __name__ == "__main__":
    main()
