#include "driver/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/expected_output.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

using quorvex_test::NO_KEYPOINTS;
using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::USAGE;
using quorvex_test::write_file;
using quorvex_test::write_floats;

// What a run on the 4 x 4 x 2 "in.txt" prints: the input has no interior
// slice, so no octave runs and only the opening progress message appears.
const std::string RAN_ON_IN_TXT = "Extracting features: in.txt\nScale 0: blur...";

struct Outcome {
    int status;
    std::string output;
};

// Runs the program with the given arguments after the program name and
// returns its status and everything it printed.
Outcome run_program(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"Quorvex.exe"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    testing::internal::CaptureStdout();
    const int status = quorvex_main(static_cast<int>(all.size()), argv.data());
    std::fflush(stdout);
    return {status, testing::internal::GetCapturedStdout()};
}

// A description "<stem>.txt" and its data "<stem>.bin", every voxel 1.
void write_volume(const std::string& stem, int x, int y, int z)
{
    write_file(stem + ".txt", "Features: 1\nx: " + std::to_string(x) + "\ny: " + std::to_string(y) +
                                  "\nz: " + std::to_string(z) + "\ndata: " + stem + ".bin\n");
    write_floats(stem + ".bin", std::vector<float>(static_cast<std::size_t>(x * y * z), 1.0f));
}

std::string join(const std::vector<std::string>& arguments)
{
    std::string s;
    for (const std::string& a : arguments) s += "'" + a + "' ";
    return s;
}

TEST(Driver, FewerThanTwoPathsPrintTheUsageText)
{
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"in.txt"}}) {
        SCOPED_TRACE(join(arguments));
        ScratchDir scratch;
        write_volume("in", 4, 4, 2);
        const Outcome result = run_program(arguments);
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.output, USAGE);
        EXPECT_FALSE(std::filesystem::exists("image.pgm"));
    }
}

TEST(Driver, OptionsBeforeTheInputAreRecognisedAndIgnored)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {{"in.txt", "out.txt"}, 0, RAN_ON_IN_TXT},
        {{"in.txt", "out.txt", "extra", "-h"}, 0, RAN_ON_IN_TXT},
        {{"-d", "q", "in.txt", "out.txt"}, 0, "Error: unknown detector type: q, using DOG\n" + RAN_ON_IN_TXT},
        {{"-D", "Zed", "in.txt", "out.txt"}, 0, "Error: unknown detector type: Zed, using DOG\n" + RAN_ON_IN_TXT},
        // The type is taken whatever it looks like, a dash or nothing at all.
        {{"-d", "-x", "in.txt", "out.txt"}, 0, "Error: unknown detector type: -x, using DOG\n" + RAN_ON_IN_TXT},
        {{"-d", "", "in.txt", "out.txt"}, 0, "Error: unknown detector type: , using DOG\n" + RAN_ON_IN_TXT},
        {{"-d", "hessian", "-D", "log", "-d", "Mser", "in.txt", "out.txt"}, 0, RAN_ON_IN_TXT},
        {{"-o", "-a", "-G", "in.txt", "out.txt"}, 0, RAN_ON_IN_TXT},
        {{"-O", "-A", "-g", "-2", "in.txt", "out.txt"}, 0, RAN_ON_IN_TXT},
        // Only the second character of an option counts.
        {{"-Dm", "E", "in.txt", "out.txt"}, 0, RAN_ON_IN_TXT},
        {{"-2abc", "-gx", "in.txt", "out.txt"}, 0, RAN_ON_IN_TXT},
        // 'h' is a detector letter, not an option.
        {{"-h", "in.txt", "out.txt"}, -1, "Error: unknown command line argument: -h\n"},
        {{"-", "in.txt", "out.txt"}, -1, "Error: unknown command line argument: -\n"},
        {{"-in.txt", "out.txt", "x"}, -1, "Error: unknown command line argument: -in.txt\n"},
        {{"-d", "q", "-h", "in.txt", "out.txt"}, -1,
         "Error: unknown detector type: q, using DOG\nError: unknown command line argument: -h\n"},
        // Options that leave no input path or no output path.
        {{"-2", "-A"}, -1, USAGE},
        {{"-2", "-d"}, -1, USAGE},
        {{"-d", "E", "in.txt"}, -1, USAGE},
        {{"-G", "in.txt"}, -1, USAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(join(c.arguments));
        ScratchDir scratch;
        write_volume("in", 4, 4, 2);
        const Outcome result = run_program(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        if (c.status == 0) {
            EXPECT_EQ(read_file("out.txt"), NO_KEYPOINTS);
        } else {
            EXPECT_FALSE(std::filesystem::exists("out.txt"));
            EXPECT_FALSE(std::filesystem::exists("image.pgm"));
        }
    }
}

