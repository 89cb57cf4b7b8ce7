#pragma once
// The description step: local frame, then a PATCH_SIDE^3 patch of the
// smoothed level sampled around the keypoint.

#include <cstdint>

#include "keypoints/feature.h"
#include "keypoints/local_frame.h"
#include "volume/volume.h"

namespace quorvex {

// Gives the record its frame, eigenvalues and patch. Returns 0, or -1 when
// the frame window or the patch reaches past the level (the patch is then
// unchanged; the frame may already have been written).
[[nodiscard]] int describe_feature(Feature& feature, Volume& patch, const Volume& level, const Volume& gx,
                                   const Volume& gy, const Volume& gz);

// describe_feature on a level given plane by plane (a window of a streamed
// level), the gradients of the frame taken from the level itself
// (compute_local_frame_in_planes): the same frame, eigenvalues and patch; with keep_patch
// false the patch is only checked to fit, and record.patch is left alone.
// Every plane the frame window and the patch reach must be given.
[[nodiscard]] int describe_feature_in_planes(Feature& feature, const LevelPlanes& level, bool keep_patch);

// How far the description of a record at scale reads from the voxel of its
// position (the floor of each coordinate), in voxels on either side: the
// frame window reaches scale + 0.5 and the patch 2 + 2 * scale, with the
// sample after it for the interpolation.
[[nodiscard]] double describe_reach(double scale);

// Samples the level on a grid of PATCH_SIDE points per axis, spacing
// 2*scale/5, centred on the keypoint, into the patch volume (PATCH_SIDE on
// every axis). Returns 0, or
// -1 (nothing written) when the radius 2 + 2*scale reaches past the level, or
// the level has an axis of fewer than 2 samples.
[[nodiscard]] int sample_patch(const Feature& feature, Volume& patch, const Volume& level);

// Trilinear interpolation with sample i of an axis at coordinate i + 0.5;
// all eight neighbours are read, so each axis needs two samples.
[[nodiscard]] float trilinear_sample(const Volume& volume, float x, float y, float z);

// Lower sample index on an axis spanning coordinates b to c, and the weight
// of that sample; the upper one gets 1 - weight.
void axis_weight(float a, float b, float c, std::int32_t& index, float& weight);

}  // namespace quorvex
