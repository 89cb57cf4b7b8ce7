#include "output/keypoint_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <string>

#include "keypoints/feature.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;

const std::string HEADER_LINE = "Scale-space locations [x y z scale]:\n";

Feature located(float x, float y, float z, float scale)
{
    Feature f;
    std::memset(&f, 0, sizeof f);
    f.x = x;
    f.y = y;
    f.z = z;
    f.scale = scale;
    // Nothing but the position and scale reaches the file.
    f.flags = FEATURE_FLAG_MAXIMUM;
    f.frame[0] = 7.0f;
    f.eigenvalues[0] = 8.0f;
    f.patch[665] = 9.0f;
    return f;
}

// The list is released when the test ends.
struct OwnedList {
    ~OwnedList() { feature_list_release(list); }
    FeatureList list;
};

TEST(KeypointFile, AnEmptyListGivesTheTwoHeaderLines)
{
    ScratchDir scratch;
    OwnedList owned;
    ASSERT_EQ(write_keypoints(owned.list, "keys.txt"), 0);
    EXPECT_EQ(read_file("keys.txt"), "Features: 0\n" + HEADER_LINE);
}

TEST(KeypointFile, EachRecordIsOneLineOfFourFixedPointValues)
{
    struct Case {
        float x, y, z, scale;
        const char* line;
    };
    const Case cases[] = {
        // 1.6 in single precision is 1.60000002384..., still 1.600000.
        {12.5f, 3.0f, 0.25f, 1.6f, "12.500000\t3.000000\t0.250000\t1.600000\n"},
        {-12.5f, -3.0f, -0.25f, -1.6f, "-12.500000\t-3.000000\t-0.250000\t-1.600000\n"},
        {0.0f, 100000.125f, 0.0000009f, 1e-7f, "0.000000\t100000.125000\t0.000001\t0.000000\n"},
        // A negative value that rounds to zero keeps its sign.
        {-1e-7f, 2.0f, 3.0f, 4.0f, "-0.000000\t2.000000\t3.000000\t4.000000\n"},
        // Each value prints as its single-precision value rounded to six
        // places: 1.0000005f is 1.00000047..., which rounds down.
        {0.1f, 16777216.0f, 1.0f / 3.0f, 1.0000005f, "0.100000\t16777216.000000\t0.333333\t1.000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScratchDir scratch;
        OwnedList owned;
        feature_list_append(owned.list, located(c.x, c.y, c.z, c.scale));
        ASSERT_EQ(write_keypoints(owned.list, "keys.txt"), 0);
        EXPECT_EQ(read_file("keys.txt"), "Features: 1\n" + HEADER_LINE + c.line);
    }
}

TEST(KeypointFile, RecordsAppearInTheOrderTheyWereAppended)
{
    ScratchDir scratch;
    OwnedList owned;
    feature_list_append(owned.list, located(3.0f, 0.0f, 0.0f, 1.0f));
    feature_list_append(owned.list, located(1.0f, 0.0f, 0.0f, 2.0f));
    feature_list_append(owned.list, located(2.0f, 0.0f, 0.0f, 3.0f));
    ASSERT_EQ(write_keypoints(owned.list, "keys.txt"), 0);
    EXPECT_EQ(read_file("keys.txt"), "Features: 3\n" + HEADER_LINE +
                                         "3.000000\t0.000000\t0.000000\t1.000000\n"
                                         "1.000000\t0.000000\t0.000000\t2.000000\n"
                                         "2.000000\t0.000000\t0.000000\t3.000000\n");
}

TEST(KeypointFile, AnExistingFileIsReplaced)
{
    ScratchDir scratch;
    write_file("keys.txt", std::string(500, 'x'));
    OwnedList owned;
    ASSERT_EQ(write_keypoints(owned.list, "keys.txt"), 0);
    EXPECT_EQ(read_file("keys.txt"), "Features: 0\n" + HEADER_LINE);
}

TEST(KeypointFile, APathInAMissingDirectoryFailsAndCreatesNothing)
{
    ScratchDir scratch;
    OwnedList owned;
    feature_list_append(owned.list, located(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_EQ(write_keypoints(owned.list, "missing/keys.txt"), -1);
    EXPECT_FALSE(std::filesystem::exists("missing"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(KeypointFile, AFailedWriteOnAFullDeviceIsAFailure)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    OwnedList owned;
    feature_list_append(owned.list, located(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_EQ(write_keypoints(owned.list, "/dev/full"), -1);
}

// A file that runs out of room half way (here a file-size limit of 200
// bytes, in a child process) fails the write, and the partly written file
// is removed rather than left to be taken for a result.
TEST(KeypointFile, APartlyWrittenFileIsRemoved)
{
    ScratchDir dir;
    OwnedList owned;
    for (int i = 0; i < 40; ++i) feature_list_append(owned.list, located(static_cast<float>(i), 2.0f, 3.0f, 4.0f));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {200, 200};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        _exit(write_keypoints(owned.list, "keys.txt") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was not reported as failed";
    EXPECT_FALSE(std::filesystem::exists("keys.txt"));
}

}  // namespace
}  // namespace quorvex
