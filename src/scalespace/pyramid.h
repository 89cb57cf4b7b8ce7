#pragma once
// The octave pyramid: the system's main loop.

#include "keypoints/feature.h"
#include "scalespace/acceleration.h"
#include "volume/volume.h"

namespace quorvex {

// Builds the Gaussian scale space of input octave by octave (six blur
// levels, five DoG levels per octave, then every second voxel of G[3] as the
// next base), runs the keypoint pass on each octave and appends its records
// to list in input voxels. Prints the progress messages; with diagnostics
// nonzero, writes "image.pgm" and the blur, dog and edge images into the
// working directory. All working storage is allocated once, at the input's
// size; exhausted memory throws std::bad_alloc. The input has one feature
// and t = 1. The accelerated passes stream the levels through four buffers
// and store no DoG or gradient volume; the reference passes keep the whole
// working set. Both give the same output. Always returns 1.
int detect_features(const Volume& input, FeatureList& list, float input_scale, int diagnostics,
                    Acceleration acceleration = acceleration_fast());

}  // namespace quorvex
