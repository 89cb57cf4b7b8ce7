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

import numbers
import operator
import os
import sys
from typing import Any, Callable, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _quorvex

__all__ = [
    "Cancelled",
    "Keypoints",
    "Outcome",
    "PATCH_SIDE",
    "Progress",
    "batch",
    "detect",
    "detect_file",
    "load",
    "read_keypoints",
    "xyz_mm",
]

__version__: str = _quorvex.__version__

#: Samples per axis of a keypoint's patch; the keypoint is the middle one.
PATCH_SIDE: int = _quorvex.PATCH_SIDE

Cancelled = _quorvex.Cancelled
Cancelled.__doc__ = "A run stopped because its progress callable returned False."
Cancelled.__module__ = "quorvex"

PathLike = Union[str, "os.PathLike[str]"]


class Progress(NamedTuple):
    """One step of a run, as a progress callable receives it.

    Attributes
    ----------
    octave : int
        The octave the step belongs to, from 0; octave n works on voxels
        2**n input voxels wide.
    stage : str
        In the order the steps come for each octave: ``"octave"`` (its
        Gaussian levels are made), ``"diff"``, ``"peaks"``, ``"keypoints"``
        (all its keypoints are found), ``"subsample"``, ``"done"``; a run ends
        with an ``"octave"`` step for the octave too small to process.
        ``"message"`` is a one-line note of a numerical fall-back.
    keypoints : int
        For ``"keypoints"``, how many the octave added; otherwise 0.
    message : str or None
        For ``"message"``, the note; otherwise None.
    """

    octave: int
    stage: str
    keypoints: int
    message: Optional[str]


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


def _keypoints_of(arrays: dict) -> Keypoints:
    return Keypoints(
        arrays["xyz"],
        arrays["scale"],
        arrays["octave"],
        arrays["is_maximum"],
        arrays["frame"],
        arrays["eigenvalues"],
        arrays["patch"],
    )


# The longest axis the library takes.
_AXIS_LIMIT = 2**31 - 1


def _real_dtype(dtype: Any) -> np.dtype:
    """dtype as NumPy's, refused with the reason unless it holds real numbers."""
    dtype = np.dtype(dtype)
    kind = dtype.kind
    if kind == "b":
        raise ValueError("the volume must hold real numbers, not booleans (convert a mask with .astype(np.float32))")
    if kind == "c":
        raise ValueError(f"the volume must hold real numbers, not complex ones ({dtype}); take .real or abs()")
    if kind not in "iuf":
        raise ValueError(f"the volume must hold real numbers; dtype {dtype} is not an integer or float type")
    return dtype


def _sizes_xyz(shape: Tuple[int, ...], axes: str) -> Tuple[int, int, int]:
    """The [x, y, z] sizes of a volume of that shape, refused with the reason
    when detect cannot take them."""
    if axes not in ("xyz", "zyx"):
        raise ValueError(f"axes must be 'xyz' or 'zyx', not {axes!r}")
    if len(shape) != 3:
        raise ValueError(f"the volume must have 3 axes, this one has {len(shape)} (shape {shape})")
    xyz = tuple(shape) if axes == "xyz" else tuple(shape[::-1])
    for axis, name in enumerate("xyz"):
        if xyz[axis] == 0:
            raise ValueError(f"the volume has no samples along {name} (shape {xyz} as [x, y, z])")
        if xyz[axis] > _AXIS_LIMIT:
            raise ValueError(f"the volume is longer than 2**31 - 1 samples along {name} (shape {xyz} as [x, y, z])")
    if xyz[2] < 2:
        raise ValueError(f"the volume needs at least 2 slices along z, it has {xyz[2]} (shape {xyz} as [x, y, z])")
    return xyz  # type: ignore[return-value]


