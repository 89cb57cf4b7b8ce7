// The library's detect: a caller's volume through the octave engine, its
// records turned into keypoints.

#include <omp.h>

#include <cstring>
#include <stdexcept>

#include "quorvex/detect.h"
#include "scalespace/pyramid.h"

namespace quorvex {
namespace {

// The OpenMP thread count of the calling thread for one run, restored after
// it. The count is an internal control variable of the calling thread, so
// a run on another thread is not affected.
class ThreadsForRun {
public:
    explicit ThreadsForRun(int threads) : previous_(omp_get_max_threads())
    {
        if (threads > 0) omp_set_num_threads(threads);
    }
    ~ThreadsForRun() { omp_set_num_threads(previous_); }
    ThreadsForRun(const ThreadsForRun&) = delete;
    ThreadsForRun& operator=(const ThreadsForRun&) = delete;

private:
    int previous_;
};

void check_view(const VolumeView& volume)
{
    if (volume.x < 1 || volume.y < 1 || volume.z < 1)
        throw std::invalid_argument("a volume needs at least one sample on every axis");
    if (volume.z < 2) throw std::invalid_argument("a volume needs at least 2 slices (z >= 2)");
    constexpr std::int64_t axis_max = INT32_MAX;
    if (volume.x > axis_max || volume.y > axis_max || volume.z > axis_max)
        throw std::invalid_argument("a volume axis is longer than 2^31 - 1 samples");
    if (volume.data == nullptr) throw std::invalid_argument("the volume view has no samples");
}

Keypoint keypoint_of(const Feature& record, int octave)
{
    Keypoint k{};
    k.x = record.x;
    k.y = record.y;
    k.z = record.z;
    k.scale = record.scale;
    k.octave = octave;
    k.maximum = (record.flags & FEATURE_FLAG_MAXIMUM) != 0;
    std::memcpy(k.frame, record.frame, sizeof k.frame);
    std::memcpy(k.eigenvalues, record.eigenvalues, sizeof k.eigenvalues);
    return k;
}

}  // namespace

void detect(const VolumeView& volume, const DetectOptions& options, const KeypointSink& sink)
{
    check_view(volume);
    const ThreadsForRun threads(options.threads);
    EngineOptions engine;
    engine.acceleration = options.reference ? acceleration_reference() : acceleration_fast();
    engine.diagnostics_dir = options.diagnostics_dir;
    EngineOutput output;
    output.progress = options.progress;
    const bool patches = options.keep_patches;
    output.keypoint = [&sink, patches](const Feature& record, int octave) {
        if (sink) sink(keypoint_of(record, octave), patches ? record.patch : nullptr);
    };
    detect_features(volume_of(volume), engine, output);
}

Detection detect(const VolumeView& volume, const DetectOptions& options)
{
    Detection result;
    detect(volume, options, [&result](const Keypoint& keypoint, const float* patch) {
        result.keypoints.push_back(keypoint);
        if (patch != nullptr) result.patches.insert(result.patches.end(), patch, patch + PATCH_SIZE);
    });
    return result;
}

}  // namespace quorvex
