/*
 * Turns the minima and maxima of one DoG triple into feature records: each peak is refined against
 * the three levels, described from the smoothed level and its gradients, and handed to accept.
 */
#include "scalespace/keypoint_pass.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "keypoints/describe.h"
#include "keypoints/refine.h"

namespace quorvex {

void assemble_keypoints_to(const PeakList& minima, const PeakList& maxima, const Volume& below,
                           const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                           float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                           const Volume& gz, const RecordSink& accept, const MessageSink& messages)
{
    const VolumeBuffer patch_buffer(PATCH_SIDE, PATCH_SIDE, PATCH_SIDE);
    Volume patch = volume_view(patch_buffer);

    const Volume* levels[3] = {&below, &centre, &above};
    // Index d picks the level below, at, or above the peak's scale.
    auto stored_dog = [&levels](int d, int x, int y, int z) { return volume_value_at(*levels[d], x, y, z); };
    const float sigmas[3] = {sigma_below, sigma_centre, sigma_above};

    // The one working record, reused for every peak.
    Feature record;
    std::memset(&record, 0, sizeof record);
    // Minima are handled before maxima, so accept sees every minimum's record first; a list
    // without items is skipped.
    for (const PeakList* peaks : {&minima, &maxima}) {
        const bool maximum = peaks == &maxima;
        if (peaks->items == nullptr) continue;
        for (std::int32_t n = 0; n < peaks->count; ++n) {
            refine_peak(record, (*peaks->items)[static_cast<std::size_t>(n)], stored_dog, sigmas, messages);
            // A nonzero result drops the peak, so it never reaches accept.
            if (describe_feature(record, patch, level, gx, gy, gz) != 0) continue;
            mark_kind(record, maximum);
            accept(record);
        }
    }
}

}  // namespace quorvex
