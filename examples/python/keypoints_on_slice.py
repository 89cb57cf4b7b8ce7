"""keypoints_on_slice.py SCAN.nii.gz PICTURE.png

Loads a NIfTI image with nibabel, finds its keypoints with quorvex, prints
the first ones in the scanner's millimetres, and draws the keypoints near
the axial slice that holds the most of them over that slice.
"""

import sys

import matplotlib.pyplot as plt
import nibabel
import numpy as np

import quorvex


def main(scan_path, picture_path):
    image = nibabel.load(scan_path)
    volume = image.get_fdata(dtype=np.float32)  # indexed [x, y, z]: quorvex's default axes
    found = quorvex.detect(volume)
    mm = quorvex.xyz_mm(found.xyz, image.affine)

    print(f"{len(found)} keypoints ({found.is_maximum.sum()} bright, {(~found.is_maximum).sum()} dark)")
    for (x, y, z), (xm, ym, zm), scale in zip(found.xyz[:5], mm[:5], found.scale[:5]):
        print(f"voxel {x:8.3f} {y:8.3f} {z:8.3f}  ->  {xm:8.3f} {ym:8.3f} {zm:8.3f} mm  scale {scale:.3f}")

    # The slice with the most keypoints; each keypoint within its scale of
    # the slice is drawn as the circle where its sphere cuts the slice.
    k = int(np.bincount(np.rint(found.xyz[:, 2]).astype(int), minlength=volume.shape[2]).argmax()) \
        if len(found) else volume.shape[2] // 2
    figure, axes = plt.subplots(figsize=(6, 6 * volume.shape[1] / volume.shape[0]))
    axes.imshow(volume[:, :, k].T, origin="lower", cmap="gray")
    near = np.abs(found.xyz[:, 2] - k) < found.scale
    for (x, y, z), scale, bright in zip(found.xyz[near], found.scale[near], found.is_maximum[near]):
        radius = float(np.sqrt(scale * scale - (z - k) ** 2))
        axes.add_patch(plt.Circle((x, y), radius, fill=False, lw=1.5, color="red" if bright else "cyan"))
    axes.set_title(f"{near.sum()} of {len(found)} keypoints at slice z = {k} (red: bright, cyan: dark)")
    axes.set_xlabel("x (voxels)")
    axes.set_ylabel("y (voxels)")
    figure.savefig(picture_path, dpi=100, bbox_inches="tight")
    print(f"picture written to {picture_path}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: keypoints_on_slice.py SCAN.nii.gz PICTURE.png")
    main(sys.argv[1], sys.argv[2])
