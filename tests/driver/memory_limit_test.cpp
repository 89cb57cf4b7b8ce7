// The built quorvex program under a limit on its address space. A volume whose
// working set does not fit must end with "Error: out of memory", status -1 and
// no keypoint file; a small volume runs normally under the same limit.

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
    // The program itself starts in about 10 MiB of address space. A 256^3
    // volume is 64 MiB of input; the pipeline then needs at least five more
    // volumes of that size (the scratch and the level buffers). Under 200 MiB
    // the input loads and the working set cannot be had; under 40 MiB already
    // the input's own storage cannot be had. Either allocation failure is
    // reported the same way. The 64^3 volume (1 MiB, a working set of a few
    // MiB) shows that the limit leaves the program room to run: a constant
    // zero volume has no strict extremum, so no octave finds a keypoint.
    const std::string no_keypoint_octaves =
        "Scale 0: blur...diff...peaks...0...subsample...done.\n"
        "Scale 1: blur...diff...peaks...0...subsample...done.\n"
        "Scale 2: blur...diff...peaks...0...subsample...done.\n"
        "Scale 3: blur...diff...peaks...0...subsample...done.\n"
        "Scale 4: blur...diff...peaks...0...subsample...done.\n"
        "Scale 5: blur...";
    const Case cases[] = {
        {"working set beyond the limit", 256, 200 * MIB,
         "Extracting features: v.txt\nError: out of memory\n", 255},
        {"input beyond the limit", 256, 40 * MIB, "Extracting features: v.txt\nError: out of memory\n", 255},
        {"small volume within the limit", 64, 200 * MIB, "Extracting features: v.txt\n" + no_keypoint_octaves, 0},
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
