#pragma once
// Text the program prints or writes that more than one driver test expects.

#include <string>

namespace quorvex_test {

// Printed when the command line lacks the input or the output path.
inline const std::string USAGE =
    "Feature extraction v1.0. \nUsage: Quorvex.exe <input image> <output keys>\n"
    "  <input image>: text file describing a raw input image (Intel, 32 bit float).\n"
    "    A \n"
    "    Features:\t1\n"
    "    x:\t100\n"
    "    y:\t100\n"
    "    z:\t100\n"
    "    data: raw_image.bin\n"
    "  \n"
    "  <output keys>: output text file with keypoint locations.\n";

// The keypoint file of a run that finds no keypoint.
inline const std::string NO_KEYPOINTS = "Features: 0\nScale-space locations [x y z scale]:\n";

}  // namespace quorvex_test