TEST(Driver, AnInputThatCannotBeLoadedIsReported)
{
    ScratchDir scratch;
    write_file("broken.txt", "x: 4\ny: 4\nz: 4\n");  // no Features line, and not an image either
    for (const std::string input : {"missing.txt", "broken.txt"}) {
        SCOPED_TRACE(input);
        const Outcome result = run_program({input, "out.txt"});
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.output, "Extracting features: " + input + "\nError: could not open input file: " + input + "\n");
        EXPECT_FALSE(std::filesystem::exists("out.txt"));
    }
}

TEST(Driver, ASingleSliceInputIsRefusedSilently)
{
    ScratchDir scratch;
    write_volume("flat", 4, 4, 1);
    write_file("raster.pgm", std::string("P5\n2 2\n255\n\x01\x02\x03\x04", 15));
    for (const std::string input : {"flat.txt", "flat", "raster.pgm"}) {
        SCOPED_TRACE(input);
        const Outcome result = run_program({input, "out.txt"});
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.output, "Extracting features: " + input + "\n");
        EXPECT_FALSE(std::filesystem::exists("out.txt"));
        // The pipeline never started, so not even the input slice was dumped.
        EXPECT_FALSE(std::filesystem::exists("image.pgm"));
    }
}

TEST(Driver, AnInputWithOneOctaveRunsThePipelineAndWritesTheKeypointFile)
{
    ScratchDir scratch;
    // A 4 x 4 x 4 volume: one octave, after which the base level is 2 voxels
    // wide. No keypoint fits in it: a patch reaches 2 + 2*scale voxels to
    // each side, scale is at least the base sigma 1.6, and a 4-voxel level
    // has room for a radius of 1 at most.
    write_volume("in", 4, 4, 4);
    const Outcome result = run_program({"in.txt", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output,
              "Extracting features: in.txt\n"
              "Scale 0: blur...diff...peaks...0...subsample...done.\n"
              "Scale 1: blur...");
    EXPECT_EQ(read_file("out.txt"), NO_KEYPOINTS);
    for (const char* image : {"image.pgm", "blur00.pgm", "blur05.pgm", "dog00.pgm", "dog04.pgm", "edge00.pgm",
                              "edge02.pgm"})
        EXPECT_TRUE(std::filesystem::exists(image)) << image;
}

TEST(Driver, AnOutputFileThatCannotBeWrittenFailsTheRun)
{
    ScratchDir scratch;
    write_volume("in", 4, 4, 2);
    const Outcome result = run_program({"in.txt", "missing/out.txt"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, RAN_ON_IN_TXT + "Error: could not write output file: missing/out.txt\n");
    EXPECT_FALSE(std::filesystem::exists("missing"));
}

TEST(Driver, AVolumeTooLargeToAllocateEndsWithOutOfMemory)
{
    ScratchDir scratch;
    // 2^30 elements: refused before any storage is requested or data read.
    write_file("big.txt", "Features: 1\nx: 1024\ny: 1024\nz: 1024\ndata: big.bin\n");
    const Outcome result = run_program({"big.txt", "out.txt"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, "Extracting features: big.txt\nError: out of memory\n");
    EXPECT_FALSE(std::filesystem::exists("out.txt"));
}

}  // namespace
}  // namespace quorvex
