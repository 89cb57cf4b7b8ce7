#pragma once
// What the estimate shares with the rest of the registration.

#include <vector>

#include "quorvex/register.h"

namespace quorvex {

// Root mean square distance (mm) between affine * fixed point and moving
// point over the matches `inliers` names; 0 for none.
[[nodiscard]] double inlier_residual(const DescriptorSet& fixed, const DescriptorSet& moving,
                                     const std::vector<Match>& matches, const std::vector<int>& inliers,
                                     const double (&affine)[4][4]);

}  // namespace quorvex
