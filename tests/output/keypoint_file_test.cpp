#include "output/keypoint_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvex/errors.h"
#include "quorvex/keypoint.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;

const std::string HEADER_LINE = "Scale-space locations [x y z scale]:\n";

Keypoint located(float x, float y, float z, float scale)
{
    Keypoint k{};
    k.x = x;
    k.y = y;
    k.z = z;
    k.scale = scale;
    // Nothing but the position and scale reaches the file.
    k.octave = 2;
    k.maximum = true;
    k.frame[0] = 7.0f;
    k.eigenvalues[0] = 8.0f;
    return k;
}

// Whether writing list to path fails with a WriteError.
bool write_fails(const std::vector<Keypoint>& list, const char* path)
{
    try {
        write_keypoint_file(path, list);
    } catch (const WriteError&) {
        return true;
    }
    return false;
}

TEST(KeypointFile, AnEmptyListGivesTheTwoHeaderLines)
{
    ScratchDir scratch;
    std::vector<Keypoint> list;
    write_keypoint_file("keys.txt", list);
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
        std::vector<Keypoint> list;
        list.push_back(located(c.x, c.y, c.z, c.scale));
        write_keypoint_file("keys.txt", list);
        EXPECT_EQ(read_file("keys.txt"), "Features: 1\n" + HEADER_LINE + c.line);
    }
}

TEST(KeypointFile, RecordsAppearInTheOrderTheyWereAppended)
{
    ScratchDir scratch;
    std::vector<Keypoint> list;
    list.push_back(located(3.0f, 0.0f, 0.0f, 1.0f));
    list.push_back(located(1.0f, 0.0f, 0.0f, 2.0f));
    list.push_back(located(2.0f, 0.0f, 0.0f, 3.0f));
    write_keypoint_file("keys.txt", list);
    EXPECT_EQ(read_file("keys.txt"), "Features: 3\n" + HEADER_LINE +
                                         "3.000000\t0.000000\t0.000000\t1.000000\n"
                                         "1.000000\t0.000000\t0.000000\t2.000000\n"
                                         "2.000000\t0.000000\t0.000000\t3.000000\n");
}

TEST(KeypointFile, AnExistingFileIsReplaced)
{
    ScratchDir scratch;
    write_file("keys.txt", std::string(500, 'x'));
    std::vector<Keypoint> list;
    write_keypoint_file("keys.txt", list);
    EXPECT_EQ(read_file("keys.txt"), "Features: 0\n" + HEADER_LINE);
}

