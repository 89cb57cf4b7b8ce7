// The built quorvex program under a limit on its address space. A volume whose
// working set does not fit must end with "Error: out of memory", status -1 and
// no keypoint file; volumes whose window of planes fits run normally.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "driver/expected_output.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

using quorvex_test::ChildRun;
using quorvex_test::NO_KEYPOINTS;
using quorvex_test::read_file;
using quorvex_test::run_child;
using quorvex_test::ScratchDir;

constexpr rlim_t MIB = rlim_t{1} << 20;

struct Case {
    const char* name;
    int size;      // the volume has size^3 voxels
    rlim_t limit;  // address space of the program
    std::string out;
    int status;
};

TEST(MemoryLimit, AVolumeBeyondTheLimitEndsWithOutOfMemoryAndNoKeypointFile)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here";
#endif
#endif
    // The program itself starts in about 10 MiB of address space. It reads
    // its input plane by plane, and its working set is a window of planes at
    // every level (about 330 planes of the input's size in all), not whole
    // volumes: a 256^3 volume (64 MiB of samples, 256 kiB a plane) runs in
    // 200 MiB, and cannot have its working set in 40 MiB. The 64^3 volume
    // runs in the same 40 MiB. A constant zero volume has no strict extremum,
    // so no octave finds a keypoint.
    auto octaves_without_keypoints = [](int octaves) {
        std::string text;
        for (int o = 0; o < octaves; ++o)
            text += "Scale " + std::to_string(o) + ": blur...diff...peaks...0...subsample...done.\n";
        return text + "Scale " + std::to_string(octaves) + ": blur...";
    };
    const Case cases[] = {
        {"working set beyond the limit", 256, 40 * MIB, "Extracting features: v.txt\nError: out of memory\n", 255},
        {"large volume within the limit", 256, 200 * MIB, "Extracting features: v.txt\n" + octaves_without_keypoints(7), 0},
        {"small volume within the limit", 64, 40 * MIB, "Extracting features: v.txt\n" + octaves_without_keypoints(5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string size = std::to_string(c.size);
        const ChildRun made = run_child({QUORVEX_MAKE_VOLUME, "constant", size, size, size, "v", "--value", "0"});
        ASSERT_TRUE(made.finished && made.exited && made.status == 0) << "make_volume failed";

        // Every extra thread reserves its own stack and allocator arena, so
        // the address space a run needs grows with the number of cores; one
        // thread makes the limit mean the same on every machine.
        const ChildRun run = run_child({QUORVEX_BINARY, "v.txt", "out.key"}, {"OMP_NUM_THREADS=1"}, c.limit);
        ASSERT_TRUE(run.finished) << "still running after the timeout; killed";
        ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");  // every message goes to standard output
        if (c.status == 0)
            EXPECT_EQ(read_file("out.key"), NO_KEYPOINTS);
        else
            EXPECT_FALSE(std::filesystem::exists("out.key")) << "a keypoint file was written";
    }
}

}  // namespace
}  // namespace quorvex
