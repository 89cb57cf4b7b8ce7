#pragma once
// The keypoint text file that write_keypoint_file and read_keypoint_file
// (quorvex/keypoint.h) write and read: a count line, a header line and one
// "x<TAB>y<TAB>z<TAB>scale" line per keypoint, in list order.

#include <string>

#include "quorvex/keypoint.h"

namespace quorvex {

// The lines of the file: the count after its prefix, the header, and one
// line of four values per keypoint.
constexpr const char* KEYPOINT_COUNT_PREFIX = "Features: ";
constexpr const char* KEYPOINT_HEADER = "Scale-space locations [x y z scale]:\n";
constexpr const char* KEYPOINT_LINE_FORMAT = "%f\t%f\t%f\t%f\n";

}  // namespace quorvex
