#pragma once
// The keypoint text file: a count line, a header line and one
// "x<TAB>y<TAB>z<TAB>scale" line per record, in list order. The library's
// write_keypoint_file and read_keypoint_file (quorvex/keypoint.h) write and
// read the same format.

#include <string>

#include "keypoints/feature.h"
#include "quorvex/keypoint.h"

namespace quorvex {

// The lines of the file: the count after its prefix, the header, and one
// line of four values per keypoint.
constexpr const char* KEYPOINT_COUNT_PREFIX = "Features: ";
constexpr const char* KEYPOINT_HEADER = "Scale-space locations [x y z scale]:\n";
constexpr const char* KEYPOINT_LINE_FORMAT = "%f\t%f\t%f\t%f\n";

// Writes list to path (created or replaced), all or nothing: a regular file
// is written beside the path and renamed over it when complete. Returns 0,
// or -1 when the file cannot be opened, a write fails or finishing it fails
// (a regular file at the path then keeps its previous content, and a new
// path stays absent); nothing is printed.
[[nodiscard]] int write_keypoints(const FeatureList& list, const std::string& path);

}  // namespace quorvex
