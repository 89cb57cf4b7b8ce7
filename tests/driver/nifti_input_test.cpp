// The whole program on NIfTI input: a volume saved as NIfTI, in several data
// types and containers, gives the same console output, keypoint file and
// diagnostic images as the same floats given through a description file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/nifti_writer.h"
#include "support/scratch_dir.h"

namespace {

using quorvex_test::ChildRun;
using quorvex_test::encode_samples;
using quorvex_test::NiftiImage;
using quorvex_test::read_file;
using quorvex_test::run_child;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;
using quorvex_test::write_floats;
using quorvex_test::write_nifti;
using quorvex_test::write_nifti_file;

constexpr int SIZE = 40;
const char* const IMAGES[] = {"image.pgm", "blur00.pgm", "blur05.pgm", "dog00.pgm", "dog04.pgm", "edge02.pgm"};

struct Outputs {
    ChildRun child;
    std::string keypoints;
    std::vector<std::string> images;
};

// Runs the program in its own folder `name` on input (a path relative to the
// scratch folder, given to the program as an absolute one) and collects what
// it wrote.
Outputs run_in(const std::string& name, const std::string& input)
{
    std::filesystem::create_directory(name);
    Outputs run;
    run.child = run_child({QUORVEX_BINARY, std::filesystem::absolute(input).string(), "out.key"}, {}, std::nullopt, quorvex_test::CHILD_TIMEOUT,
                          name);
    run.keypoints = read_file(name + "/out.key");
    for (const char* image : IMAGES) run.images.push_back(read_file(name + "/" + image));
    return run;
}

// Everything after the first line, which names the input.
std::string after_first_line(const std::string& text)
{
    const std::size_t cut = text.find('\n');
    return cut == std::string::npos ? std::string() : text.substr(cut + 1);
}

struct Saved {
    const char* name;
    const char* file;
    int datatype;
    int version;
    double slope;
    double intercept;
    bool swapped;
    bool quantised;  // samples are round(100 * v) as integers
};

TEST(NiftiInput, SameKeypointsAsTheSameFloatsThroughADescription)
{
    ScratchDir scratch;
    const std::string size = std::to_string(SIZE);
    const ChildRun made = run_child({QUORVEX_MAKE_VOLUME, "blobs", size, size, size, "blobs", "--seed", "3", "--count",
                                     "30"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string bytes = read_file("blobs.bin");
    std::vector<float> floats(bytes.size() / sizeof(float));
    ASSERT_EQ(floats.size(), std::size_t{SIZE} * SIZE * SIZE);
    std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));

    // The same volume in integers, for the integer types.
    std::vector<double> exact(floats.begin(), floats.end());
    std::vector<double> quantised(floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) quantised[i] = std::round(100.0 * static_cast<double>(floats[i]));

    const Saved cases[] = {
        {"float32_gz", "v.nii.gz", DT_FLOAT32, 1, 0.0, 0.0, false, false},
        {"float64_nifti2", "v.nii", DT_FLOAT64, 2, 0.0, 0.0, false, false},
        {"int16_scaled", "v.nii", DT_INT16, 1, 0.5, 0.0, false, true},
        {"int16_swapped_scaled", "v.nii", DT_INT16, 1, 0.5, 0.0, true, true},
        {"int32_pair_gz_offset", "v.hdr.gz", DT_INT32, 1, 1.0, -128.0, false, true},
    };
    for (const Saved& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.name;
        std::filesystem::create_directory(folder);
        const std::vector<double>& stored = c.quantised ? quantised : exact;
        // The floats the image stands for, given through a description.
        std::vector<float> meant(stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            meant[i] = static_cast<float>(c.slope != 0.0 ? stored[i] * c.slope + c.intercept : stored[i]);
        write_file(folder + "/ref.txt",
                   "Features: 1\nx: " + size + "\ny: " + size + "\nz: " + size + "\ndata: ref.bin\n");
        write_floats(folder + "/ref.bin", meant);

        const NiftiImage image{c.datatype, c.version, {SIZE, SIZE, SIZE}, c.slope, c.intercept};
        const std::string nifti_path = folder + "/" + c.file;
        if (c.swapped || c.version == 2) write_nifti_file(nifti_path, image, encode_samples(c.datatype, stored), c.swapped);
        else write_nifti(nifti_path, image, encode_samples(c.datatype, stored));

        const Outputs reference = run_in(folder + "/by_description", folder + "/ref.txt");
        const Outputs nifti = run_in(folder + "/by_nifti", nifti_path);
        ASSERT_EQ(reference.child.status, 0) << reference.child.out;
        EXPECT_EQ(nifti.child.status, 0) << nifti.child.out;
        EXPECT_EQ(nifti.child.out, "Extracting features: " + std::filesystem::absolute(nifti_path).string() + "\n" +
                                       after_first_line(reference.child.out));
        EXPECT_EQ(nifti.child.err, "");
        // A meaningful comparison needs keypoints.
        EXPECT_EQ(reference.keypoints.rfind("Features: 0\n", 0), std::string::npos);
        EXPECT_EQ(nifti.keypoints, reference.keypoints);
        for (std::size_t i = 0; i < reference.images.size(); ++i) {
            EXPECT_FALSE(reference.images[i].empty()) << IMAGES[i];
            EXPECT_EQ(nifti.images[i], reference.images[i]) << IMAGES[i];
        }
    }
}

// Description and PNM inputs keep their meaning: a stem with both a
// description and a NIfTI image beside it is read as the description, and a
// NIfTI image that cannot be used ends like any unreadable input.
TEST(NiftiInput, DescriptionsComeFirstAndUnusableImagesFailAsUnreadable)
{
    ScratchDir scratch;
    write_file("both.txt", "Features: 1\nx: 4\ny: 4\nz: 2\n");
    write_floats("both.bin", std::vector<float>(32, 1.0f));
    write_nifti("both.nii", NiftiImage{DT_UINT8, 1, {40, 40, 40}}, std::vector<unsigned char>(64000, 7));
    const ChildRun stem = run_child({QUORVEX_BINARY, "both", "both.key"});
    EXPECT_EQ(stem.status, 0);
    EXPECT_EQ(stem.out, "Extracting features: both\nScale 0: blur...");

    // Unusable images: a non-scalar type; a NIfTI-2 header whose number of
    // axes is huge (niftiio itself would overrun its stack on it); a type
    // code that does not exist (niftiio would complain on stderr); an
    // uncompressed file one byte short of its samples (found by its size
    // when it is opened, before a line is printed for its planes).
    write_nifti("rgb.nii", NiftiImage{DT_RGB24, 1, {8, 8, 8}}, std::vector<unsigned char>(3 * 512, 9));
    write_nifti_file("axes.nii", NiftiImage{DT_UINT8, 2, {8, 8, 8}}, std::vector<unsigned char>(512, 9));
    std::string axes = read_file("axes.nii");
    const std::int64_t huge_ndim = 0x0200000000000004;
    axes.replace(16, 8, reinterpret_cast<const char*>(&huge_ndim), 8);
    write_file("axes.nii", axes);
    write_nifti("code.nii", NiftiImage{DT_UINT8, 1, {8, 8, 8}}, std::vector<unsigned char>(512, 9));
    std::string code = read_file("code.nii");
    const std::int16_t no_type = 9999;
    code.replace(70, 2, reinterpret_cast<const char*>(&no_type), 2);
    write_file("code.nii", code);
    write_nifti_file("short.nii", NiftiImage{DT_UINT8, 1, {8, 8, 8}}, std::vector<unsigned char>(512, 9));
    std::filesystem::resize_file("short.nii", std::filesystem::file_size("short.nii") - 1);
    for (const std::string name : {"rgb", "axes", "code", "short"}) {
        SCOPED_TRACE(name);
        const ChildRun run = run_child({QUORVEX_BINARY, name + ".nii", name + ".key"});
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "Extracting features: " + name + ".nii\nError: could not open input file: " + name + ".nii\n");
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(std::filesystem::exists(name + ".key"));
    }
}

// The program reads its input plane by plane during the run: a gzipped
// image whose stream turns out damaged only there (the header is sound, the
// samples end early) still ends as an unreadable input, with no keypoint
// file and no diagnostic image, exactly as when it is read whole first.
TEST(NiftiInput, AStreamDamagedPartWayEndsAsUnreadable)
{
    ScratchDir scratch;
    std::vector<unsigned char> samples(64 * 64 * 64);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned char>((i * 7919) % 251);
    write_nifti_file("cut.nii.gz", NiftiImage{DT_UINT8, 1, {64, 64, 64}}, samples);
    std::string bytes = read_file("cut.nii.gz");
    bytes.resize(bytes.size() * 2 / 3);
    write_file("cut.nii.gz", bytes);
    const ChildRun run = run_child({QUORVEX_BINARY, "cut.nii.gz", "cut.key"});
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "Extracting features: cut.nii.gz\nError: could not open input file: cut.nii.gz\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists("cut.key"));
    EXPECT_FALSE(std::filesystem::exists("image.pgm"));
}

}  // namespace
