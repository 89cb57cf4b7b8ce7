"""Registering one volume to another with keypoints.

Every position here is in world millimetres: a volume's voxel ``[i, j, k]``
is placed by its 4 x 4 affine (RAS, as NIfTI and nibabel use it), and a
transform maps points of the fixed volume's world to points of the moving
volume's world (the direction ITK and elastix transforms map), so that
resampling the moving volume through it puts it on the fixed volume.
"""

from __future__ import annotations

import os
import sys
from typing import Any, Callable, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _quorvex
from ._progress import percent_bar

__all__ = ["Descriptors", "Registration", "RegistrationError", "RegistrationProgress", "describe", "match", "register"]

RegistrationError = _quorvex.RegistrationError
RegistrationError.__module__ = "quorvex"

#: Floats in one descriptor.
DESCRIPTOR_SIZE: int = _quorvex.DESCRIPTOR_SIZE


class RegistrationProgress(NamedTuple):
    """One report of a registration, as its progress callable receives it.

    Attributes
    ----------
    step : str
        ``"detect fixed"``, ``"detect moving"``, ``"describe"``, ``"match"``,
        ``"estimate"``, ``"refine"``, and ``"done"`` at the end.
    fraction : float
        The share of the run done, from 0 to 1; it never falls. It rises
        within the detection steps and between the steps.
    """

    step: str
    fraction: float


RegistrationProgress.__module__ = "quorvex"


class _RegistrationBar:
    """progress=True: a tqdm bar on stderr from 0 to 100 % of the run, its
    step beside it; the steps' names as they begin when tqdm is not
    installed."""

    def __init__(self) -> None:
        self._bar = percent_bar("register")
        self._step = ""
        self._percent = 0.0

    def __call__(self, report: RegistrationProgress) -> None:
        if report.step != self._step:
            self._step = report.step
            if self._bar is None:
                sys.stderr.write(f"{report.step}...{chr(10) if report.step == 'done' else ''}")
                sys.stderr.flush()
            else:
                self._bar.set_description(report.step)
        if self._bar is not None:
            percent = min(100.0, 100.0 * report.fraction)
            if percent > self._percent:
                self._bar.update(percent - self._percent)
                self._percent = percent

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._step != "done":
            sys.stderr.write("\n")


def _placed(volume: Any, affine: Any) -> Tuple[np.ndarray, np.ndarray]:
    """(float32 [x, y, z] array in Fortran order, float64 4 x 4 affine) of a
    path, a nibabel image or an array with an optional affine."""
    if isinstance(volume, (str, os.PathLike)):
        from ._api import load

        data, file_affine = load(volume)
        if affine is None:
            affine = file_affine
    elif hasattr(volume, "dataobj") and hasattr(volume, "affine"):
        data = np.asanyarray(volume.dataobj)
        if data.ndim == 4:
            data = data[..., 0]
        if affine is None:
            affine = volume.affine
    else:
        data = volume
    data = np.asarray(data)
    if data.ndim != 3:
        raise ValueError(f"a volume must have 3 axes, not {data.ndim}")
    if not np.issubdtype(data.dtype, np.number) or np.issubdtype(data.dtype, np.complexfloating):
        raise ValueError(f"a volume must hold real numbers, not {data.dtype}")
    data = np.asarray(data, dtype=np.float32, order="F")
    if affine is None:
        affine = np.eye(4)
    affine = np.array(affine, dtype=np.float64)
    if affine.shape != (4, 4) or not np.all(np.isfinite(affine)):
        raise ValueError("an affine must be a finite 4 x 4 array")
    return data, affine


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return 0
    if int(threads) < 1:
        raise ValueError("threads must be at least 1, or None for every core")
    return int(threads)


class Descriptors:
    """Keypoints placed in the world, each with its descriptor.

    Attributes
    ----------
    xyz_mm : ndarray of float64, shape (n, 3)
        Positions in millimetres.
    scale_mm : ndarray of float64, shape (n,)
        Twice the blur at which each keypoint stands out, in millimetres.
    frame : ndarray of float64, shape (n, 3, 3)
        The local frame its descriptor was taken in, axes as columns: the
        principal axes of the gradients around it, each pointing toward the
        brighter side, right-handed; it turns with the volume.
    is_maximum : ndarray of bool, shape (n,)
    index : ndarray of int64, shape (n,)
        The keypoint's row in the Keypoints given to :func:`describe`
        (keypoints whose neighbourhood fixes no frame are left out). A
        keypoint whose frame the neighbourhood leaves open (axes of nearly
        equal strength, a brighter side hard to call) is described in each
        likely frame: consecutive rows with the same index, which
        :func:`match` treats as one keypoint.
    descriptors : ndarray of float32, shape (n, DESCRIPTOR_SIZE)
        Of unit length: histograms of gradient directions over 4 x 4 x 4
        cells of the neighbourhood, in the frame.
    """

    __slots__ = ("xyz_mm", "scale_mm", "frame", "is_maximum", "index", "descriptors", "spacing")

    def __init__(self, arrays: dict) -> None:
        for name in self.__slots__:
            setattr(self, name, arrays[name])

    def __len__(self) -> int:
        return len(self.scale_mm)

    def _arrays(self) -> dict:
        return {name: getattr(self, name) for name in self.__slots__}

    def __repr__(self) -> str:
        return f"<quorvex.Descriptors: {len(self)} keypoints>"


