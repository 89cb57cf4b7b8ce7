#!/usr/bin/python3
"""The README's worked example: the first volume of nibabel's example EPI
(Debian python3-nibabel) as epi.nii.gz, and a copy of it turned 150 degrees
about a tilted axis and shifted, with 2% noise and a gamma of 0.8, as
epi_turned.nii.gz; truth.txt holds the transform (fixed world to moving
world, RAS mm).

    /usr/bin/python3 bench/register/worked_example.py FOLDER
"""

import sys
from pathlib import Path

import numpy as np
import nibabel as nib

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cases  # noqa: E402


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    data, affine = cases.load_head(cases_volume())
    truth = np.eye(4)
    truth[:3, :3] = cases.rotation([1, 0.3, -0.5], 150)
    centre = (affine @ np.r_[(np.array(data.shape) - 1) / 2.0, 1])[:3]
    truth[:3, 3] = centre + [4, -6, 2] - truth[:3, :3] @ centre
    moved, moved_affine = cases.moving_image(data, affine, truth, np.random.default_rng(1), gamma=(0.8, 0.8))
    nib.save(nib.Nifti1Image(data, affine), folder / "epi.nii.gz")
    nib.save(nib.Nifti1Image(moved, moved_affine), folder / "epi_turned.nii.gz")
    np.savetxt(folder / "truth.txt", truth)


def cases_volume():
    return "/usr/lib/python3/dist-packages/nibabel/tests/data/example4d.nii.gz"


if __name__ == "__main__":
    main()
