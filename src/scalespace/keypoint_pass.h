#pragma once
// The keypoint pass of one DoG triple: its peaks refined to a sub-voxel
// position and scale, described, and the accepted ones appended as records.

#include <functional>

#include "base/messages.h"
#include "keypoints/refine.h"
#include "keypoints/extrema.h"
#include "keypoints/feature.h"
#include "volume/volume.h"

namespace quorvex {

// Receives each accepted record of a triple, in order, in voxels of the
// current octave. It may throw; the assembly then ends.
using RecordSink = std::function<void(const Feature& record)>;

// Moves the record to the sub-voxel position and scale of a peak: parabola
// fits along x, y and z through the centre level, and along scale through
// the three levels at the peak's voxel. dog(level, x, y, z) gives the value
// of DoG level 0 (below), 1 (centre) or 2 (above).
template <class Dog>
inline void refine_peak(Feature& record, const Peak& peak, Dog dog, const float* sigma, const MessageSink& messages)
{
    const int x = peak.x, y = peak.y, z = peak.z;
    auto c = [&dog](int u, int v, int w) { return static_cast<double>(dog(1, u, v, w)); };
    const double here = c(x, y, z);
    record.x = static_cast<float>(parabola_vertex(x - 1, x, x + 1, c(x - 1, y, z), here, c(x + 1, y, z), messages));
    record.y = static_cast<float>(parabola_vertex(y - 1, y, y + 1, c(x, y - 1, z), here, c(x, y + 1, z), messages));
    record.z = static_cast<float>(parabola_vertex(z - 1, z, z + 1, c(x, y, z - 1), here, c(x, y, z + 1), messages));
    record.scale = static_cast<float>(
        2.0 * parabola_vertex(static_cast<double>(sigma[0]), static_cast<double>(sigma[1]),
                              static_cast<double>(sigma[2]), static_cast<double>(dog(0, x, y, z)), here,
                              static_cast<double>(dog(2, x, y, z)), messages));
}

inline void mark_kind(Feature& record, bool maximum)
{
    if (maximum)
        record.flags |= FEATURE_FLAG_MAXIMUM;
    else
        record.flags &= ~FEATURE_FLAG_MAXIMUM;
}

// Refines every peak of minima, then of maxima, by parabola fits in x, y, z
// (centre level) and scale (the three levels at the peak), describes it with
// the smoothed level and its gradient volumes, and hands the accepted ones,
// with bit 0x10 of flags set for maxima, in voxels of the current octave, to
// accept in that order. A degenerate fit's note goes to messages.
void assemble_keypoints_to(const PeakList& minima, const PeakList& maxima, const Volume& below,
                           const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                           float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                           const Volume& gz, const RecordSink& accept, const MessageSink& messages = {});

}  // namespace quorvex
