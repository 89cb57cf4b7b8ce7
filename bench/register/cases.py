"""Known transforms applied to real head volumes: the cases of the
registration benchmark, and the error of an estimated transform."""

import numpy as np
import nibabel as nib
from scipy import ndimage

# Bands of transforms: rotation (degrees), shift (mm), scale, shear.
BANDS = {
    "a": dict(rotation=(0, 15), shift=10, scale=(0.95, 1.05), anisotropic=False, shear=0.0),
    "b": dict(rotation=(15, 45), shift=10, scale=(0.85, 1.15), anisotropic=True, shear=0.05),
    "c": dict(rotation=(45, 180), shift=10, scale=(0.95, 1.05), anisotropic=False, shear=0.0),
}


def rotation(axis, degrees):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = np.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * k @ k


def random_transform(rng, band, centre):
    """A fixed-world to moving-world affine of the band, about `centre` (mm)."""
    b = BANDS[band]
    r = rotation(rng.normal(size=3), rng.uniform(*b["rotation"]))
    if b["anisotropic"]:
        s = np.diag(rng.uniform(*b["scale"], size=3))
    else:
        s = np.eye(3) * rng.uniform(*b["scale"])
    h = np.eye(3)
    if b["shear"] > 0:
        h[0, 1], h[0, 2], h[1, 2] = rng.uniform(-b["shear"], b["shear"], size=3)
    linear = r @ s @ h
    shift = rng.uniform(-b["shift"], b["shift"], size=3)
    t = np.eye(4)
    t[:3, :3] = linear
    t[:3, 3] = centre + shift - linear @ centre
    return t


def moving_image(fixed_data, fixed_affine, transform, rng, noise=0.02, gamma=(0.8, 1.25)):
    """The fixed image moved by `transform` into a cubic grid as wide as its
    longest side (as a scanner's field of view would be; a turned volume loses
    its far corners), with noise (a share of the intensity range) and a
    gamma change."""
    spacing = np.sqrt((fixed_affine[:3, :3] ** 2).sum(axis=0))
    extent = np.array(fixed_data.shape) * spacing
    side = int(np.ceil(extent.max() / spacing.min()))
    centre_fixed = fixed_affine @ np.r_[(np.array(fixed_data.shape) - 1) / 2.0, 1]
    centre_moving = transform @ centre_fixed
    moving_affine = np.diag([spacing.min()] * 3 + [1.0])
    moving_affine[:3, 3] = centre_moving[:3] - spacing.min() * (side - 1) / 2.0
    # moving voxel -> moving world -> fixed world -> fixed voxel
    m = np.linalg.inv(fixed_affine) @ np.linalg.inv(transform) @ moving_affine
    data = ndimage.affine_transform(fixed_data.astype(np.float32), m[:3, :3], m[:3, 3],
                                    output_shape=(side,) * 3, order=1, mode="constant", cval=0.0)
    lo, hi = np.percentile(fixed_data, [0, 99.5])
    x = np.clip((data - lo) / (hi - lo), 0, None)
    x = x ** rng.uniform(*gamma)
    x = x + rng.normal(scale=noise, size=x.shape)
    return (x * (hi - lo) + lo).astype(np.float32), moving_affine


def foreground_points(data, affine):
    """World points (mm) of the fixed image's foreground: above a tenth of its
    99th percentile."""
    thr = 0.1 * np.percentile(data, 99)
    idx = np.argwhere(data > thr)
    return (affine @ np.c_[idx, np.ones(len(idx))].T).T[:, :3]


def target_error(points, true_transform, estimate):
    """Mean and per-point distance (mm) between where the two maps put the points."""
    p = np.c_[points, np.ones(len(points))]
    d = np.linalg.norm((p @ true_transform.T - p @ estimate.T)[:, :3], axis=1)
    return float(d.mean())


def load_head(path):
    img = nib.load(path)
    data = np.asarray(img.dataobj, dtype=np.float32)
    if data.ndim == 4:
        data = data[..., 0]
    return data, img.affine
