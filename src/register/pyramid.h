#pragma once
// A volume blurred in world millimetres at doubling widths, each level
// decimated where its blur allows, with trilinear samples at world points.
// The descriptors read their neighbourhoods from it and the intensity
// refinement runs on its levels, coarse to fine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/parallel.h"
#include "quorvex/register.h"
#include "quorvex/volume.h"

namespace quorvex {

// The 4 x 4 affine maps of the registration, row by row.
using Affine = double[4][4];

// inverse = affine^-1 for an affine whose last row is 0 0 0 1. Returns 1,
// or 0 when its 3 x 3 part is singular or not finite (inverse untouched).
[[nodiscard]] int affine_invert(const Affine& affine, Affine& inverse);

// out = a * b.
void affine_multiply(const Affine& a, const Affine& b, Affine& out);

// The point affine * (p, 1).
void affine_apply(const Affine& affine, const double (&p)[3], double (&out)[3]);

// The length of column c of the 3 x 3 part: mm between neighbours along
// voxel axis c.
[[nodiscard]] double affine_spacing(const Affine& affine, int c);

struct PyramidLevel {
    VolumeBuffer samples;
    std::int64_t x = 0, y = 0, z = 0;
    Affine affine = {};   // voxel to world
    Affine inverse = {};  // world to voxel
    double blur = 0;      // mm: the Gaussian width the level carries along every axis (at least)
    // Cubic B-spline coefficients of the samples (the samples mirrored
    // beyond the faces), kept only for the levels the refinement asks for
    // (pyramid_add_spline).
    VolumeBuffer spline;
};

struct Pyramid {
    std::vector<PyramidLevel> levels;  // level 0: the input (non-finite samples as 0)
};

// Level 0 is the input; level l >= 1 carries a blur of base * 2^(l-1) mm,
// `base` being the input's largest voxel spacing or `base_blur` when that
// is larger (two volumes built with one base have levels of equal blur);
// axes are decimated
// by 2 while their spacing stays within the blur. Levels stop at
// `max_levels` or before an axis would fall below 4 samples. Throws
// std::invalid_argument for an empty view or a singular affine,
// std::bad_alloc.
[[nodiscard]] Pyramid pyramid_build(const PlacedVolume& image, int max_levels, ThreadTeam& team,
                                    double base_blur = 0);

// The largest voxel spacing of a volume placed by `affine`, mm.
[[nodiscard]] double largest_spacing(const Affine& affine);

// Taps of a normalised Gaussian of `sigma` samples (> 0), out to 3 sigma
// (at least one on either side), the middle one at index size / 2.
[[nodiscard]] std::vector<double> gaussian_weights(double sigma);

// A level blurred further by a Gaussian of `extra` mm along every axis (its
// own grid, the faces' values repeated beyond them): blur becomes the root
// of the sum of the squares. Throws std::bad_alloc.
[[nodiscard]] PyramidLevel pyramid_blurred(const PyramidLevel& level, double extra, ThreadTeam& team);

// The cubic B-spline coefficients of a level, which interpolate its samples.
void pyramid_add_spline(PyramidLevel& level, ThreadTeam& team);

// The cubic B-spline of a level with coefficients at voxel position v, and
// (when `gradient` is not null) its derivatives along the voxel axes; a
// position beyond the faces is moved onto them, as trilinear does, and
// `inside` (when not null) set as trilinear sets it.
double spline_sample(const PyramidLevel& level, const double (&v)[3], double* gradient, bool* inside);

// The level whose blur is closest to `blur` mm (in ratio), never finer
// than level 0.
[[nodiscard]] int pyramid_level_for(const Pyramid& pyramid, double blur);

// Corner indices and weights of trilinear interpolation at a voxel position.
struct Corners {
    std::int64_t i0[3], i1[3];
    double f[3];
    bool inside;
};

// The corners and weights of trilinear interpolation at voxel position v of
// a volume of nx * ny * nz samples: positions beyond the faces (NaN and
// far-away ones too) land on them; `inside` tells whether v lies within
// the volume (half a voxel of slack).
inline Corners corners_of(std::int64_t nx, std::int64_t ny, std::int64_t nz, const double (&v)[3])
{
    const std::int64_t n[3] = {nx, ny, nz};
    Corners c{};
    c.inside = true;
    for (int a = 0; a < 3; ++a) {
        double p = v[a];
        if (!(p >= -0.5 && p <= static_cast<double>(n[a]) - 0.5)) c.inside = false;
        if (!(p > 0)) p = 0;
        const double top = static_cast<double>(n[a] - 1);
        if (p > top) p = top;
        const double fl = std::floor(p);
        c.i0[a] = static_cast<std::int64_t>(fl);
        c.i1[a] = std::min(c.i0[a] + 1, n[a] - 1);
        c.f[a] = p - fl;
    }
    return c;
}

// The trilinear value of a volume of rows of nx samples, planes of ny rows,
// at corners c.
inline double trilinear_interpolate(const float* data, std::int64_t nx, std::int64_t ny, const Corners& c)
{
    const auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        return static_cast<double>(data[(k * ny + j) * nx + i]);
    };
    const std::int64_t* i0 = c.i0;
    const std::int64_t* i1 = c.i1;
    const double* f = c.f;
    const double c00 = at(i0[0], i0[1], i0[2]) * (1 - f[0]) + at(i1[0], i0[1], i0[2]) * f[0];
    const double c10 = at(i0[0], i1[1], i0[2]) * (1 - f[0]) + at(i1[0], i1[1], i0[2]) * f[0];
    const double c01 = at(i0[0], i0[1], i1[2]) * (1 - f[0]) + at(i1[0], i0[1], i1[2]) * f[0];
    const double c11 = at(i0[0], i1[1], i1[2]) * (1 - f[0]) + at(i1[0], i1[1], i1[2]) * f[0];
    const double c0 = c00 * (1 - f[1]) + c10 * f[1];
    const double c1 = c01 * (1 - f[1]) + c11 * f[1];
    return c0 * (1 - f[2]) + c1 * f[2];
}

