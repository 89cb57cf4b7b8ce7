// The library's detect: a caller's volume through the octave loop, its
// records turned into keypoints.

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "quorvex/detect.h"
#include "base/heap.h"
#include "scalespace/octave_loop.h"

namespace quorvex {
namespace {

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

// The octave loop's records as keypoints for the sink.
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

// The planes of a run go back to the heap as it ends, and most of them stay
// with the process there (glibc maps large blocks apart only until one of
// that size has been freed): the free pages are handed back to the system
// after every run, finished or not, so that a process running volume after
// volume holds no more than one run needs while it runs.
class HeapReturnedAfterRun {
public:
    HeapReturnedAfterRun() = default;
    ~HeapReturnedAfterRun() { return_free_heap(); }
    HeapReturnedAfterRun(const HeapReturnedAfterRun&) = delete;
    HeapReturnedAfterRun& operator=(const HeapReturnedAfterRun&) = delete;
};

void run(PlaneSource& source, const DetectOptions& options, const KeypointSink& sink)
{
    const HeapReturnedAfterRun heap;
    EngineOptions engine;
    engine.acceleration = options.reference ? acceleration_reference() : acceleration_fast();
    engine.threads = options.threads;
    engine.diagnostics_dir = options.diagnostics_dir;
    engine.keep_patches = options.keep_patches;
    engine.memory_budget = options.memory_budget;
    detect_features(source, engine, output_for(options, sink));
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
    run(*source, options, sink);
}

void detect(PlaneSource& source, const DetectOptions& options, const KeypointSink& sink)
{
    check_size(source.x(), source.y(), source.z());
    if (!addressable(source.x(), source.y()))
        throw std::invalid_argument("a plane has more samples than memory can address");
    run(source, options, sink);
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