def _library_array(volume: Any, axes: str) -> np.ndarray:
    """The volume as the library takes it: native float32 indexed [x, y, z],
    x fastest and aligned. Such an array is returned as it is; any other is
    converted once."""
    if axes not in ("xyz", "zyx"):
        raise ValueError(f"axes must be 'xyz' or 'zyx', not {axes!r}")
    array = np.asarray(volume)
    if array.ndim != 3:
        raise ValueError(f"the volume must have 3 axes, this array has {array.ndim} (shape {array.shape})")
    _real_dtype(array.dtype)
    _sizes_xyz(array.shape, axes)
    if axes == "zyx":
        array = array.transpose(2, 1, 0)
    if (array.dtype == np.float32 and array.dtype.isnative and array.flags.f_contiguous
            and array.flags.aligned):
        return array
    return np.array(array, dtype=np.float32, order="F")


def _sliced_by_slab(volume: Any) -> bool:
    """Whether detect reads volume slab by slab instead of as one array: an
    array store (h5py, zarr, dask, ...: anything with shape, dtype and
    slicing that is not a NumPy array), or a memory map that would have to
    be converted whole."""
    if isinstance(volume, np.memmap):
        ready = (volume.dtype == np.float32 and volume.dtype.isnative and volume.ndim == 3
                 and volume.flags.aligned and (volume.flags.f_contiguous or volume.flags.c_contiguous))
        return not ready
    if isinstance(volume, np.ndarray):
        return False
    return all(hasattr(volume, name) for name in ("shape", "dtype", "__getitem__"))


def _slab_reader(volume: Any, axes: str) -> Tuple[Tuple[int, int, int], Callable[[int, int], np.ndarray]]:
    """The [x, y, z] sizes of a sliceable volume and a reader of planes
    first .. first + count - 1 as a float32 (x, y, count) array, x fastest."""
    shape = tuple(int(n) for n in volume.shape)
    if len(shape) != 3:
        raise ValueError(f"the volume must have 3 axes, this one has {len(shape)} (shape {shape})")
    _real_dtype(volume.dtype)
    xyz = _sizes_xyz(shape, axes)

    def read(first: int, count: int) -> np.ndarray:
        if axes == "xyz":
            slab = volume[:, :, first:first + count]
        else:
            slab = volume[first:first + count, :, :]
        slab = np.asarray(slab)
        _real_dtype(slab.dtype)
        if axes == "zyx":
            slab = slab.transpose(2, 1, 0)
        return np.asfortranarray(slab, dtype=np.float32)

    return xyz, read


class _ProgressText:
    """progress=True: a bar on stderr through tqdm when it is installed, the
    quorvex program's console lines otherwise."""

    def __init__(self) -> None:
        try:
            from tqdm import tqdm
        except ImportError:
            self._bar = None
        else:
            self._bar = tqdm(desc="quorvex", unit=" steps", file=sys.stderr, leave=True)
        self._found = 0

    def __call__(self, step: Progress) -> None:
        if self._bar is not None:
            if step.stage == "message":
                self._bar.write((step.message or "").rstrip("\n"), file=sys.stderr)
                return
            if step.stage == "keypoints":
                self._found += step.keypoints
                self._bar.set_postfix(keypoints=self._found)
            self._bar.set_description(f"octave {step.octave}: {step.stage}")
            self._bar.update(1)
            return
        text = {
            "octave": f"Scale {step.octave}: blur...",
            "diff": "diff...",
            "peaks": "peaks...",
            "keypoints": f"{step.keypoints}...",
            "subsample": "subsample...",
            "done": "done.\n",
            "message": step.message or "",
        }[step.stage]
        sys.stderr.write(text)
        sys.stderr.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        else:
            sys.stderr.write("\n")


def _run_hooks(threads: Optional[int],
               progress: Any) -> Tuple[int, Optional[Callable[..., Any]], Optional["_ProgressText"]]:
    """The engine's thread count (0: as OpenMP decides), its progress
    callback and the progress bar to close afterwards, from detect's
    arguments."""
    if threads is None:
        count = 0
    else:
        if isinstance(threads, bool):
            raise TypeError("threads must be an integer or None")
        count = operator.index(threads)
        if count < 1:
            raise ValueError(f"threads must be None or at least 1, not {count}")
    bar = None
    if progress is True:
        bar = _ProgressText()
        report: Optional[Callable[[Progress], Any]] = bar
    elif progress is None or progress is False:
        report = None
    elif callable(progress):
        report = progress
    else:
        raise TypeError("progress must be a callable, True or None")

    callback = None
    if report is not None:
        def callback(octave: int, stage: str, keypoints: int, message: Optional[str]) -> Any:
            return report(Progress(octave, stage, keypoints, message))

    return count, callback, bar


