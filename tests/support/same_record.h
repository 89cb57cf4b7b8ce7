#pragma once
// Records compared as the program's outputs show them.

#include "keypoints/feature.h"
#include "support/volume_fixture.h"

namespace quorvex_test {

// Word 0 of a record is the flags; the other 1349 are floats, compared bit
// for bit except that any NaN equals any NaN (a NaN voxel spreads through
// the smoothing and the patch, and which payload a sum of two NaNs keeps
// depends on the operand order the compiler picks; no output of the program
// shows it).
inline bool same_record(const quorvex::Feature& a, const quorvex::Feature& b)
{
    static_assert(sizeof(quorvex::Feature) % sizeof(float) == 0);
    if (a.flags != b.flags) return false;
    const auto* fa = reinterpret_cast<const float*>(&a);
    const auto* fb = reinterpret_cast<const float*>(&b);
    return first_difference(fa + 1, fb + 1, sizeof(quorvex::Feature) / sizeof(float) - 1) == -1;
}

}  // namespace quorvex_test
