// The library's load: every input the program reads, as one float channel,
// the affine where the file has one, and the reason when it cannot.

#include "quorvex/load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#if defined(QUORVEX_WITH_NIFTI)
#include "support/nifti_writer.h"
#endif

namespace quorvex {
namespace {

using quorvex_test::ScratchDir;
using quorvex_test::write_file;
using quorvex_test::float_bytes;

// Copies volume_size() floats starting at data(), so the checks below can compare the loaded
// channel with a plain vector.
std::vector<float> samples_of(const VolumeBuffer& buffer)
{
    return std::vector<float>(buffer.data(), buffer.data() + buffer.volume_size());
}

TEST(Load, ADescriptionGivesItsFirstChannelWithoutAnAffine)
{
    ScratchDir scratch;
    // Two features and two time points: voxel values 10*t + feature + 100*i.
    std::vector<float> values;
    // Feature is the innermost loop and time the outermost, so feature 0 of voxel i at t = 0 is
    // float 2*i and holds 100*i; the expected 0, 100, ..., 700 shows that feature 1 and the second
    // time point are both skipped.
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 2 * 2 * 2; ++i)
            for (int f = 0; f < 2; ++f) values.push_back(static_cast<float>(10 * t + f + 100 * i));
    write_file("vol.bin", float_bytes(values));
    write_file("vol.txt", "Features: 2\nx: 2\ny: 2\nz: 2\nt: 2\ndata: vol.bin\n");

    // The stem and the full description name must reach the same file and give the same eight
    // samples.
    for (const char* path : {"vol.txt", "vol"}) {
        SCOPED_TRACE(path);
        const LoadedVolume loaded = load_volume(path);
        EXPECT_EQ(loaded.volume.x(), 2);
        EXPECT_EQ(loaded.volume.y(), 2);
        EXPECT_EQ(loaded.volume.z(), 2);
        EXPECT_EQ(samples_of(loaded.volume), (std::vector<float>{0, 100, 200, 300, 400, 500, 600, 700}));
        EXPECT_FALSE(loaded.has_affine);
    }
}

TEST(Load, APnmImageIsASingleSlice)
{
    ScratchDir scratch;
    // Width 3, height 2, maxval 255, then six binary samples; they come back as the floats 1 to 6,
    // unscaled, in a single plane.
    write_file("img.pgm", std::string("P5\n3 2\n255\n") + std::string("\x01\x02\x03\x04\x05\x06", 6));
    const LoadedVolume loaded = load_volume("img.pgm");
    EXPECT_EQ(loaded.volume.z(), 1);
    EXPECT_EQ(samples_of(loaded.volume), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(loaded.has_affine);
}

#if defined(QUORVEX_WITH_NIFTI)
TEST(Load, ANiftiImageBringsItsAffine)
{
    ScratchDir scratch;
    const std::vector<double> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Twelve 16-bit samples on a 3 x 2 x 2 grid; the expected values below scale each one as v*0.5
    // + 1.0, so 12 must load as 7.
    quorvex_test::write_nifti("scan.nii.gz", quorvex_test::NiftiImage{DT_INT16, 1, {3, 2, 2}, 0.5, 1.0},
                              quorvex_test::encode_samples(DT_INT16, samples));
    // Setting sform_code to 1 and the three srow rows gives the header an affine; the load must
    // return those rows exactly, with 0 0 0 1 added as the fourth row.
    quorvex_test::edit_nifti_header_file<nifti_1_header>("scan.nii.gz", [](nifti_1_header& h) {
        h.sform_code = 1;
        const float rows[3][4] = {{2, 0, 0, -10}, {0, 3, 0, -20}, {0, 0, 4, -30}};
        std::memcpy(h.srow_x, rows[0], sizeof rows[0]);
        std::memcpy(h.srow_y, rows[1], sizeof rows[1]);
        std::memcpy(h.srow_z, rows[2], sizeof rows[2]);
    });
    const LoadedVolume loaded = load_volume("scan.nii.gz");
    std::vector<float> scaled;
    for (double v : samples) scaled.push_back(static_cast<float>(v * 0.5 + 1.0));
    EXPECT_EQ(samples_of(loaded.volume), scaled);
    ASSERT_TRUE(loaded.has_affine);
    const double expected[4][4] = {{2, 0, 0, -10}, {0, 3, 0, -20}, {0, 0, 4, -30}, {0, 0, 0, 1}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(loaded.affine[r][c], expected[r][c]) << r << ", " << c;
}
#endif

// Nothing loaded: a LoadError with the path and a reason that says what was
// wrong, as specific as the readers could tell.
TEST(Load, WhatCannotBeLoadedSaysWhy)
{
    ScratchDir scratch;
    std::filesystem::create_directory("folder");
    write_file("short.txt", "Features: 1\nx: 2\ny: 2\nz: 2\ndata: short.bin\n");
    // Three floats against the 2 x 2 x 2 x 1 = 8 the description asks for, so the reason must name
    // both the data file and that count.
    write_file("short.bin", float_bytes({1, 2, 3}));
    // An x of 0 is read from the description and then refused as a size that is not positive.
    write_file("zero.txt", "Features: 1\nx: 0\ny: 2\nz: 2\n");
    // P4 is a raw bitmap, a format the PNM reader refuses, so the reason mentions the PNM image.
    write_file("p4.pbm", "P4\n1 1\n\x80");
    write_file("notes.txt", "just some words\n");
    struct Case {
        const char* path;
        const char* reason_contains;
    };
    const Case cases[] = {
        {"absent", "No such file"},
        {"folder", "directory"},
        {"short.txt", "short.bin is missing or holds fewer than 8 floats"},
        {"zero.txt", "size that is not positive"},
        {"p4.pbm", "PNM image"},
        {"notes.txt", "not a volume description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            (void)load_volume(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_NE(e.reason().find(c.reason_contains), std::string::npos) << e.reason();
            // The message joins the path and the reason with ": ", so every failure names the
            // input it came from.
            EXPECT_EQ(std::string(e.what()), std::string(c.path) + ": " + e.reason());
        }
    }
}

// The caller's limit, counting every channel, refuses before any storage is
// taken; without a limit the same volume loads.
TEST(Load, TheElementLimitIsTheCallers)
{
    ScratchDir scratch;
    // 2 features x 4 x 4 x 4 voxels = 128 floats; with no data line, loading the stem "vol" reads
    // the default vol.bin.
    write_file("vol.bin", float_bytes(std::vector<float>(2 * 4 * 4 * 4, 1.0f)));
    write_file("vol.txt", "Features: 2\nx: 4\ny: 4\nz: 4\n");
    LoadOptions options;
    // A limit of 128 refuses the 128 elements and 129 admits them, so the count must stay below
    // the limit; the refusal is a bad_alloc, not a LoadError.
    options.element_limit = 128;
    EXPECT_THROW((void)load_volume("vol", options), std::bad_alloc);
    options.element_limit = 129;
    // Only the first channel is kept, so 64 of the 128 elements end up in the volume.
    EXPECT_EQ(load_volume("vol", options).volume.volume_size(), 64u);
    EXPECT_EQ(load_volume("vol").volume.volume_size(), 64u);
}

}  // namespace
}  // namespace quorvex
