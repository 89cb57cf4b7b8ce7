#pragma once
// The keypoint pass of one octave: extrema of each DoG triple, refinement,
// description, and the records appended in input voxels.

#include "keypoints/extrema.h"
#include "keypoints/feature.h"
#include "raster/raster.h"
#include "scalespace/acceleration.h"
#include "volume/volume.h"

namespace quorvex {

// For the triples (D0, D1, D2), (D1, D2, D3), (D2, D3, D4): lists the
// extrema of the centre level, takes the central differences of the matching
// Gaussian level G[t+1] into gx, gy, gz (dumping their middle y-z planes as
// "edge00.pgm" .. "edge02.pgm" when diagnostics is nonzero), refines,
// describes and appends the accepted peaks, and multiplies the new records'
// position and scale by octave_factor. Prints "%d..." with the number of
// records the octave added.
void octave_keypoint_pass(const Volume* gaussians, const Volume* dogs, const float* sigma, Volume& gx,
                          Volume& gy, Volume& gz, PeakList& minima, PeakList& maxima, float octave_factor,
                          int diagnostics, Raster& slice_buffer, Raster& slice_view, FeatureList& list,
                          Acceleration acceleration = acceleration_fast());

// Refines every peak of minima, then of maxima, by parabola fits in x, y, z
// (centre level) and scale (the three levels at the peak), describes it, and
// appends the accepted ones with bit 0x10 of flags set for maxima. Positions
// and scales are in voxels of the current octave. Always returns 0.
int assemble_keypoints(const PeakList& minima, const PeakList& maxima, const Volume& below,
                       const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                       float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                       const Volume& gz, FeatureList& list);

// assemble_keypoints with the same records appended: the fits run in list
// order, the descriptions of a batch of peaks on every core, and the
// accepted records are appended in list order.
int assemble_keypoints_fast(const PeakList& minima, const PeakList& maxima, const Volume& below,
                            const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                            float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                            const Volume& gz, FeatureList& list);

}  // namespace quorvex
