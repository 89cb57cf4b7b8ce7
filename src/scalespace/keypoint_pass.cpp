#include "scalespace/keypoint_pass.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "keypoints/describe.h"
#include "keypoints/refine.h"
#include "volume/volume_fast.h"

namespace quorvex {

int assemble_keypoints(const PeakList& minima, const PeakList& maxima, const Volume& below,
                       const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                       float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                       const Volume& gz, FeatureList& list, const MessageSink& messages)
{
    assemble_keypoints_to(minima, maxima, below, centre, above, sigma_below, sigma_centre, sigma_above, level, gx,
                          gy, gz, [&list](const Feature& record) { feature_list_append(list, record); }, messages);
    return 0;
}

void assemble_keypoints_to(const PeakList& minima, const PeakList& maxima, const Volume& below,
                           const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                           float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                           const Volume& gz, const RecordSink& accept, const MessageSink& messages)
{
    const VolumeBuffer patch_buffer(PATCH_SIDE, PATCH_SIDE, PATCH_SIDE);
    Volume patch = volume_view(patch_buffer);

    const Volume* levels[3] = {&below, &centre, &above};
    auto stored_dog = [&levels](int d, int x, int y, int z) { return volume_value_at(*levels[d], x, y, z); };
    const float sigmas[3] = {sigma_below, sigma_centre, sigma_above};

    // The one working record, reused for every peak.
    Feature record;
    std::memset(&record, 0, sizeof record);
    for (const PeakList* peaks : {&minima, &maxima}) {
        const bool maximum = peaks == &maxima;
        if (peaks->items == nullptr) continue;
        for (std::int32_t n = 0; n < peaks->count; ++n) {
            refine_peak(record, (*peaks->items)[static_cast<std::size_t>(n)], stored_dog, sigmas, messages);
            if (describe_feature(record, patch, level, gx, gy, gz) != 0) continue;
            mark_kind(record, maximum);
            accept(record);
        }
    }
}

void assemble_keypoints_from_levels(const PeakList& minima, const PeakList& maxima, const Volume* levels,
                                    const float* sigma, const RecordSink& accept, const MessageSink& messages)
{
    // One patch volume per thread, made before any parallel work.
    const VolumeBuffer patches(PATCH_SIDE, PATCH_SIDE, PATCH_SIDE, omp_get_max_threads());
    // DoG level d at a voxel: Gaussian level d minus level d + 1, as the
    // stored difference holds it.
    auto dog = [levels](int d, int x, int y, int z) {
        return volume_value_at(levels[d], x, y, z) - volume_value_at(levels[d + 1], x, y, z);
    };
    const Volume& smoothed = levels[1];

    // Records of one batch. Every field an accepted record shows is written
    // for it; flags and reserved start at 0, as in the single working record.
    constexpr std::int32_t BATCH = 256;
    std::vector<Feature> records(static_cast<std::size_t>(BATCH));
    std::memset(records.data(), 0, records.size() * sizeof(Feature));
    std::vector<int> accepted(static_cast<std::size_t>(BATCH));

    for (const PeakList* peaks : {&minima, &maxima}) {
        const bool maximum = peaks == &maxima;
        if (peaks->items == nullptr) continue;
        for (std::int32_t start = 0; start < peaks->count; start += BATCH) {
            const std::int32_t n = std::min(BATCH, peaks->count - start);
            // The fits may report notes, so they run here, in list order.
            for (std::int32_t i = 0; i < n; ++i)
                refine_peak(records[static_cast<std::size_t>(i)],
                            (*peaks->items)[static_cast<std::size_t>(start + i)], dog, sigma, messages);
#pragma omp parallel for schedule(dynamic, 4)
            for (std::int32_t i = 0; i < n; ++i) {
                Volume patch = volume_view(patches, omp_get_thread_num());
                accepted[static_cast<std::size_t>(i)] =
                    describe_feature_from_level(records[static_cast<std::size_t>(i)], patch, smoothed) == 0;
            }
            for (std::int32_t i = 0; i < n; ++i) {
                if (!accepted[static_cast<std::size_t>(i)]) continue;
                Feature& record = records[static_cast<std::size_t>(i)];
                mark_kind(record, maximum);
                accept(record);
            }
        }
    }
}

}  // namespace quorvex
