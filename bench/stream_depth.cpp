// stream_depth X Y Z [SEED]
//
// Runs the library's detect on a generated blob volume of X by Y by Z
// voxels that is never held whole: a plane source makes each slab as the
// run asks for it. Prints the keypoint count and the seconds of the run;
// its peak memory (GNU time's %M) is the engine's own working set.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvex/quorvex.h"
#include "synthetic_volume.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s X Y Z [SEED]\n", argv[0]);
        return 2;
    }
    quorvex_tools::SyntheticOptions options;
    options.x = std::atol(argv[1]);
    options.y = std::atol(argv[2]);
    options.z = std::atol(argv[3]);
    options.seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 7;
    // The blob density of the demo volume: one blob per 6554 voxels.
    options.count = options.x * options.y * options.z / 6554;
    if (options.x < 1 || options.y < 1 || options.z < 2) {
        std::fprintf(stderr, "sizes must be positive, z at least 2\n");
        return 2;
    }
    quorvex_tools::SyntheticVolume volume = quorvex_tools::synthetic_volume_start(options);
    const std::size_t plane = static_cast<std::size_t>(options.x) * static_cast<std::size_t>(options.y);
    auto source = quorvex::make_plane_source(options.x, options.y, options.z,
                                             [&volume, plane](std::int64_t, std::int64_t count, float* out) {
                                                 for (std::int64_t k = 0; k < count; ++k)
                                                     quorvex_tools::synthetic_volume_next_slice(
                                                         volume, out + static_cast<std::size_t>(k) * plane);
                                             });
    std::size_t keypoints = 0;
    const auto start = std::chrono::steady_clock::now();
    quorvex::detect(*source, quorvex::DetectOptions{}, [&keypoints](const quorvex::Keypoint&, const float*) { ++keypoints; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld x %ld x %ld: %zu keypoints in %.2f s\n", options.x, options.y, options.z, keypoints, seconds);
    return 0;
}
