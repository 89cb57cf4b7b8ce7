#pragma once
// The local frame of a keypoint: principal axes of the gradient structure
// tensor over a spherical window, with their eigenvalues.

#include "keypoints/feature.h"
#include "volume/volume.h"

namespace quorvex {

// Builds the structure tensor over the window of radius r = (int)(scale + 0.5)
// around the keypoint and writes frame and eigenvalues, sorted by decreasing
// eigenvalue. Returns 0, or -1 when the window leaves the volume on an axis
// (the record is then unchanged).
[[nodiscard]] int compute_local_frame(Feature& feature, const Volume& gx, const Volume& gy, const Volume& gz);

// A level of X by Y by Z samples given plane by plane: plane(k) is the
// x-fastest plane k, for the planes first .. first + count - 1 the caller
// holds. A plane may hold only columns x0 .. x0 + row - 1 of the level (row
// 0: all of them); sample (i, j, k) is then at(i, j, k) below.
struct LevelPlanes {
    int x, y, z;
    const float* const* planes;  // planes[k - first] is plane k
    int first;
    int x0 = 0;
    int row = 0;
    [[nodiscard]] const float* plane(int k) const { return planes[k - first]; }
    [[nodiscard]] std::ptrdiff_t stride() const { return row > 0 ? row : x; }
    [[nodiscard]] float at(int i, int j, int k) const { return plane(k)[static_cast<std::ptrdiff_t>(j) * stride() + (i - x0)]; }
};

// compute_local_frame with the gradients taken from a level given plane by
// plane, at each window voxel, instead of from gradient volumes: the same
// differences (0 on the faces) as volume_gradient gives the level, so the
// same frame and eigenvalues. Every plane the window reaches (and the one beyond
// it on either side) must be given.
[[nodiscard]] int compute_local_frame_in_planes(Feature& feature, const LevelPlanes& level);

// Golub-Reinsch singular value decomposition a = U diag(w) V^T of a 3 x 3
// matrix (row by row): Householder bidiagonalisation and implicit-shift QR
// sweeps, at most 30 per value. Stores are single precision, temporaries
// double. a is replaced by U.
void svd3x3(float* a, float* w, float* v);

// Orders w decreasingly, exchanging the columns of v with it; a strict
// comparison, so equal values keep their order.
void sort_frame(float* w, float* v);

}  // namespace quorvex
