"""Keypoints of 3-D scalar volumes (MRI, CT, microscopy) over NumPy arrays.

The quorvex library finds the strict extrema of a volume's
difference-of-Gaussians scale space, refines them to sub-voxel positions and
scales, and gives each its local frame (the principal axes of the gradient
structure around it) and, on request, an 11 x 11 x 11 sample patch.

Axes follow nibabel: an array indexed ``[i, j, k]`` is the volume's
``[x, y, z]`` (``nibabel.load(path).get_fdata()`` as it is). A C-order array
indexed ``[z, y, x]`` (scikit-image's habit) is taken with ``axes="zyx"``.

Functions
---------
batch         keypoint files of many volumes, over a Dask cluster or here
detect        keypoints of an array
detect_file   keypoints of a file, with positions in millimetres
load          the volume of any file the quorvex program reads, and its affine
read_keypoints  a keypoint file written by the program or Keypoints.to_file
xyz_mm        voxel positions to world millimetres through an affine

Examples
--------
>>> import nibabel, quorvex
>>> image = nibabel.load("scan.nii.gz")
>>> found = quorvex.detect(image.get_fdata(dtype="float32"))
>>> found.xyz[:3], found.scale[:3]
>>> quorvex.xyz_mm(found.xyz, image.affine)
"""

from __future__ import annotations

from . import _quorvex
from ._api import detect, detect_file, load, read_keypoints, xyz_mm
from ._keypoints import Keypoints
from ._progress import Cancelled, Progress
from .batch import Outcome, batch
from .registration import (Descriptors, Registration, RegistrationError, RegistrationProgress, describe, match,
                           register)

__all__ = [
    "Cancelled",
    "Descriptors",
    "Keypoints",
    "Outcome",
    "PATCH_SIDE",
    "Progress",
    "Registration",
    "RegistrationError",
    "RegistrationProgress",
    "batch",
    "describe",
    "detect",
    "detect_file",
    "load",
    "match",
    "read_keypoints",
    "register",
    "xyz_mm",
]

__version__: str = _quorvex.__version__

#: Samples per axis of a keypoint's patch; the keypoint is the middle one.
PATCH_SIDE: int = _quorvex.PATCH_SIDE
