// Volumes opened plane by plane: the same planes, sizes and affine as a
// whole load for every input kind, planes read in any slab size and more
// than once, and a file that fails after it was opened failing the read.

#include "quorvex/detect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/load.h"
#include "support/scratch_dir.h"
#if defined(QUORVEX_WITH_NIFTI)
#include "support/nifti_writer.h"
#endif

namespace quorvex {
namespace {

using quorvex_test::ScratchDir;
using quorvex_test::write_file;
using quorvex_test::float_bytes;

// Every plane of the source, read in slabs of `slab` planes.
std::vector<float> read_all(PlaneSource& source, std::int64_t slab)
{
    const auto plane = static_cast<std::size_t>(source.x() * source.y());
    std::vector<float> all(plane * static_cast<std::size_t>(source.z()));
    for (std::int64_t z = 0; z < source.z(); z += slab)
        source.read(z, std::min(slab, source.z() - z), all.data() + static_cast<std::size_t>(z) * plane);
    return all;
}

// The source gives the planes, sizes and affine of the whole load, in slabs
// of one plane and of three, and again from the start.
void expect_same_as_load(const std::string& path)
{
    SCOPED_TRACE(path);
    const LoadedVolume loaded = load_volume(path);
    const std::vector<float> expected(loaded.volume.data(), loaded.volume.data() + loaded.volume.volume_size());
    OpenedVolume opened = open_volume(path);
    ASSERT_TRUE(opened.source);
    EXPECT_EQ(opened.source->x(), loaded.volume.x());
    EXPECT_EQ(opened.source->y(), loaded.volume.y());
    EXPECT_EQ(opened.source->z(), loaded.volume.z());
    EXPECT_EQ(opened.has_affine, loaded.has_affine);
    EXPECT_EQ(std::memcmp(opened.affine, loaded.affine, sizeof opened.affine), 0);
    for (std::int64_t slab : {1, 3, 1000}) {
        const std::vector<float> got = read_all(*opened.source, slab);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0) << "slab " << slab;
    }
}

TEST(OpenVolume, GivesThePlanesOfTheWholeLoad)
{
    ScratchDir scratch;
    // Two features and two time points: only feature 0 of time 0 is read.
    std::vector<float> values;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 3 * 2 * 5; ++i)
            for (int f = 0; f < 2; ++f) values.push_back(static_cast<float>(1000 * t + 10 * f + i));
    write_file("multi.bin", float_bytes(values));
    write_file("multi.txt", "Features: 2\nx: 3\ny: 2\nz: 5\nt: 2\ndata: multi.bin\n");
    std::vector<float> plain(4 * 3 * 6);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<float>(i) * 0.5f - 7.0f;
    write_file("plain.bin", float_bytes(plain) + "extra bytes are ignored");
    write_file("plain.txt", "Features: 1\nx: 4\ny: 3\nz: 6\n");
    write_file("image.pgm", "P2\n3 2\n255\n1 2 3\n4 5 6\n");
    for (const char* path : {"multi", "multi.txt", "plain", "image.pgm"}) expect_same_as_load(path);
#if defined(QUORVEX_WITH_NIFTI)
    quorvex_test::NiftiImage image;
    image.dims = {5, 4, 7, 2};
    std::vector<double> samples;
    for (int i = 0; i < 5 * 4 * 7 * 2; ++i) samples.push_back((i * 37) % 101 - 50);
    for (int datatype : {DT_FLOAT32, DT_INT16, DT_UINT8, DT_FLOAT64}) {
        image.datatype = datatype;
        image.slope = datatype == DT_INT16 ? 0.25 : 0.0;
        image.intercept = datatype == DT_INT16 ? 3.0 : 0.0;
        std::vector<double> typed = samples;
        if (datatype == DT_UINT8)
            for (double& v : typed) v += 50;
        const auto raw = quorvex_test::encode_samples(datatype, typed);
        for (const char* name : {"a.nii", "b.nii.gz"}) {
            quorvex_test::write_nifti_file(name, image, raw);
            expect_same_as_load(name);
        }
        quorvex_test::write_nifti_file("swapped.nii", image, raw, true);
        expect_same_as_load("swapped.nii");
    }
#endif
}

// What the load refuses, opening refuses the same way.
TEST(OpenVolume, RefusesWhatTheLoadRefuses)
{
    ScratchDir scratch;
    write_file("short.bin", std::string(4 * 10, '\0'));
    write_file("short.txt", "Features: 1\nx: 4\ny: 3\nz: 6\ndata: short.bin\n");
    write_file("zero.txt", "Features: 1\nx: 0\ny: 3\nz: 6\n");
    for (const char* path : {"short", "zero", "missing", "."}) {
        SCOPED_TRACE(path);
        EXPECT_THROW((void)open_volume(path), LoadError);
    }
    write_file("big.txt", "Features: 1\nx: 1024\ny: 1024\nz: 1024\n");
    LoadOptions limited;
    limited.element_limit = std::int64_t{1} << 30;
    EXPECT_THROW((void)open_volume("big", limited), std::bad_alloc);
}

