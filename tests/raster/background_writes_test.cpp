// Diagnostic images written by their own thread: every image given is on
// disk, as dump_slice writes it, once the writer is gone; an image written
// twice to one path ends as the later; one that cannot be written is
// skipped; one whose storage cannot be had is reported when it is given.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "raster/background_writes.h"
#include "raster/slice.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What dump_slice writes for the plane.
std::string dumped(std::vector<float> plane, int rows, int columns)
{
    Raster view;
    raster_init(view);
    raster_attach(view, rows, columns, 4 * columns, 32, plane.data());
    dump_slice(view, "reference.pgm", 0);
    return contents("reference.pgm");
}

TEST(BackgroundWrites, EveryImageIsWrittenAsDumpSliceWritesIt)
{
    quorvex_test::ScratchDir dir;
    const int rows = 40, columns = 30;
    std::vector<std::string> expected;
    std::vector<std::string> reported;
    {
        BackgroundWrites writes;
        std::vector<float> plane(static_cast<std::size_t>(rows * columns));
        for (std::size_t k = 0; k < 20; ++k) {
            // The plane is filled anew at once: the writer keeps its own copy.
            for (std::size_t i = 0; i < plane.size(); ++i)
                plane[i] = static_cast<float>((i * (k + 3)) % 97) - static_cast<float>(k);
            expected.push_back(dumped(plane, rows, columns));
            writes.write(plane.data(), rows, columns, "image" + std::to_string(k % 10) + ".pgm",
                         [&reported](const std::string& text) { reported.push_back(text); });
        }
        writes.write(plane.data(), rows, columns, "no_such_dir/dog00.pgm",
                     [&reported](const std::string& text) { reported.push_back(text); });
    }
    EXPECT_TRUE(reported.empty());
    // Images 10 .. 19 went to the paths of 0 .. 9 after them.
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_EQ(contents("image" + std::to_string(k) + ".pgm"), expected[10 + k]) << k;
    EXPECT_FALSE(std::filesystem::exists("no_such_dir"));
}

TEST(BackgroundWrites, AnImageWithoutStorageIsReportedWhenGiven)
{
    quorvex_test::ScratchDir dir;
    std::vector<float> plane(4, 1.0f);
    std::string reported;
    BackgroundWrites writes;
    // 65536 x 65536 bytes is more than a raster may have.
    writes.write(plane.data(), 65536, 65536, "blur00.pgm", [&reported](const std::string& text) { reported += text; });
    EXPECT_EQ(reported, "Error: output_float() cannot allocate image.\n");
    EXPECT_FALSE(std::filesystem::exists("blur00.pgm"));
}

}  // namespace
}  // namespace quorvex
