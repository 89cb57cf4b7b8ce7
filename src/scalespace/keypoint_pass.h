#pragma once
// The keypoint pass of one octave: extrema of each DoG triple, refinement,
// description, and the records appended in input voxels.

#include "keypoints/extrema.h"
#include "keypoints/feature.h"
#include "raster/raster.h"
#include "base/isa.h"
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
                          int diagnostics, Raster& slice_buffer, Raster& slice_view, FeatureList& list);

// One triple of octave_keypoint_pass, built for isa and run on every core,
// from the Gaussian levels levels[0 .. 3] alone (the DoG levels are their
// differences, levels[1] the smoothed level, sigma[0 .. 2] the sigmas of
// levels 0 .. 2): the peaks, the three "edge" images when diagnostics is
// nonzero, and the accepted records appended in input voxels. DoG values and
// gradients are taken as differences where they are needed, so neither is
// stored. Prints nothing.
void keypoint_triple_from_levels(const Volume* levels, const float* sigma, PeakList& minima, PeakList& maxima,
                                 float octave_factor, int diagnostics, Raster& slice_buffer, Raster& slice_view,
                                 FeatureList& list, Isa isa);

// Refines every peak of minima, then of maxima, by parabola fits in x, y, z
// (centre level) and scale (the three levels at the peak), describes it, and
// appends the accepted ones with bit 0x10 of flags set for maxima. Positions
// and scales are in voxels of the current octave. Always returns 0.
int assemble_keypoints(const PeakList& minima, const PeakList& maxima, const Volume& below,
                       const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                       float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                       const Volume& gz, FeatureList& list);

// assemble_keypoints for the triple of DoG levels levels[0] - levels[1],
// levels[1] - levels[2], levels[2] - levels[3] with sigma[0 .. 2], the
// smoothed level being levels[1]: the same records appended, the fits in
// list order and the descriptions of a batch of peaks on every core.
int assemble_keypoints_from_levels(const PeakList& minima, const PeakList& maxima, const Volume* levels,
                                   const float* sigma, FeatureList& list);

}  // namespace quorvex
