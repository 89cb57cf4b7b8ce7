#include "scalespace/keypoint_pass.h"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "keypoints/describe.h"
#include "keypoints/refine.h"
#include "raster/slice.h"
#include "volume/volume_fast.h"

namespace quorvex {
namespace {

// Moves the record to the sub-voxel position and scale of a peak: parabola
// fits along x, y and z through the centre level, and along scale through
// the three levels at the peak's voxel.
void refine_peak(Feature& record, const Peak& peak, const Volume& below, const Volume& centre,
                 const Volume& above, float sigma_below, float sigma_centre, float sigma_above)
{
    const int x = peak.x, y = peak.y, z = peak.z;
    auto c = [&centre](int u, int v, int w) { return static_cast<double>(volume_value_at(centre, u, v, w)); };
    const double here = c(x, y, z);
    record.x = static_cast<float>(parabola_vertex(x - 1, x, x + 1, c(x - 1, y, z), here, c(x + 1, y, z)));
    record.y = static_cast<float>(parabola_vertex(y - 1, y, y + 1, c(x, y - 1, z), here, c(x, y + 1, z)));
    record.z = static_cast<float>(parabola_vertex(z - 1, z, z + 1, c(x, y, z - 1), here, c(x, y, z + 1)));
    record.scale = static_cast<float>(
        2.0 * parabola_vertex(static_cast<double>(sigma_below), static_cast<double>(sigma_centre),
                              static_cast<double>(sigma_above), static_cast<double>(volume_value_at(below, x, y, z)),
                              here, static_cast<double>(volume_value_at(above, x, y, z))));
}

void mark_kind(Feature& record, bool maximum)
{
    if (maximum)
        record.flags |= FEATURE_FLAG_MAXIMUM;
    else
        record.flags &= ~FEATURE_FLAG_MAXIMUM;
}

// An 11 x 11 x 11 single-feature volume for the patch samples.
Volume patch_volume()
{
    Volume patch = volume_empty();
    patch.x = patch.y = patch.z = 11;
    patch.t = 1;
    patch.features = 1;
    return patch;
}

}  // namespace

int assemble_keypoints(const PeakList& minima, const PeakList& maxima, const Volume& below,
                       const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                       float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                       const Volume& gz, FeatureList& list)
{
    Volume patch = patch_volume();
    if (!volume_allocate(patch)) throw std::bad_alloc();
    VolumeOwner patch_owner(patch);

    Feature record;
    std::memset(&record, 0, sizeof record);
    for (const PeakList* peaks : {&minima, &maxima}) {
        const bool maximum = peaks == &maxima;
        if (peaks->items == nullptr) continue;
        for (std::int32_t n = 0; n < peaks->count; ++n) {
            refine_peak(record, (*peaks->items)[static_cast<std::size_t>(n)], below, centre, above, sigma_below,
                        sigma_centre, sigma_above);
            if (describe_feature(record, patch, level, gx, gy, gz) != 0) continue;
            mark_kind(record, maximum);
            feature_list_append(list, record);
        }
    }
    return 0;
}

int assemble_keypoints_fast(const PeakList& minima, const PeakList& maxima, const Volume& below,
                            const Volume& centre, const Volume& above, float sigma_below, float sigma_centre,
                            float sigma_above, const Volume& level, const Volume& gx, const Volume& gy,
                            const Volume& gz, FeatureList& list)
{
    // One patch volume per thread, made before any parallel work.
    const auto threads = static_cast<std::size_t>(omp_get_max_threads());
    std::vector<Volume> patches(threads, patch_volume());
    std::vector<std::unique_ptr<VolumeOwner>> owners;
    for (Volume& patch : patches) {
        if (!volume_allocate(patch)) throw std::bad_alloc();
        owners.push_back(std::make_unique<VolumeOwner>(patch));
    }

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
            // The fits may print, so they run here, in list order.
            for (std::int32_t i = 0; i < n; ++i)
                refine_peak(records[static_cast<std::size_t>(i)], (*peaks->items)[static_cast<std::size_t>(start + i)],
                            below, centre, above, sigma_below, sigma_centre, sigma_above);
#pragma omp parallel for schedule(dynamic, 4)
            for (std::int32_t i = 0; i < n; ++i) {
                Volume& patch = patches[static_cast<std::size_t>(omp_get_thread_num())];
                accepted[static_cast<std::size_t>(i)] =
                    describe_feature(records[static_cast<std::size_t>(i)], patch, level, gx, gy, gz) == 0;
            }
            for (std::int32_t i = 0; i < n; ++i) {
                if (!accepted[static_cast<std::size_t>(i)]) continue;
                Feature& record = records[static_cast<std::size_t>(i)];
                mark_kind(record, maximum);
                feature_list_append(list, record);
            }
        }
    }
    return 0;
}

void octave_keypoint_pass(const Volume* gaussians, const Volume* dogs, const float* sigma, Volume& gx,
                          Volume& gy, Volume& gz, PeakList& minima, PeakList& maxima, float octave_factor,
                          int diagnostics, Raster& slice_buffer, Raster& slice_view, FeatureList& list,
                          Acceleration acceleration)
{
    const std::uint32_t octave_start = feature_list_count(list);
    for (int t = 0; t < 3; ++t) {
        const Volume& below = dogs[t];
        const Volume& centre = dogs[t + 1];
        const Volume& above = dogs[t + 2];
        const Volume& level = gaussians[t + 1];
        // The levels are of one size, and so are the gradient volumes.
        if (acceleration.reference) {
            (void)find_dog_extrema(below, centre, above, minima, maxima);
            (void)volume_gradient(level, gx, gy, gz);
        } else {
            (void)find_dog_extrema_fast(below, centre, above, minima, maxima, acceleration.isa);
            (void)volume_gradient_fast(level, gx, gy, gz);
        }

        const Volume* gradients[3] = {&gx, &gy, &gz};
        for (int m = 0; m < 3; ++m) {
            const Volume& v = *gradients[m];
            raster_attach(slice_view, v.z, v.y, 4 * v.y, 32, slice_buffer.pixels);
            (void)volume_slice_yz(v, v.x / 2, 0, reinterpret_cast<float*>(slice_view.pixels));
            char name[32];
            std::snprintf(name, sizeof name, "edge%2.2d.pgm", m);
            if (diagnostics != 0) dump_slice(slice_view, name, 0);
        }

        const std::uint32_t batch_start = feature_list_count(list);
        if (acceleration.reference)
            (void)assemble_keypoints(minima, maxima, below, centre, above, sigma[t], sigma[t + 1], sigma[t + 2],
                                     level, gx, gy, gz, list);
        else
            (void)assemble_keypoints_fast(minima, maxima, below, centre, above, sigma[t], sigma[t + 1],
                                          sigma[t + 2], level, gx, gy, gz, list);
        const std::uint32_t batch_end = feature_list_count(list);
        for (std::uint32_t j = batch_start; j < batch_end; ++j) {
            Feature& f = feature_list_at(list, j);
            f.scale = f.scale * octave_factor;
            f.x = f.x * octave_factor;
            f.y = f.y * octave_factor;
            f.z = f.z * octave_factor;
        }
    }
    std::printf("%d...", static_cast<int>(feature_list_count(list) - octave_start));
}

}  // namespace quorvex
