// stream_depth X Y Z [SEED] [--budget BYTES]
// stream_depth --file PATH [--budget BYTES] [--keys OUT]
//
// With --file: detect on any input the program reads, opened by open_volume
// and read plane by plane, as a program of one's own would run it; with
// --budget, under that memory budget instead of the default (a large one
// keeps planes whole); with --keys, the keypoints are kept and written to
// OUT as the program writes its keypoint file.
//
// --budget BYTES sets DetectOptions::memory_budget.
//
// Runs the library's detect on a generated blob volume of X by Y by Z
// voxels that is never held whole: a plane source makes each slab as the
// run asks for it, from bands of 512 planes, each a blob volume of its own
// seed, so that the generator's own memory does not grow with the depth.
// Prints the keypoint count and the seconds of the run; its peak memory
// (GNU time's %M) is the engine's working set.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorvex/quorvex.h"
#include "synthetic_volume.h"

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--file") {
        quorvex::DetectOptions detect;
        std::string keys;
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            if (flag == "--budget")
                detect.memory_budget = std::strtoull(argv[i + 1], nullptr, 10);
            else if (flag == "--keys")
                keys = argv[i + 1];
            else
                return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
        }
        if (argc % 2 == 0) return std::fprintf(stderr, "%s needs a value\n", argv[argc - 1]), 2;
        const quorvex::OpenedVolume input = quorvex::open_volume(argv[2]);
        std::size_t keypoints = 0;
        std::vector<quorvex::Keypoint> kept;
        const auto start = std::chrono::steady_clock::now();
        quorvex::detect(*input.source, detect, [&](const quorvex::Keypoint& k, const float*) {
            ++keypoints;
            if (!keys.empty()) kept.push_back(k);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %zu keypoints in %.2f s\n", argv[2], keypoints, seconds);
        if (!keys.empty()) quorvex::write_keypoint_file(keys, kept);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s X Y Z [SEED] [--budget BYTES] | --file PATH [--budget BYTES] [--keys OUT]\n",
                     argv[0]);
        return 2;
    }
    quorvex::DetectOptions detect;
    int end = argc;
    if (argc >= 6 && std::string(argv[argc - 2]) == "--budget") {
        detect.memory_budget = std::strtoull(argv[argc - 1], nullptr, 10);
        end = argc - 2;
    }
    quorvex_tools::SyntheticOptions options;
    options.x = std::atol(argv[1]);
    options.y = std::atol(argv[2]);
    options.z = std::atol(argv[3]);
    options.seed = end > 4 ? std::strtoull(argv[4], nullptr, 10) : 7;
    if (options.x < 1 || options.y < 1 || options.z < 2) {
        std::fprintf(stderr, "sizes must be positive, z at least 2\n");
        return 2;
    }
    constexpr long BAND = 512;
    const long depth = options.z;
    quorvex_tools::SyntheticOptions band = options;
    band.z = std::min(BAND, depth);
    band.count = options.x * options.y * band.z / 6554;
    quorvex_tools::SyntheticVolume volume = quorvex_tools::synthetic_volume_start(band);
    long made = 0;
    const std::size_t plane = static_cast<std::size_t>(options.x) * static_cast<std::size_t>(options.y);
    auto source = quorvex::make_plane_source(options.x, options.y, depth, [&](std::int64_t first, std::int64_t count, float* out) {
        if (first == 0 && made > 0) {  // a second pass starts again
            made = 0;
            band.seed = options.seed;
            band.z = std::min(BAND, depth);
            band.count = options.x * options.y * band.z / 6554;
            volume = quorvex_tools::synthetic_volume_start(band);
        }
        for (std::int64_t k = 0; k < count; ++k, ++made) {
            if (made > 0 && made % BAND == 0) {
                band.seed = options.seed + static_cast<std::uint64_t>(made / BAND);
                band.z = std::min(BAND, depth - made);
                band.count = options.x * options.y * band.z / 6554;
                volume = quorvex_tools::synthetic_volume_start(band);
            }
            quorvex_tools::synthetic_volume_next_slice(volume, out + static_cast<std::size_t>(k) * plane);
        }
    });
    std::size_t keypoints = 0;
    const auto start = std::chrono::steady_clock::now();
    quorvex::detect(*source, detect, [&keypoints](const quorvex::Keypoint&, const float*) { ++keypoints; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld x %ld x %ld: %zu keypoints in %.2f s\n", options.x, options.y, options.z, keypoints, seconds);
    return 0;
}
