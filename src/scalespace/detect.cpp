// The library's detect: a caller's volume through the octave engine, its
// records turned into keypoints.

#include <omp.h>

#include <cstdint>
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

void check_size(std::int64_t x, std::int64_t y, std::int64_t z)
{
    if (x < 1 || y < 1 || z < 1) throw std::invalid_argument("a volume needs at least one sample on every axis");
    if (z < 2) throw std::invalid_argument("a volume needs at least 2 slices (z >= 2)");
    constexpr std::int64_t axis_max = INT32_MAX;
    if (x > axis_max || y > axis_max || z > axis_max)
        throw std::invalid_argument("a volume axis is longer than 2^31 - 1 samples");
}

// Whether count samples of a float can be addressed.
bool addressable(std::int64_t a, std::int64_t b, std::int64_t c = 1)
{
    constexpr std::int64_t most = PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(float));
    return a <= most / b && a * b <= most / c;
}

void check_view(const VolumeView& volume)
{
    check_size(volume.x, volume.y, volume.z);
    if (!addressable(volume.x, volume.y, volume.z))
        throw std::invalid_argument("a volume has more samples than memory can address");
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

// The engine's records as keypoints for the sink.
EngineOutput output_for(const DetectOptions& options, const KeypointSink& sink)
{
    EngineOutput output;
    output.progress = options.progress;
    const bool patches = options.keep_patches;
    output.keypoint = [&sink, patches](const Feature& record, int octave) {
        if (sink) sink(keypoint_of(record, octave), patches ? record.patch : nullptr);
    };
    return output;
}

// The reference passes on the whole volume; the streamed passes otherwise.
void run(PlaneSource& source, const VolumeView* whole, const DetectOptions& options, const KeypointSink& sink)
{
    const ThreadsForRun threads(options.threads);
    EngineOptions engine;
    engine.acceleration = options.reference ? acceleration_reference() : acceleration_fast();
    engine.diagnostics_dir = options.diagnostics_dir;
    engine.keep_patches = options.keep_patches;
    engine.memory_budget = options.memory_budget;
    const EngineOutput output = output_for(options, sink);
    if (!options.reference) {
        detect_features(source, engine, output);
    } else if (whole != nullptr) {
        detect_features(volume_of(*whole), engine, output);
    } else {
        VolumeBuffer volume(source.x(), source.y(), source.z());
        source.read(0, source.z(), volume.data());
        detect_features(volume_view(volume), engine, output);
    }
}

Detection collect(const std::function<void(const KeypointSink&)>& run_with)
{
    Detection result;
    run_with([&result](const Keypoint& keypoint, const float* patch) {
        result.keypoints.push_back(keypoint);
        if (patch != nullptr) result.patches.insert(result.patches.end(), patch, patch + PATCH_SIZE);
    });
    return result;
}

}  // namespace

void detect(const VolumeView& volume, const DetectOptions& options, const KeypointSink& sink)
{
    check_view(volume);
    const std::unique_ptr<PlaneSource> source = make_plane_source(volume);
    run(*source, &volume, options, sink);
}

void detect(PlaneSource& source, const DetectOptions& options, const KeypointSink& sink)
{
    check_size(source.x(), source.y(), source.z());
    if (!addressable(source.x(), source.y()))
        throw std::invalid_argument("a plane has more samples than memory can address");
    run(source, nullptr, options, sink);
}

Detection detect(PlaneSource& source, const DetectOptions& options)
{
    return collect([&](const KeypointSink& sink) { detect(source, options, sink); });
}

Detection detect(const VolumeView& volume, const DetectOptions& options)
{
    return collect([&](const KeypointSink& sink) { detect(volume, options, sink); });
}

}  // namespace quorvex