// Trilinear value at voxel position v of a volume of nx * ny * nz samples;
// positions beyond the faces take the face's values. `inside` (when not
// null) is set to whether v lies within the volume (half a voxel of slack).
[[nodiscard]] float trilinear(const float* data, std::int64_t nx, std::int64_t ny, std::int64_t nz,
                              const double (&v)[3], bool* inside = nullptr);

// A box of voxels of a volume: first[c] <= index < end[c] along axis c.
struct VoxelBox {
    std::int64_t first[3] = {0, 0, 0};
    std::int64_t end[3] = {0, 0, 0};
};

// The whole of `volume` as a box.
[[nodiscard]] VoxelBox whole_box(const VolumeView& volume);

// A copy of the box of `volume` (the whole volume when `box` is null)
// grown by `padding` samples at both ends of every axis longer than 1 and
// resampled by `factor` (0.5 to 2): sample a of an axis stands at position
// box.first + (a - padding) / factor of the volume's, the box's length
// l becoming floor((l - 1) * factor) + 1 + 2 * padding samples. Inside the volume it
// holds what trilinear gives there (the sample itself for factor 1), `low`
// where that is not finite, and `low` outside. Made on `team` a band of
// planes at a time; the same bits as trilinear, sample by sample, with each
// axis's corners and weights found once.
[[nodiscard]] VolumeBuffer padded_copy(const VolumeView& volume, double factor, std::int64_t padding, float low,
                                       ThreadTeam& team, const VoxelBox* box = nullptr);

// The value of a level at world point p.
[[nodiscard]] float level_sample(const PyramidLevel& level, const double (&p)[3], bool* inside = nullptr);

}  // namespace quorvex
