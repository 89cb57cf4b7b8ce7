"""The package's functions: detect over arrays and array stores,
detect_file, load, xyz_mm and read_keypoints."""

from __future__ import annotations

import os
from typing import Any, Callable, Optional, Tuple, Union

import numpy as np

from . import _quorvex
from ._arrays import library_array, slab_reader, sliced_by_slab
from ._keypoints import Keypoints, PathLike, keypoints_of
from ._progress import Progress
from ._run import run


def detect(
    volume: Any,
    *,
    axes: str = "xyz",
    threads: Optional[int] = None,
    keep_patches: bool = False,
    reference: bool = False,
    progress: Union[None, bool, Callable[[Progress], Any]] = None,
    memory_budget: Optional[int] = None,
) -> Keypoints:
    """Find the keypoints of a 3-D volume.

    Parameters
    ----------
    volume : array_like, 3-D
        Real numbers of any integer or float dtype, either byte order, C or
        Fortran order, strided or negative-strided views, read-only arrays
        and memory maps alike; NaN and infinities are processed as they are.
        Indexed ``[x, y, z]`` by default, as nibabel gives an image
        (``img.get_fdata()``): sample ``[i, j, k]`` lies at keypoint position
        ``(i, j, k)``. A float32 array with x fastest (``order="F"`` for
        ``[x, y, z]``, or a C-order ``[z, y, x]`` array with ``axes="zyx"``)
        is used without a copy; any other is converted to float32 once.
        Array stores that slice like arrays without being NumPy arrays
        (h5py datasets, zarr and dask arrays) and memory maps that would
        need converting are read a slab of z-planes at a time (about 8 MB,
        at most 16 planes), in order, and never held whole: memory then
        grows with the size of a plane, not with the depth.
    axes : {"xyz", "zyx"}, keyword-only
        ``"xyz"``: the array is indexed ``[x, y, z]`` (nibabel). ``"zyx"``:
        it is indexed ``[z, y, x]`` (scikit-image, a C-order stack of
        slices); the same as passing ``volume.T``. Keypoint positions are
        ``(x, y, z)`` either way.
    threads : int or None, keyword-only
        Threads of the accelerated passes; None: as OpenMP decides
        (``OMP_NUM_THREADS`` or every core). The keypoints never depend on it.
    keep_patches : bool, keyword-only
        Keep each keypoint's 11 x 11 x 11 samples in ``Keypoints.patch``.
    reference : bool, keyword-only
        Run the plain reference loops, single-threaded, instead of the
        accelerated passes; the keypoints are the same, bit for bit.
    progress : callable, True or None, keyword-only
        A callable receiving a :class:`Progress` ``(octave, stage, keypoints,
        message)`` at every step, on the calling thread, with the share of
        the run's work done so far as ``Progress.fraction`` (0 to 1, never
        falling); returning False stops the run (raising
        :class:`Cancelled`), and an exception it raises stops the run and
        propagates. Between the steps it also receives the engine's working
        reports, stage ``"working"``, at least every hundredth of the work or
        tenth of a second, which carry nothing but a new fraction: what a
        progress display needs to move, and a chance to stop the run at any
        time (a callable whose attribute ``ticks`` is False, an object with
        ``ticks = False`` and ``__call__``, receives the steps alone). True shows a progress bar on stderr from 0 to 100 % of
        the work (tqdm, Debian ``python3-tqdm``), moving during the steps
        too, with the current step and the keypoints found so far; it is
        closed when the run ends, fails or is stopped (without tqdm: the
        quorvex program's console lines). None: no report.
    memory_budget : int or None, keyword-only
        Bytes the engine's planes may take (None: 3 GiB). Past it, planes
        are split into strips of columns for the first two octaves, each
        strip reading the volume once more: the same keypoints, some more
        time (planes of 2048 x 2048 take three strips by default). A
        larger budget keeps planes whole.

    Returns
    -------
    Keypoints
        Positions, scales, octaves, kinds, local frames, eigenvalues (and
        patches), in the order of the quorvex program's keypoint file.

    Raises
    ------
    ValueError
        For an array that is not 3-D, of complex, boolean, object or another
        non-numeric dtype, with no samples along an axis, with fewer than 2
        slices along z, or with an axis longer than 2**31 - 1.
    MemoryError
        When the working storage cannot be had.
    KeyboardInterrupt
        On Ctrl-C, which stops the run at its next step, within a fraction
        of a second; nothing of the run is kept.
    Cancelled
        When the progress callable returned False.

    Notes
    -----
    The interpreter's lock is released while the engine runs, so other
    Python threads go on, and two threads may detect on different volumes
    at once.

    Examples
    --------
    >>> import numpy as np, quorvex
    >>> volume = np.zeros((64, 64, 64), np.float32)        # [x, y, z]
    >>> volume[20:26, 30:36, 40:46] = 1.0
    >>> found = quorvex.detect(volume)
    >>> found.xyz, found.scale, found.is_maximum

    A C-order stack indexed [z, y, x] gives the same keypoints either way:

    >>> stack = np.ascontiguousarray(volume.transpose(2, 1, 0))   # [z, y, x]
    >>> found = quorvex.detect(stack, axes="zyx")      # or detect(stack.T)
    """
    options = dict(threads=threads, progress=progress, reference=reference, keep_patches=keep_patches,
                   memory_budget=memory_budget)
    if sliced_by_slab(volume, axes):
        shape, read = slab_reader(volume, axes)
        arrays = run(_quorvex.detect_slabs, *shape, read, **options)
    else:
        arrays = run(_quorvex.detect, library_array(volume, axes), **options)
    return keypoints_of(arrays)


