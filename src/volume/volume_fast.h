#pragma once
// Accelerated whole-volume operations: the same results as volume_copy,
// volume_scale_add, volume_gradient and volume_subsample, split over every
// core by independent slices and vectorised across voxels.

#include <cstddef>

#include "volume/volume.h"

namespace quorvex {

[[nodiscard]] int volume_copy_fast(Volume& destination, const Volume& source);
[[nodiscard]] int volume_scale_add_fast(const Volume& a, const Volume& b, Volume& out, float factor);

// Writes each voxel of the three outputs once: the faces 0, the inner voxels
// their differences.
[[nodiscard]] int volume_gradient_fast(const Volume& source, Volume& gx, Volume& gy, Volume& gz);

[[nodiscard]] int volume_subsample_fast(const Volume& source, Volume& destination);

// The three central differences volume_gradient writes at voxel (x, y, z) of
// a single-feature volume: s[i+1] - s[i-1] along each axis, all three 0 on
// any face.
inline void volume_gradient_at(const Volume& s, int x, int y, int z, float* g)
{
    if (x <= 0 || y <= 0 || z <= 0 || x >= s.x - 1 || y >= s.y - 1 || z >= s.z - 1) {
        g[0] = g[1] = g[2] = 0.0f;
        return;
    }
    const std::ptrdiff_t X = s.x;
    const std::ptrdiff_t XY = X * s.y;
    const float* c = s.data + (static_cast<std::ptrdiff_t>(z) * s.y + y) * X + x;
    g[0] = c[1] - c[-1];
    g[1] = c[X] - c[-X];
    g[2] = c[XY] - c[-XY];
}

// The y-z plane at x of one gradient volume (axis 0, 1, 2 for x, y, z) of
// the level, as volume_slice_yz would take it from volume_gradient's output:
// buffer[z*Y + y]. Returns 0, or -1 for a level of one slice.
[[nodiscard]] int volume_gradient_plane_yz(const Volume& level, int x, int axis, float* buffer);

}  // namespace quorvex
