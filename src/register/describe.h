#pragma once
// The descriptor of one keypoint, describe on a pyramid already built, and
// match on a thread team already running.

#include <vector>

#include "quorvex/register.h"
#include "register/pyramid.h"

namespace quorvex {

// Half-width of the neighbourhood a descriptor covers, in blurs (half
// scales) of its keypoint.
constexpr double DESCRIBE_RADIUS = 5.0;

// Frames one keypoint is described in at most.
constexpr int KEYPOINT_FRAMES = 4;

// Describes the neighbourhood of world point `centre` at `scale_mm` (twice
// the blur) from `level`, in each frame the neighbourhood leaves open (the
// likeliest first): its axes (as columns, row by row) into frames[f] and
// DESCRIPTOR_SIZE floats of unit length into descriptors[DESCRIPTOR_SIZE f
// ...]. Returns the number of frames, 0 when the neighbourhood fixes none
// (flat, axes too alike, no brighter side).
[[nodiscard]] int describe_keypoint(const PyramidLevel& level, const double (&centre)[3], double scale_mm,
                                    double (&frames)[KEYPOINT_FRAMES][9], float* descriptors);

// describe on a pyramid of the volume the keypoints were found in, on
// `team` (options.threads is not read).
[[nodiscard]] DescriptorSet describe_with_pyramid(const Pyramid& pyramid, const std::vector<Keypoint>& keypoints,
                                                  const DescribeOptions& options, ThreadTeam& team);

// match on `team` (options.threads is not read).
[[nodiscard]] std::vector<Match> match_on_team(const DescriptorSet& fixed, const DescriptorSet& moving,
                                               const MatchOptions& options, ThreadTeam& team);

}  // namespace quorvex