def _run_engine(entry: Callable[..., Any], *leading: Any, threads: Optional[int], progress: Any, reference: Any,
                keep_patches: Any, memory_budget: Optional[int]) -> Any:
    """One of the extension's detect entries called on ``leading`` with the
    run's options, and its progress bar closed afterwards."""
    budget = _budget(memory_budget)
    count, callback, bar = _run_hooks(threads, progress)
    try:
        return entry(*leading, count, bool(reference), bool(keep_patches), callback, True, budget)
    finally:
        if bar is not None:
            bar.close()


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
        message)`` at every step, on the calling thread; returning False
        stops the run (raising :class:`Cancelled`), and an exception it
        raises stops the run and propagates. True shows a bar on stderr
        (tqdm when installed, plain text otherwise). None: no report.
    memory_budget : int or None, keyword-only
        Bytes the engine's planes may take (None: 3 GiB). Past it, planes
        are split into strips of columns for the first two octaves, each
        strip reading the volume once more: the same keypoints, some more
        time (planes of 2048 x 2048 take two strips and about 3.2 GB by
        default). A larger budget keeps planes whole.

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
    slabs = _sliced_by_slab(volume)
    if slabs:
        shape, read = _slab_reader(volume, axes)
    else:
        array = _library_array(volume, axes)
    options = dict(threads=threads, progress=progress, reference=reference, keep_patches=keep_patches,
                   memory_budget=memory_budget)
    if slabs:
        arrays = _run_engine(_quorvex.detect_slabs, *shape, read, **options)
    else:
        arrays = _run_engine(_quorvex.detect, array, **options)
    return _keypoints_of(arrays)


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


def _budget(memory_budget: Optional[int]) -> int:
    """The engine's memory budget in bytes; 0 for its default."""
    if memory_budget is None:
        return 0
    if isinstance(memory_budget, bool) or not isinstance(memory_budget, numbers.Integral) or memory_budget < 1:
        raise ValueError("memory_budget must be None or a positive number of bytes")
    return min(int(memory_budget), 2**64 - 1)


def detect_file(path: PathLike, **options: Any) -> Keypoints:
    """Find the keypoints of a volume file, with their world positions.

    Parameters
    ----------
    path : str or path-like
        Any input :func:`load` reads.
    **options
        ``threads``, ``keep_patches``, ``reference``, ``progress`` and
        ``memory_budget`` as for :func:`detect`.

    The file is read plane by plane while the run goes (a volume
    description's raw data at the planes' offsets, NIfTI slice after slice,
    gzipped NIfTI as one stream), so memory grows with the size of a plane
    and not with the depth, and there is no limit on the volume's size.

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
    """
    if "axes" in options:
        raise TypeError("detect_file takes no axes: a loaded volume is always [x, y, z]")
    unknown = set(options) - {"threads", "keep_patches", "reference", "progress", "memory_budget"}
    if unknown:
        raise TypeError(f"detect_file got unexpected options: {', '.join(sorted(unknown))}")
    arrays, affine = _run_engine(_quorvex.detect_path, os.fspath(path), threads=options.get("threads"),
                                 progress=options.get("progress"), reference=options.get("reference", False),
                                 keep_patches=options.get("keep_patches", False),
                                 memory_budget=options.get("memory_budget"))
    found = _keypoints_of(arrays)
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
    return _keypoints_of(_quorvex.read_keypoints(os.fspath(path)))


# Last: the batch module takes detect_file from the package.
from .batch import Outcome, batch  # noqa: E402
from .registration import Descriptors, Registration, RegistrationError, describe, match, register  # noqa: E402,F401
