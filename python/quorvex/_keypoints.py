"""Keypoints: the records of a run as NumPy arrays, one row per keypoint,
and the keypoint file they write."""

from __future__ import annotations

import operator
import os
from typing import Any, Optional, Union

import numpy as np

from . import _quorvex

PathLike = Union[str, "os.PathLike[str]"]


class Keypoints:
    """The keypoints of a volume, as NumPy arrays with one row per keypoint.

    The rows are in the order of the keypoint file: octave by octave, in an
    octave by triple of difference-of-Gaussians levels, there minima before
    maxima, each in raster order (z slowest).

    Attributes
    ----------
    xyz : ndarray of float32, shape (n, 3)
        Positions in voxels of the input: sample ``[i, j, k]`` of an array
        indexed ``[x, y, z]`` lies at ``(i, j, k)``.
    scale : ndarray of float32, shape (n,)
        Twice the blur (sigma) at which the keypoint stands out most, in
        voxels of the input.
    octave : ndarray of int32, shape (n,)
        The octave that found it (its voxels are ``2**octave`` input voxels
        wide); -1 when read from a keypoint file, which does not record it.
    is_maximum : ndarray of bool, shape (n,)
        True for a maximum of the difference-of-Gaussians stack (a bright
        blob on a darker surround), False for a minimum (a dark blob).
    frame : ndarray of float32, shape (n, 3, 3)
        The local frame: the principal axes of the gradient structure tensor
        around the keypoint as the columns, ``frame[n, :, c]``, in order of
        decreasing eigenvalue, each in (x, y, z) components.
    eigenvalues : ndarray of float32, shape (n, 3)
        The structure tensor's eigenvalues, decreasing; ``eigenvalues[n, c]``
        belongs to column c of the frame.
    patch : ndarray of float32, shape (n, 11, 11, 11), or None
        With ``keep_patches=True``: each keypoint's samples of the blurred
        volume of its octave, indexed ``[n, x, y, z]`` whatever ``axes`` the
        volume had; the keypoint is sample ``[n, 5, 5, 5]``. None otherwise.
    xyz_mm : ndarray of float64, shape (n, 3), or None
        From detect_file on an image with an affine: the positions in the
        image's world space, in millimetres. None otherwise.
    affine : ndarray of float64, shape (4, 4), or None
        The affine xyz_mm came from.

    ``len(k)`` is the number of keypoints; ``k[index]`` with a slice, an
    integer array or a boolean mask (or an integer, giving one keypoint)
    is a Keypoints of those rows.
    """

    __slots__ = ("xyz", "scale", "octave", "is_maximum", "frame", "eigenvalues", "patch", "xyz_mm", "affine")

    def __init__(
        self,
        xyz: np.ndarray,
        scale: np.ndarray,
        octave: np.ndarray,
        is_maximum: np.ndarray,
        frame: np.ndarray,
        eigenvalues: np.ndarray,
        patch: Optional[np.ndarray] = None,
        xyz_mm: Optional[np.ndarray] = None,
        affine: Optional[np.ndarray] = None,
    ) -> None:
        self.xyz = xyz
        self.scale = scale
        self.octave = octave
        self.is_maximum = is_maximum
        self.frame = frame
        self.eigenvalues = eigenvalues
        self.patch = patch
        self.xyz_mm = xyz_mm
        self.affine = affine

    def __len__(self) -> int:
        return int(self.scale.shape[0])

    def __getitem__(self, index: Any) -> "Keypoints":
        if isinstance(index, (int, np.integer)):
            i = operator.index(index)
            n = len(self)
            if not -n <= i < n:
                raise IndexError(f"keypoint {i} out of range for {n} keypoints")
            i %= n
            index = slice(i, i + 1)

        def rows(array: Optional[np.ndarray]) -> Optional[np.ndarray]:
            return None if array is None else array[index]

        return Keypoints(
            self.xyz[index],
            self.scale[index],
            self.octave[index],
            self.is_maximum[index],
            self.frame[index],
            self.eigenvalues[index],
            rows(self.patch),
            rows(self.xyz_mm),
            self.affine,
        )

    def __repr__(self) -> str:
        kept = ", with patches" if self.patch is not None else ""
        mm = ", with xyz_mm" if self.xyz_mm is not None else ""
        return f"<quorvex.Keypoints: {len(self)} keypoints{kept}{mm}>"

    def to_file(self, path: PathLike) -> None:
        """Write the keypoint file, byte for byte as the quorvex program does.

        Parameters
        ----------
        path : str or path-like
            The file to write: ``Features: N``, the line
            ``Scale-space locations [x y z scale]:``, then ``x y z scale`` per
            keypoint, tab-separated, each value printed with ``%f``.

        Raises
        ------
        OSError
            When the file cannot be written completely (a partly written
            regular file is then removed).
        """
        _quorvex.write_keypoints(
            os.fspath(path),
            np.ascontiguousarray(self.xyz, dtype=np.float32),
            np.ascontiguousarray(self.scale, dtype=np.float32),
        )


Keypoints.__module__ = "quorvex"


def keypoints_of(arrays: dict) -> Keypoints:
    """The Keypoints of the extension's dict of arrays."""
    return Keypoints(
        arrays["xyz"],
        arrays["scale"],
        arrays["octave"],
        arrays["is_maximum"],
        arrays["frame"],
        arrays["eigenvalues"],
        arrays["patch"],
    )