def load(path: PathLike) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Load any volume the quorvex program reads.

    Parameters
    ----------
    path : str or path-like
        A volume description (``NAME.txt`` with raw float32 data, or the stem
        ``NAME``), a PNM image (a single slice), or a NIfTI-1/NIfTI-2 image
        (``.nii``, ``.nii.gz``, ``.hdr``/``.img``; every scalar type, scaled
        by the header's slope and intercept), tried in that order.

    Returns
    -------
    volume : ndarray of float32, shape (x, y, z)
        The samples indexed ``[x, y, z]``, x fastest (Fortran order), ready
        for :func:`detect` without a copy. Of a 4-D image, its first volume;
        of a multi-feature voxel, its first feature.
    affine : ndarray of float64, shape (4, 4), or None
        Voxel index ``(i, j, k, 1)`` to world millimetres: for NIfTI the
        sform when its code is above 0, else the qform. None for inputs
        without one.

    Raises
    ------
    OSError
        With the path (``filename``) and the reason, when nothing can be
        loaded; FileNotFoundError when nothing is at the path.
    MemoryError
        When the storage cannot be had.

    Examples
    --------
    >>> volume, affine = quorvex.load("scan.nii.gz")
    """
    return _quorvex.load(os.fspath(path))


def xyz_mm(xyz: Any, affine: Any) -> np.ndarray:
    """Voxel positions in world millimetres through a 4 x 4 affine.

    Parameters
    ----------
    xyz : array_like, shape (n, 3)
        Positions in voxels, ``Keypoints.xyz``.
    affine : array_like, shape (4, 4)
        Voxel index ``(i, j, k, 1)`` to world coordinates, as :func:`load`
        gives it or nibabel's ``img.affine``.

    Returns
    -------
    ndarray of float64, shape (n, 3)
        ``affine[:3, :3] @ (x, y, z) + affine[:3, 3]`` for every row,
        computed in float64.
    """
    positions = np.asarray(xyz, dtype=np.float64)
    matrix = np.asarray(affine, dtype=np.float64)
    if positions.ndim != 2 or positions.shape[1] != 3:
        raise ValueError(f"xyz must have shape (n, 3), not {positions.shape}")
    if matrix.shape != (4, 4):
        raise ValueError(f"affine must have shape (4, 4), not {matrix.shape}")
    return positions @ matrix[:3, :3].T + matrix[:3, 3]


def detect_file(
    path: PathLike,
    *,
    threads: Optional[int] = None,
    keep_patches: bool = False,
    reference: bool = False,
    progress: Union[None, bool, Callable[[Progress], Any]] = None,
    memory_budget: Optional[int] = None,
) -> Keypoints:
    """Find the keypoints of a volume file, with their world positions.

    The file is read plane by plane while the run goes (a volume
    description's raw data at the planes' offsets, NIfTI slice after slice,
    gzipped NIfTI as one stream), so memory grows with the size of a plane
    and not with the depth, and there is no limit on the volume's size.

    Parameters
    ----------
    path : str or path-like
        Any input :func:`load` reads. A loaded volume is indexed
        ``[x, y, z]``, so there is no ``axes``.
    threads : int or None, keyword-only
        Threads of the accelerated passes; None: as OpenMP decides. The
        keypoints never depend on it.
    keep_patches : bool, keyword-only
        Keep each keypoint's 11 x 11 x 11 samples in ``Keypoints.patch``.
    reference : bool, keyword-only
        Run the plain reference loops, single-threaded; the same keypoints.
    progress : callable, True or None, keyword-only
        As for :func:`detect`: a callable receiving a :class:`Progress` at
        every step (False stops the run), True for a progress bar on stderr,
        None for no report.
    memory_budget : int or None, keyword-only
        Bytes the engine's planes may take, as for :func:`detect` (None: 3
        GiB).

    Returns
    -------
    Keypoints
        As :func:`detect` gives them, with ``xyz_mm`` (the positions in the
        image's world space, millimetres) and ``affine`` set when the file
        has an affine, None otherwise. ``Keypoints.to_file`` then writes the
        same bytes as the quorvex program run on the file.

    Raises
    ------
    OSError, MemoryError, ValueError, KeyboardInterrupt, Cancelled
        As :func:`load` and :func:`detect` raise them.

    Examples
    --------
    >>> found = quorvex.detect_file("scan.nii.gz", threads=2, progress=True)
    >>> found.xyz_mm[:3]
    """
    arrays, affine = run(_quorvex.detect_path, os.fspath(path), threads=threads, progress=progress,
                         reference=reference, keep_patches=keep_patches, memory_budget=memory_budget)
    found = keypoints_of(arrays)
    if affine is not None:
        found.affine = affine
        found.xyz_mm = xyz_mm(found.xyz, affine)
    return found


def read_keypoints(path: PathLike) -> Keypoints:
    """Read a keypoint file, as the quorvex program or Keypoints.to_file writes it.

    Parameters
    ----------
    path : str or path-like
        ``Features: N``, the locations header line, then exactly N lines of
        four finite numbers ``x y z scale`` (tabs or spaces between them).

    Returns
    -------
    Keypoints
        Positions and scales; the file records nothing else, so octave is
        -1, is_maximum False, frame and eigenvalues 0, patch None.

    Raises
    ------
    OSError
        With the path and the reason, when the file cannot be read or is not
        such a file.
    """
    return keypoints_of(_quorvex.read_keypoints(os.fspath(path)))