// A data file cut short after it was opened makes the read fail with the
// input's path, as does a gzip stream with a damaged end.
TEST(OpenVolume, AFileThatFailsAfterOpeningFailsTheRead)
{
    ScratchDir scratch;
    std::vector<float> plain(8 * 8 * 8, 1.5f);
    write_file("cut.bin", float_bytes(plain));
    write_file("cut.txt", "Features: 1\nx: 8\ny: 8\nz: 8\n");
    OpenedVolume opened = open_volume("cut");
    std::filesystem::resize_file("cut.bin", 4 * 8 * 8 * 3);
    std::vector<float> planes(8 * 8 * 8);
    opened.source->read(0, 2, planes.data());
    try {
        opened.source->read(2, 6, planes.data());
        ADD_FAILURE() << "a cut file was read";
    } catch (const LoadError& e) {
        EXPECT_EQ(e.path(), "cut");
    }
#if defined(QUORVEX_WITH_NIFTI)
    quorvex_test::NiftiImage image;
    image.dims = {16, 16, 16};
    std::vector<double> samples(16 * 16 * 16);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i % 251);
    quorvex_test::write_nifti_file("bad.nii.gz", image, quorvex_test::encode_samples(DT_FLOAT32, samples));
    // The gzip trailer (CRC and length) and the last block damaged.
    std::string bytes;
    {
        std::ifstream in("bad.nii.gz", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bytes.resize(bytes.size() - 12);
    write_file("bad.nii.gz", bytes);
    EXPECT_THROW((void)load_volume("bad.nii.gz"), LoadError);
    OpenedVolume gz = open_volume("bad.nii.gz");
    std::vector<float> all(16 * 16 * 16);
    EXPECT_THROW(gz.source->read(0, 16, all.data()), LoadError);
#endif
}

// A description's raw data file and an uncompressed NIfTI file are checked
// by size when they are opened: one cut short by a sample or a byte fails at
// open with the load's LoadError, and a whole one is known whole before a
// plane is read; a gzip stream is not, and a PNM image is loaded whole.
TEST(OpenVolume, ChecksFileSizesAtOpen)
{
    ScratchDir scratch;
    std::vector<float> plain(4 * 3 * 6);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<float>(i) * 0.25f;
    const std::string data = float_bytes(plain);
    const std::string description = "Features: 1\nx: 4\ny: 3\nz: 6\n";
    write_file("whole.bin", data);
    write_file("whole.txt", description);
    write_file("sample_short.bin", data.substr(0, data.size() - 4));
    write_file("sample_short.txt", description);
    write_file("byte_short.bin", data.substr(0, data.size() - 1));
    write_file("byte_short.txt", description);
    write_file("image.pgm", "P2\n3 2\n255\n1 2 3\n4 5 6\n");
    std::vector<std::string> cut = {"sample_short", "byte_short"};
    std::vector<std::pair<std::string, bool>> whole = {{"whole", true}, {"image.pgm", true}};
#if defined(QUORVEX_WITH_NIFTI)
    quorvex_test::NiftiImage image;
    image.dims = {4, 3, 6};
    std::vector<double> samples(plain.begin(), plain.end());
    const auto raw = quorvex_test::encode_samples(DT_FLOAT32, samples);
    quorvex_test::write_nifti_file("whole.nii", image, raw);
    quorvex_test::write_nifti_file("whole.nii.gz", image, raw);
    whole.push_back({"whole.nii", true});
    whole.push_back({"whole.nii.gz", false});
    for (const char* name : {"sample_short.nii", "byte_short.nii"}) {
        quorvex_test::write_nifti_file(name, image, raw);
        const auto size = std::filesystem::file_size(name);
        std::filesystem::resize_file(name, size - (name[0] == 's' ? 4 : 1));
        cut.push_back(name);
    }
#endif
    for (const std::string& path : cut) {
        SCOPED_TRACE(path);
        std::string load_message;
        try {
            (void)load_volume(path);
            ADD_FAILURE() << "a cut file was loaded";
        } catch (const LoadError& e) {
            load_message = e.what();
        }
        try {
            (void)open_volume(path);
            ADD_FAILURE() << "a cut file was opened";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.path(), path);
            EXPECT_EQ(std::string(e.what()), load_message);
        }
    }
    for (const auto& [path, known] : whole) {
        SCOPED_TRACE(path);
        OpenedVolume opened = open_volume(path);
        ASSERT_TRUE(opened.source);
        EXPECT_EQ(opened.source->known_whole(), known);
        EXPECT_TRUE(opened.source->rereadable());
        expect_same_as_load(path);
    }
}

}  // namespace
}  // namespace quorvex