def describe(
    volume: Any,
    keypoints: Any = None,
    *,
    affine: Any = None,
    threads: Optional[int] = None,
    limit: int = 6000,
    upsample: Optional[bool] = None,
) -> Descriptors:
    """Rotation-invariant descriptors of a volume's keypoints.

    Parameters
    ----------
    volume : array_like indexed [x, y, z], nibabel image, or path
        Its affine places it (an array's ``affine``, or the identity).
    keypoints : Keypoints, optional
        What :func:`quorvex.detect` found in ``volume``. When None, the
        keypoints :func:`register` uses: detect's on a copy of the volume
        padded (so keypoints near its faces count) and upsampled twice when
        ``upsample`` (None: when the copy stays under 24 Mi samples). Two
        volumes to be matched should be described at the same resolution.
    affine : array_like (4, 4), optional
        Voxel to world millimetres; replaces the image's own.
    threads : int, optional
    limit : int
        At most this many keypoints are described (those of most distinct
        frames); 0 for all.

    Returns
    -------
    Descriptors

    Examples
    --------
    >>> import quorvex
    >>> d = quorvex.describe("head.nii.gz")            # doctest: +SKIP
    >>> d.descriptors.shape                           # doctest: +SKIP
    (812, 384)
    """
    data, matrix = _placed(volume, affine)
    if keypoints is None:
        found = _quorvex.registration_keypoints(data, upsample, _threads(threads))
        xyz, scale, maximum = found["xyz"], found["scale"], found["is_maximum"]
    else:
        xyz = np.asarray(keypoints.xyz, dtype=np.float64).reshape(-1, 3)
        scale = np.asarray(keypoints.scale, dtype=np.float64).reshape(-1)
        maximum = np.asarray(keypoints.is_maximum, dtype=bool).reshape(-1)
    return Descriptors(_quorvex.describe(data, matrix, xyz, scale, maximum, _threads(threads), int(limit)))


def match(
    fixed: Descriptors,
    moving: Descriptors,
    *,
    ratio: float = 0.9,
    mutual: bool = True,
    scale_ratio: float = 2.0,
    threads: Optional[int] = None,
) -> Tuple[np.ndarray, np.ndarray]:
    """Exact nearest neighbours between two keypoints' descriptors.

    Only keypoints of one kind (maxima with maxima) whose scales differ by at
    most ``scale_ratio`` either way are compared. Rows of one keypoint (the
    same ``index``, its frames) count as one: the ratio test compares with
    the nearest other keypoint, and each fixed keypoint (with ``mutual``,
    each moving one too) keeps at most its closest match.

    Parameters
    ----------
    fixed, moving : Descriptors
    ratio : float
        A match is kept when its distance is below ``ratio`` times the second
        nearest one's.
    mutual : bool
        Keep only pairs that are each other's nearest neighbour.

    Returns
    -------
    pairs : ndarray of int64, shape (k, 2)
        Rows of ``fixed`` and ``moving``, in the order of ``fixed``.
    distances : ndarray of float32, shape (k,)
    """
    return _quorvex.match(fixed._arrays(), moving._arrays(), float(ratio), bool(mutual), float(scale_ratio),
                          _threads(threads))


