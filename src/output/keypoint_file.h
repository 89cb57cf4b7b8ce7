#pragma once
// The keypoint text file: a count line, a header line and one
// "x<TAB>y<TAB>z<TAB>scale" line per record, in list order.

#include <string>

#include "keypoints/feature.h"

namespace quorvex {

// Writes list to path (created or truncated). Returns 0, or -1 when the file
// cannot be opened, a write fails or the close fails (a partly written
// regular file is then removed); nothing is printed.
[[nodiscard]] int write_keypoints(const FeatureList& list, const std::string& path);

}  // namespace quorvex