TEST(KeypointFile, APathInAMissingDirectoryFailsAndCreatesNothing)
{
    ScratchDir scratch;
    std::vector<Keypoint> list;
    list.push_back(located(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_TRUE(write_fails(list, "missing/keys.txt"));
    EXPECT_FALSE(std::filesystem::exists("missing"));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(KeypointFile, AFailedWriteOnAFullDeviceIsAFailure)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    std::vector<Keypoint> list;
    list.push_back(located(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_TRUE(write_fails(list, "/dev/full"));
}

// Writes list to path in a child process whose files may not grow beyond
// 200 bytes, and expects the write to be reported as failed.
void expect_write_fails_beyond_200_bytes(const std::vector<Keypoint>& list, const char* path)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {200, 200};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        _exit(write_fails(list, path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was not reported as failed";
}

// A file that runs out of room half way (here a file-size limit of 200
// bytes, in a child process) fails the write, and the partly written file
// is removed rather than left to be taken for a result.
TEST(KeypointFile, APartlyWrittenFileIsRemoved)
{
    ScratchDir dir;
    std::vector<Keypoint> list;
    for (int i = 0; i < 40; ++i) list.push_back(located(static_cast<float>(i), 2.0f, 3.0f, 4.0f));
    expect_write_fails_beyond_200_bytes(list, "keys.txt");
    EXPECT_FALSE(std::filesystem::exists("keys.txt"));
}

// The same failure over an earlier keypoint file leaves that file whole:
// the new one is written beside it and never renamed over it.
TEST(KeypointFile, AFailedWriteKeepsThePreviousFile)
{
    ScratchDir dir;
    const std::string previous = "Features: 1\n" + HEADER_LINE + "1.000000\t2.000000\t3.000000\t4.000000\n";
    write_file("keys.txt", previous);
    std::vector<Keypoint> list;
    for (int i = 0; i < 40; ++i) list.push_back(located(static_cast<float>(i), 2.0f, 3.0f, 4.0f));
    expect_write_fails_beyond_200_bytes(list, "keys.txt");
    EXPECT_EQ(read_file("keys.txt"), previous);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1)
        << "a temporary file was left";
}

// The library's writer and reader of the same file: what one writes, the
// other reads back, as the six-decimal values the file holds.
TEST(KeypointFileLibrary, WhatIsWrittenReadsBack)
{
    ScratchDir scratch;
    std::vector<Keypoint> written(3);
    const float values[3][4] = {{12.5f, 3.0f, 0.25f, 1.6f}, {-1e-7f, 100000.125f, 7.0f, 0.0f}, {0.1f, 2.0f, 3.0f, 4.5f}};
    for (std::size_t i = 0; i < written.size(); ++i) {
        written[i].x = values[i][0];
        written[i].y = values[i][1];
        written[i].z = values[i][2];
        written[i].scale = values[i][3];
        written[i].octave = 2;
        written[i].maximum = true;
        written[i].frame[0] = 9.0f;
    }
    write_keypoint_file("keys.txt", written);
    EXPECT_EQ(read_file("keys.txt"), "Features: 3\n" + HEADER_LINE +
                                         "12.500000\t3.000000\t0.250000\t1.600000\n"
                                         "-0.000000\t100000.125000\t7.000000\t0.000000\n"
                                         "0.100000\t2.000000\t3.000000\t4.500000\n");

    const std::vector<Keypoint> read = read_keypoint_file("keys.txt");
    ASSERT_EQ(read.size(), 3u);
    // Each value comes back as the float nearest to its six decimals: the
    // tiny negative x as -0, the rest as written. What the file does not
    // hold is the reader's default.
    const float x_read[3] = {12.5f, -0.0f, 0.1f};
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].x, x_read[i]);
        EXPECT_EQ(std::signbit(read[i].x), i == 1);
        EXPECT_EQ(read[i].y, values[i][1]);
        EXPECT_EQ(read[i].scale, values[i][3]);
        EXPECT_EQ(read[i].octave, -1);
        EXPECT_FALSE(read[i].maximum);
        EXPECT_EQ(read[i].frame[0], 0.0f);
    }
    write_keypoint_file("again.txt", read);
    EXPECT_EQ(read_file("again.txt"), read_file("keys.txt"));
}

TEST(KeypointFileLibrary, AFileThatIsNotAKeypointFileIsALoadError)
{
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string header = "Features: 1\n" + HEADER_LINE;
    const Case cases[] = {
        {"empty", ""},
        {"no count", "Features:\n" + HEADER_LINE},
        {"negative count", "Features: -1\n" + HEADER_LINE},
        {"count beyond int", "Features: 2147483648\n" + HEADER_LINE},
        {"other header", "Features: 0\nScale-space locations:\n"},
        {"too few lines", header},
        {"too many lines", header + "1\t2\t3\t4\n5\t6\t7\t8\n"},
        {"three values", header + "1\t2\t3\n"},
        {"five values", header + "1\t2\t3\t4\t5\n"},
        {"not a number", header + "1\tx\t3\t4\n"},
        {"infinite", header + "inf\t2\t3\t4\n"},
        {"beyond float", header + "1e39\t2\t3\t4\n"},
        {"negative scale", header + "1\t2\t3\t-4\n"},
        {"NUL byte", header + std::string("1\t2\0\t3\t4\n", 9)},
        {"overlong line", header + std::string(2000, '1') + "\t2\t3\t4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        write_file("keys.txt", c.text);
        try {
            (void)read_keypoint_file("keys.txt");
            ADD_FAILURE() << "read without an error";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.path(), "keys.txt");
            EXPECT_FALSE(e.reason().empty());
        }
    }
    // Line ends of either kind and blanks between the values are fine.
    ScratchDir scratch;
    write_file("keys.txt", "Features: 2\r\n" + HEADER_LINE + "1 2  3\t4\r\n 5\t6\t7\t8 \n");
    EXPECT_EQ(read_keypoint_file("keys.txt").size(), 2u);
    EXPECT_THROW((void)read_keypoint_file("missing.txt"), LoadError);
}

TEST(KeypointFileLibrary, AFileThatCannotBeWrittenIsAWriteError)
{
    ScratchDir scratch;
    const std::vector<Keypoint> one(1);
    EXPECT_THROW(write_keypoint_file("missing/keys.txt", one), WriteError);
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_THROW(write_keypoint_file("/dev/full", one), WriteError);
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

}  // namespace
}  // namespace quorvex