class Registration:
    """What :func:`register` found.

    Attributes
    ----------
    affine : ndarray of float64, shape (4, 4)
        Fixed world to moving world, millimetres (RAS).
    fixed, moving : Descriptors
        Each volume's described keypoints.
    matches : ndarray of int64, shape (k, 2)
        Rows of ``fixed`` and ``moving``.
    fixed_points, moving_points : ndarray of float64, shape (k, 3)
        The matched keypoints' positions, millimetres.
    inliers : ndarray of bool, shape (k,)
        The matches the keypoint estimate rests on.
    residual : float
        The inliers' root mean square distance under the keypoint estimate, mm.
    refined_residual : float
        The same under the final affine.
    refined : bool
        Whether the intensity refinement ran and was kept.
    correlation : float
        Of the fixed intensities with the best cubic map of the moving ones
        after refinement; NaN without it.
    """

    def __init__(self, arrays: dict, fixed: Tuple[np.ndarray, np.ndarray], moving: Tuple[np.ndarray, np.ndarray]):
        self.affine = arrays["affine"]
        self.fixed = Descriptors(arrays["fixed"])
        self.moving = Descriptors(arrays["moving"])
        self.matches = arrays["matches"].reshape(-1, 2)
        self.fixed_points = self.fixed.xyz_mm[self.matches[:, 0]]
        self.moving_points = self.moving.xyz_mm[self.matches[:, 1]]
        self.inliers = np.zeros(len(self.matches), dtype=bool)
        self.inliers[arrays["inliers"]] = True
        self.residual = float(arrays["residual"])
        self.refined_residual = float(arrays["refined_residual"])
        self.refined = bool(arrays["refined"])
        self.correlation = float(arrays["correlation"])
        self._fixed = fixed
        self._moving = moving

    def resample(self, moving: Any = None, *, affine: Any = None, threads: Optional[int] = None) -> np.ndarray:
        """The moving volume (or another volume in its world) on the fixed grid.

        Trilinear, 0 outside the volume; a float32 array shaped as the fixed
        volume, indexed [x, y, z].
        """
        data, matrix = self._moving if moving is None else _placed(moving, affine)
        shape = self._fixed[0].shape
        return _quorvex.resample(data, matrix, shape[0], shape[1], shape[2], self._fixed[1], self.affine,
                                 _threads(threads))

    def write_itk(self, path: Any) -> None:
        """An ITK transform file (AffineTransform_double_3_3, LPS) of the affine."""
        _quorvex.write_transform_files(self.affine, os.fspath(path), None, None, None)

    def write_elastix(self, path: Any) -> None:
        """A TransformParameters file with which transformix resamples the
        moving image onto the fixed grid."""
        _quorvex.write_transform_files(self.affine, None, os.fspath(path), list(self._fixed[0].shape),
                                       self._fixed[1])

    def __repr__(self) -> str:
        return (f"<quorvex.Registration: {int(self.inliers.sum())} inliers of {len(self.matches)} matches, "
                f"residual {self.residual:.3f} mm, refined {self.refined}>")


def register(
    fixed: Any,
    moving: Any,
    *,
    fixed_affine: Any = None,
    moving_affine: Any = None,
    model: str = "affine",
    refine: bool = True,
    threads: Optional[int] = None,
    ratio: float = 0.9,
    progress: Union[None, bool, Callable[[RegistrationProgress], Any]] = None,
) -> Registration:
    """Find the affine that maps the fixed volume's world onto the moving one's.

    Keypoints are detected in both volumes, described in their own local
    frames (so any rotation, even upside down, is found), matched, and the
    transform most matches agree on is estimated robustly, then refined on
    the intensities to a fraction of a voxel.

    Parameters
    ----------
    fixed, moving : array_like indexed [x, y, z], nibabel image, or path
        Arrays are placed by ``fixed_affine`` / ``moving_affine`` (identity
        when None: voxel units); images and files by their own affine
        unless one is given.
    model : {"affine", "similarity", "rigid"}
    refine : bool
        Refine the keypoint estimate on the intensities.
    threads : int, optional
    ratio : float
        The matching's ratio test.
    progress : callable, True or None
        A callable receives a ``RegistrationProgress`` (the step and the
        share of the run done) at every step and, during detection, at
        least every hundredth of its work or tenth of a second; returning
        False stops the run with ``Cancelled``. True shows a progress bar
        on stderr (tqdm when installed).

    Returns
    -------
    Registration

    Raises
    ------
    RegistrationError
        Too few keypoints, too few matches agreeing on one transform (8,
        or 6 when the refinement confirms it with a correlation of at least
        0.95), or a degenerate transform; the message says which.
    ValueError
        A volume that is not 3-D real numbers, an affine that is not 4 x 4,
        an unknown model.
    Cancelled
        When the progress callable returned False.

    Examples
    --------
    >>> import quorvex
    >>> r = quorvex.register("baseline.nii.gz", "followup.nii.gz")  # doctest: +SKIP
    >>> r.affine.shape, r.inliers.sum() >= 8                        # doctest: +SKIP
    ((4, 4), True)
    >>> on_baseline = r.resample()                                  # doctest: +SKIP
    """
    if model not in ("affine", "similarity", "rigid"):
        raise ValueError(f"model must be 'affine', 'similarity' or 'rigid', not {model!r}")
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError("progress must be a callable, True or None")
    f = _placed(fixed, fixed_affine)
    m = _placed(moving, moving_affine)
    bar = _RegistrationBar() if progress is True else None
    report = bar if bar is not None else (progress if callable(progress) else None)
    callback = None if report is None else (lambda step, fraction: report(RegistrationProgress(step, fraction)))
    try:
        arrays = _quorvex.register(f[0], f[1], m[0], m[1], model, bool(refine), _threads(threads), float(ratio),
                                   callback)
    finally:
        if bar is not None:
            bar.close()
    return Registration(arrays, f, m)
