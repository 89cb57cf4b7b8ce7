// The synthetic volumes against make_volume's files: the same samples in
// memory, slice by slice and whole, and the same files written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "synthetic_volume.h"

namespace quorvex_tools {
namespace {

using quorvex_test::read_file;
using quorvex_test::ScratchDir;

// The files under data/synthetic/ are make_volume's output for these
// arguments (`make_volume KIND X Y Z STEM [options]`). They are kept fixed:
// the end-to-end expected files depend on these same samples, so a change
// to any of them is a change to every generated input.
struct Case {
    const char* stem;
    SyntheticOptions options;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.stem; }

SyntheticOptions options(SyntheticKind kind, long x, long y, long z, std::uint64_t seed = 1, long count = 8,
                         double noise = 0.05, double value = 1.0)
{
    SyntheticOptions o;
    o.kind = kind;
    o.x = x;
    o.y = y;
    o.z = z;
    o.seed = seed;
    o.count = count;
    o.noise = noise;
    o.value = value;
    return o;
}

const Case CASES[] = {
    // Blobs reaching past every face; none but clipped ones; a line of
    // voxels under many blobs.
    {"blobs_9x7x6", options(SyntheticKind::blobs, 9, 7, 6, 3, 5)},
    {"blobs_17x5x11_quiet", options(SyntheticKind::blobs, 17, 5, 11, 0, 12, 0.0)},
    {"blobs_1x30x2", options(SyntheticKind::blobs, 1, 30, 2, 8, 50, 0.3)},
    {"sphere_8x9x7", options(SyntheticKind::sphere, 8, 9, 7, 2, 8, 0.1)},
    {"ramp_5x4x3", options(SyntheticKind::ramp, 5, 4, 3)},
    {"ramp_1x1x1", options(SyntheticKind::ramp, 1, 1, 1)},
    {"constant_3x4x5", options(SyntheticKind::constant, 3, 4, 5, 1, 8, 0.05, -2.25)},
    {"noise_6x5x4", options(SyntheticKind::noise, 6, 5, 4, 9, 8, 1.0)},
};

std::string data_path(const std::string& name)
{
    return std::string(QUORVEX_TEST_DATA) + "/synthetic/" + name;
}

std::size_t voxels(const SyntheticOptions& o)
{
    return static_cast<std::size_t>(o.x) * static_cast<std::size_t>(o.y) * static_cast<std::size_t>(o.z);
}

// The little-endian float32 samples of a data file.
std::vector<float> read_samples(const std::string& path)
{
    const std::string bytes = read_file(path);
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::uint32_t u = 0;
        for (std::size_t b = 0; b < 4; ++b)
            u |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
        std::memcpy(&samples[i], &u, sizeof u);
    }
    return samples;
}

// The index of the first sample whose bits differ, or -1.
long first_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

class SyntheticVolumeFiles : public ::testing::TestWithParam<Case> {};

TEST_P(SyntheticVolumeFiles, WholeVolumeHasTheFileSamples)
{
    const Case& c = GetParam();
    const std::vector<float> expected = read_samples(data_path(std::string(c.stem) + ".bin"));
    ASSERT_EQ(expected.size(), voxels(c.options));
    std::vector<float> got(voxels(c.options));
    synthetic_volume_fill(c.options, got.data());
    EXPECT_EQ(first_difference(got, expected), -1);
}

// Slices in double, asked for one by one, round to the file's floats.
TEST_P(SyntheticVolumeFiles, DoubleSlicesRoundToTheFileSamples)
{
    const Case& c = GetParam();
    const std::vector<float> expected = read_samples(data_path(std::string(c.stem) + ".bin"));
    ASSERT_EQ(expected.size(), voxels(c.options));
    SyntheticVolume volume = synthetic_volume_start(c.options);
    const std::size_t plane = static_cast<std::size_t>(c.options.x) * static_cast<std::size_t>(c.options.y);
    std::vector<double> slice(plane);
    std::vector<float> got;
    for (long z = 0; z < c.options.z; ++z) {
        synthetic_volume_next_slice(volume, slice.data());
        for (double s : slice) got.push_back(static_cast<float>(s));
    }
    EXPECT_EQ(first_difference(got, expected), -1);
}

TEST_P(SyntheticVolumeFiles, WritesTheSameFiles)
{
    const Case& c = GetParam();
    ScratchDir dir;
    std::string failed = "untouched";
    ASSERT_EQ(write_synthetic_volume(c.options, c.stem, failed), 1);
    EXPECT_EQ(failed, "untouched");
    for (const char* extension : {".bin", ".txt"}) {
        const std::string name = std::string(c.stem) + extension;
        const std::string expected = read_file(data_path(name));
        ASSERT_FALSE(expected.empty()) << name;
        EXPECT_TRUE(read_file(name) == expected) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(MakeVolume, SyntheticVolumeFiles, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.stem; });

// Two volumes made side by side keep their own generators.
TEST(SyntheticVolume, InterleavedVolumesGiveTheirOwnSlices)
{
    const SyntheticOptions a = CASES[0].options, b = CASES[7].options;
    std::vector<float> whole_a(voxels(a)), whole_b(voxels(b));
    synthetic_volume_fill(a, whole_a.data());
    synthetic_volume_fill(b, whole_b.data());
    SyntheticVolume va = synthetic_volume_start(a), vb = synthetic_volume_start(b);
    std::vector<float> got_a(voxels(a)), got_b(voxels(b));
    const auto plane = [](const SyntheticOptions& o) { return static_cast<std::size_t>(o.x * o.y); };
    for (long z = 0; z < std::max(a.z, b.z); ++z) {
        if (z < a.z) synthetic_volume_next_slice(va, got_a.data() + static_cast<std::size_t>(z) * plane(a));
        if (z < b.z) synthetic_volume_next_slice(vb, got_b.data() + static_cast<std::size_t>(z) * plane(b));
    }
    EXPECT_EQ(first_difference(got_a, whole_a), -1);
    EXPECT_EQ(first_difference(got_b, whole_b), -1);
}

TEST(SyntheticVolume, ReportsTheFileItCannotWrite)
{
    ScratchDir dir;
    std::string failed;
    EXPECT_EQ(write_synthetic_volume(CASES[0].options, "missing/vol", failed), 0);
    EXPECT_EQ(failed, "missing/vol.bin");
    // The data file written, its description refused: a directory is in the way.
    std::filesystem::create_directory("vol.txt");
    EXPECT_EQ(write_synthetic_volume(CASES[0].options, "vol", failed), 0);
    EXPECT_EQ(failed, "vol.txt");
}

TEST(SyntheticVolume, KindsAreKnownByMakeVolumesNames)
{
    const struct {
        const char* name;
        SyntheticKind kind;
    } named[] = {{"blobs", SyntheticKind::blobs},
                 {"sphere", SyntheticKind::sphere},
                 {"ramp", SyntheticKind::ramp},
                 {"constant", SyntheticKind::constant},
                 {"noise", SyntheticKind::noise}};
    for (const auto& n : named) {
        SyntheticKind kind = n.kind == SyntheticKind::blobs ? SyntheticKind::noise : SyntheticKind::blobs;
        EXPECT_EQ(synthetic_kind_from_name(n.name, kind), 1) << n.name;
        EXPECT_EQ(kind, n.kind) << n.name;
    }
    for (const char* other : {"", "blob", "Blobs", "blobs ", "sphere2"}) {
        SyntheticKind kind = SyntheticKind::ramp;
        EXPECT_EQ(synthetic_kind_from_name(other, kind), 0) << other;
        EXPECT_EQ(kind, SyntheticKind::ramp) << other;
    }
}

}  // namespace
}  // namespace quorvex_tools
