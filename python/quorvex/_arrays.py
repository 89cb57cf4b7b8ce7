"""Arrays as the library takes them: the checks that refuse a volume with
the reason, the one conversion of an array detect cannot take as it is, and
the slab reader of array stores and memory maps read a few planes at a
time."""

from __future__ import annotations

from typing import Any, Callable, Tuple

import numpy as np

# The longest axis the library takes.
AXIS_LIMIT = 2**31 - 1


def real_dtype(dtype: Any) -> np.dtype:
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


def sizes_xyz(shape: Tuple[int, ...], axes: str) -> Tuple[int, int, int]:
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
        if xyz[axis] > AXIS_LIMIT:
            raise ValueError(f"the volume is longer than 2**31 - 1 samples along {name} (shape {xyz} as [x, y, z])")
    if xyz[2] < 2:
        raise ValueError(f"the volume needs at least 2 slices along z, it has {xyz[2]} (shape {xyz} as [x, y, z])")
    return xyz  # type: ignore[return-value]


def library_array(volume: Any, axes: str) -> np.ndarray:
    """The volume as the library takes it: native float32 indexed [x, y, z],
    x fastest and aligned. Such an array is returned as it is; any other is
    converted once."""
    if axes not in ("xyz", "zyx"):
        raise ValueError(f"axes must be 'xyz' or 'zyx', not {axes!r}")
    array = np.asarray(volume)
    if array.ndim != 3:
        raise ValueError(f"the volume must have 3 axes, this array has {array.ndim} (shape {array.shape})")
    real_dtype(array.dtype)
    sizes_xyz(array.shape, axes)
    if axes == "zyx":
        array = array.transpose(2, 1, 0)
    if (array.dtype == np.float32 and array.dtype.isnative and array.flags.f_contiguous
            and array.flags.aligned):
        return array
    return np.array(array, dtype=np.float32, order="F")


def sliced_by_slab(volume: Any, axes: str = "xyz") -> bool:
    """Whether detect reads volume slab by slab instead of as one array: an
    array store (h5py, zarr, dask, ...: anything with shape, dtype and
    slicing that is not a NumPy array), a memory map that would have to be
    converted whole, or a NumPy array of three axes that is not already in
    the library's layout (converted a slab at a time as the run goes, so
    that the run reports progress and can be stopped from its start, and
    never holds a converted copy of the whole volume)."""
    if isinstance(volume, np.memmap):
        ready = (volume.dtype == np.float32 and volume.dtype.isnative and volume.ndim == 3
                 and volume.flags.aligned and (volume.flags.f_contiguous or volume.flags.c_contiguous))
        return not ready
    if isinstance(volume, np.ndarray):
        if volume.ndim != 3 or axes not in ("xyz", "zyx") or volume.dtype.kind not in "iuf":
            return False  # library_array says what is wrong
        array = volume.transpose(2, 1, 0) if axes == "zyx" else volume
        return not (array.dtype == np.float32 and array.dtype.isnative and array.flags.f_contiguous
                    and array.flags.aligned)
    return all(hasattr(volume, name) for name in ("shape", "dtype", "__getitem__"))


def slab_reader(volume: Any, axes: str) -> Tuple[Tuple[int, int, int], Callable[[int, int], np.ndarray]]:
    """The [x, y, z] sizes of a sliceable volume and a reader of planes
    first .. first + count - 1 as a float32 (x, y, count) array, x fastest."""
    shape = tuple(int(n) for n in volume.shape)
    if len(shape) != 3:
        raise ValueError(f"the volume must have 3 axes, this one has {len(shape)} (shape {shape})")
    real_dtype(volume.dtype)
    xyz = sizes_xyz(shape, axes)

    def read(first: int, count: int) -> np.ndarray:
        if axes == "xyz":
            slab = volume[:, :, first:first + count]
        else:
            slab = volume[first:first + count, :, :]
        slab = np.asarray(slab)
        real_dtype(slab.dtype)
        if axes == "zyx":
            slab = slab.transpose(2, 1, 0)
        return np.asfortranarray(slab, dtype=np.float32)

    return xyz, read
