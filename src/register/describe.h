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

// Describes the neighbourhood of world point `centre` at `scale_mm` (twice
// the blur) from `level`: its frame (axes as columns, row by row) into
// `frame` and DESCRIPTOR_SIZE floats of unit length into `descriptor`.
// Returns 0, or -1 when the neighbourhood fixes no frame (flat, axes too
// alike, no brighter side) and then `frame` is untouched.
[[nodiscard]] int describe_keypoint(const PyramidLevel& level, const double (&centre)[3], double scale_mm,
                                    double (&frame)[9], float* descriptor);

// describe on a pyramid of the volume the keypoints were found in, on
// `team` (options.threads is not read).
[[nodiscard]] DescriptorSet describe_with_pyramid(const Pyramid& pyramid, const std::vector<Keypoint>& keypoints,
                                                  const DescribeOptions& options, ThreadTeam& team);

// match on `team` (options.threads is not read).
[[nodiscard]] std::vector<Match> match_on_team(const DescriptorSet& fixed, const DescriptorSet& moving,
                                               const MatchOptions& options, ThreadTeam& team);

}  // namespace quorvex
