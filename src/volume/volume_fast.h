#pragma once
// Accelerated whole-volume operations: the same results as volume_copy,
// volume_scale_add, volume_gradient and volume_subsample, split over every
// core by independent slices and vectorised across voxels.

#include "volume/volume.h"

namespace quorvex {

[[nodiscard]] int volume_copy_fast(Volume& destination, const Volume& source);
[[nodiscard]] int volume_scale_add_fast(const Volume& a, const Volume& b, Volume& out, float factor);

// Writes each voxel of the three outputs once: the faces 0, the inner voxels
// their differences.
[[nodiscard]] int volume_gradient_fast(const Volume& source, Volume& gx, Volume& gy, Volume& gz);

[[nodiscard]] int volume_subsample_fast(const Volume& source, Volume& destination);

}  // namespace quorvex
