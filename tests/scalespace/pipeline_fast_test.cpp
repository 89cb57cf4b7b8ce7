// Whole runs with the accelerated passes against runs with the plain
// reference passes: the same console text, the same feature records and the
// same diagnostic images, for every instruction set and thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "keypoints/describe.h"
#include "keypoints/feature.h"
#include "keypoints/extrema.h"
#include "scalespace/acceleration.h"
#include "scalespace/keypoint_pass.h"
#include "scalespace/octave_loop.h"
#include "support/engine_run.h"
#include "support/scratch_dir.h"
#include "support/same_record.h"
#include "support/volume_fixture.h"
#include "base/isa.h"
#include "synthetic_volume.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::same_record;
using quorvex_test::first_difference;
using quorvex_test::OwnedVolume;
using quorvex_test::ThreadCount;
using quorvex_tools::SyntheticKind;

class Random {
public:
    explicit Random(std::uint32_t seed) : state_(seed * 2654435761u + 7u) {}
    // Uniform in 0..1.
    double unit()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<double>(state_ >> 8) / 16777216.0;
    }

private:
    std::uint32_t state_;
};

// What goes into a generated input: make_volume's blobs or noise, with
// NaN and infinite voxels on top when asked.
struct Input {
    const char* name;
    int x, y, z;
    quorvex_tools::SyntheticKind kind;  // blobs or noise
    int blobs;                          // how many blobs
    double noise;                       // amplitude of the uniform noise added to every voxel
    int nonfinite;                      // voxels near the corner (0, 0, 0) set to NaN, +inf and -inf in turn
    std::uint64_t seed;
};

void generate(const Input& in, OwnedVolume& volume)
{
    quorvex_tools::SyntheticOptions options;
    options.kind = in.kind;
    options.x = in.x;
    options.y = in.y;
    options.z = in.z;
    options.seed = in.seed;
    options.count = in.blobs;
    options.noise = in.noise;
    quorvex_tools::synthetic_volume_fill(options, volume.v.data);
    const float nonfinite_values[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    // Near a corner, so that they spread through part of the scale space
    // and leave the rest to give features.
    for (int i = 0; i < in.nonfinite; ++i) {
        const int x = i % 3, y = (i / 3) % 3, z = i % 2;
        volume.v.data[(static_cast<std::ptrdiff_t>(z) * in.y + y) * in.x + x] = nonfinite_values[i % 3];
    }
}

// Everything a run leaves behind.
struct RunOutput {
    std::string console;
    FeatureList features;
    std::map<std::string, std::string> files;  // name -> bytes
};

RunOutput run(const Volume& input, Acceleration acceleration)
{
    RunOutput out;
    quorvex_test::ScratchDir dir;
    out.console = quorvex_test::run_detect(input, out.features, 1, acceleration);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        out.files[entry.path().filename().string()] = quorvex_test::read_file(entry.path().string());
    return out;
}

void expect_same_run(const RunOutput& got, const RunOutput& expected)
{
    EXPECT_EQ(got.console, expected.console);

    ASSERT_EQ(feature_list_count(got.features), feature_list_count(expected.features));
    for (std::uint32_t i = 0; i < feature_list_count(expected.features); ++i) {
        const Feature& g = feature_list_at(got.features, i);
        const Feature& e = feature_list_at(expected.features, i);
        ASSERT_TRUE(same_record(g, e)) << "record " << i << " at (" << g.x << ", " << g.y << ", " << g.z
                                       << ") scale " << g.scale << " against (" << e.x << ", " << e.y << ", "
                                       << e.z << ") scale " << e.scale;
    }

    std::vector<std::string> got_names, expected_names;
    for (const auto& [name, bytes] : got.files) got_names.push_back(name);
    for (const auto& [name, bytes] : expected.files) expected_names.push_back(name);
    ASSERT_EQ(got_names, expected_names);
    for (const auto& [name, bytes] : expected.files) {
        const std::string& other = got.files.at(name);
        EXPECT_EQ(other.size(), bytes.size()) << name;
        if (other != bytes) {
            std::size_t at = 0;
            while (at < bytes.size() && at < other.size() && bytes[at] == other[at]) ++at;
            ADD_FAILURE() << name << " differs first at byte " << at;
        }
    }
}

std::vector<Acceleration> accelerated_choices()
{
    std::vector<Acceleration> choices{acceleration_fast()};
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
        if (isa_supported(isa)) choices.push_back(Acceleration{false, isa});
    return choices;
}

class PipelineFastMatchesReference : public ::testing::TestWithParam<Input> {
protected:
    ThreadCount threads_;
};

TEST_P(PipelineFastMatchesReference, ConsoleFeaturesAndImages)
{
    const Input& in = GetParam();
    OwnedVolume input(in.x, in.y, in.z);
    generate(in, input);
    const RunOutput expected = run(input.v, acceleration_reference());
    // The images of a run with diagnostics: at least the input's.
    ASSERT_EQ(expected.files.count("image.pgm"), 1u);

    for (const Acceleration& acceleration : accelerated_choices()) {
        for (int t : {1, 2}) {
            threads_.set(t);
            SCOPED_TRACE(std::string(isa_name(acceleration.isa)) + ", threads " + std::to_string(t));
            const RunOutput got = run(input.v, acceleration);
            expect_same_run(got, expected);
        }
    }
}

// Blobs of several sizes, cubic and not; noise alone; a volume of three
// voxels along x; NaN and infinite voxels in a corner of blobs (records
// away from them) and of noise (NaN through every level); the smallest
// volume with a second octave.
const Input INPUTS[] = {
    {"blobs_40x36x32", 40, 36, 32, SyntheticKind::blobs, 14, 0.05, 0, 5},
    {"blobs_56x52x48", 56, 52, 48, SyntheticKind::blobs, 60, 0.05, 0, 6},
    {"blobs_33x47x29", 33, 47, 29, SyntheticKind::blobs, 14, 0.05, 0, 7},
    {"noise_24x21x19", 24, 21, 19, SyntheticKind::noise, 0, 50.0, 0, 13},
    {"blobs_3x20x20", 3, 20, 20, SyntheticKind::blobs, 6, 0.05, 0, 14},
    {"blobs_with_nan_and_inf_56x52x48", 56, 52, 48, SyntheticKind::blobs, 60, 0.05, 3, 6},
    {"noise_with_nan_and_inf_20x18x16", 20, 18, 16, SyntheticKind::noise, 0, 50.0, 5, 15},
    {"blobs_8x8x8", 8, 8, 8, SyntheticKind::blobs, 3, 0.05, 0, 16},
};

INSTANTIATE_TEST_SUITE_P(Inputs, PipelineFastMatchesReference, ::testing::ValuesIn(INPUTS),
                         [](const ::testing::TestParamInfo<Input>& param) { return param.param.name; });

// The comparison is only as good as the runs it compares: the blob inputs
// give records (many, the largest, also with NaN and infinite voxels in a
// corner), and the diagnostic images of every level are written.
TEST(PipelineFastInputs, GiveFeaturesAndImages)
{
    for (const Input& in : {INPUTS[0], INPUTS[1], INPUTS[2], INPUTS[5]}) {
        SCOPED_TRACE(in.name);
        OwnedVolume input(in.x, in.y, in.z);
        generate(in, input);
        const RunOutput out = run(input.v, acceleration_reference());
        EXPECT_GT(feature_list_count(out.features), in.x > 50 ? 10u : 0u);
        for (const char* name : {"image.pgm", "blur05.pgm", "dog04.pgm", "edge02.pgm"})
            EXPECT_EQ(out.files.count(name), 1u) << name;
    }
}

// The assembly of one triple as the streamed passes make it, the fits on DoG
// values taken as differences of Gaussian levels and the description on the
// smoothed level given plane by plane, against the assembly from stored DoG
// levels and gradient volumes: the same fit messages and the same records.
// The peaks are listed by hand, more than a batch of them, at voxels that
// are extrema or not (then the fits fall back and print).
class AssembleFromPlanes : public ::testing::Test {
protected:
    static constexpr int X = 34, Y = 30, Z = 28;
    static constexpr float SIGMA[4] = {1.6f, 2.0158737f, 2.5398417f, 3.2f};

    AssembleFromPlanes()
        : g_{{X, Y, Z}, {X, Y, Z}, {X, Y, Z}, {X, Y, Z}},
          d_{{X, Y, Z}, {X, Y, Z}, {X, Y, Z}},
          gx_(X, Y, Z),
          gy_(X, Y, Z),
          gz_(X, Y, Z)
    {
        // Bumps as Gaussians of growing sigma would smooth them, with a
        // little noise of each level's own.
        Random random(21);
        struct Bump {
            double x, y, z, width, height;
        };
        std::vector<Bump> bumps;
        for (int i = 0; i < 12; ++i)
            bumps.push_back(Bump{random.unit() * X, random.unit() * Y, random.unit() * Z, 1.5 + 2.0 * random.unit(),
                                 random.unit() < 0.4 ? -40.0 : 60.0});
        for (int i = 0; i < 4; ++i) {
            const double smoothing = static_cast<double>(SIGMA[i]);
            for (int z = 0; z < Z; ++z)
                for (int y = 0; y < Y; ++y)
                    for (int x = 0; x < X; ++x) {
                        double v = 0.05 * (2.0 * random.unit() - 1.0);
                        for (const Bump& b : bumps) {
                            const double total = b.width * b.width + smoothing * smoothing;
                            const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) + (z - b.z) * (z - b.z);
                            v += b.height * std::pow(b.width * b.width / total, 1.5) * std::exp(-d2 / (2.0 * total));
                        }
                        g_[i].v.data[(static_cast<std::ptrdiff_t>(z) * Y + y) * X + x] = static_cast<float>(v);
                    }
            levels_[i] = g_[i].v;
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(volume_scale_add(g_[i].v, g_[i + 1].v, d_[i].v, -1.0f), 1);
        EXPECT_EQ(volume_gradient(g_[1].v, gx_.v, gy_.v, gz_.v), 1);
    }

    // n peaks at pseudo-random inner voxels, and the true extrema of the
    // triple among them.
    std::vector<Peak> peaks(int n, std::uint32_t seed, bool maxima)
    {
        PeakList minima{nullptr, 0}, maxima_list{nullptr, 0};
        std::vector<Peak> found;
        PeakList& wanted = maxima ? maxima_list : minima;
        wanted.items = &found;
        EXPECT_EQ(find_dog_extrema(d_[0].v, d_[1].v, d_[2].v, minima, maxima_list), 1);
        found.resize(static_cast<std::size_t>(wanted.count));
        Random random(seed);
        for (int i = 0; i < n; ++i) {
            const int x = 1 + static_cast<int>(random.unit() * (X - 2));
            const int y = 1 + static_cast<int>(random.unit() * (Y - 2));
            const int z = 1 + static_cast<int>(random.unit() * (Z - 2));
            found.push_back(Peak{x, y, z, volume_value_at(d_[1].v, x, y, z)});
        }
        return found;
    }

    // The fit messages each assembly reports, in order.
    std::string reference(const PeakList& minima, const PeakList& maxima, FeatureList& list)
    {
        std::string messages;
        assemble_keypoints_to(minima, maxima, d_[0].v, d_[1].v, d_[2].v, SIGMA[0], SIGMA[1], SIGMA[2], g_[1].v,
                              gx_.v, gy_.v, gz_.v, [&list](const Feature& record) { feature_list_append(list, record); },
                              [&messages](const std::string& text) { messages += text; });
        return messages;
    }

    std::string from_planes(const PeakList& minima, const PeakList& maxima, FeatureList& list)
    {
        std::string messages;
        const MessageSink notes = [&messages](const std::string& text) { messages += text; };
        auto dog = [this](int d, int x, int y, int z) {
            return volume_value_at(levels_[d], x, y, z) - volume_value_at(levels_[d + 1], x, y, z);
        };
        std::vector<const float*> planes(static_cast<std::size_t>(Z));
        for (int z = 0; z < Z; ++z) planes[static_cast<std::size_t>(z)] = levels_[1].data + std::ptrdiff_t{z} * X * Y;
        const LevelPlanes level{X, Y, Z, planes.data(), 0};
        Feature record;
        std::memset(&record, 0, sizeof record);
        for (const PeakList* peaks : {&minima, &maxima}) {
            if (peaks->items == nullptr) continue;
            for (std::int32_t n = 0; n < peaks->count; ++n) {
                refine_peak(record, (*peaks->items)[static_cast<std::size_t>(n)], dog, SIGMA, notes);
                if (describe_feature_in_planes(record, level, true) != 0) continue;
                mark_kind(record, peaks == &maxima);
                feature_list_append(list, record);
            }
        }
        return messages;
    }

    OwnedVolume g_[4];
    OwnedVolume d_[3];
    OwnedVolume gx_, gy_, gz_;
    Volume levels_[4];
};

TEST_F(AssembleFromPlanes, SameMessagesAndRecords)
{
    std::vector<Peak> minima_items = peaks(300, 1, false);
    std::vector<Peak> maxima_items = peaks(700, 2, true);
    // Counts below the arrays' sizes: only the counted peaks are visited.
    const PeakList minima{&minima_items, static_cast<std::int32_t>(minima_items.size()) - 7};
    const PeakList maxima{&maxima_items, static_cast<std::int32_t>(maxima_items.size()) - 1};
    const PeakList none{nullptr, 40};

    struct Case {
        const char* name;
        const PeakList* minima;
        const PeakList* maxima;
    };
    const Case cases[] = {
        {"both", &minima, &maxima}, {"maxima only", &none, &maxima}, {"minima only", &minima, &none}};
    for (const Case& c : cases) {
        FeatureList expected;
        const std::string expected_console = reference(*c.minima, *c.maxima, expected);
        {
            SCOPED_TRACE(c.name);
            FeatureList got;
            EXPECT_EQ(from_planes(*c.minima, *c.maxima, got), expected_console);
            ASSERT_EQ(feature_list_count(got), feature_list_count(expected));
            for (std::uint32_t i = 0; i < feature_list_count(expected); ++i)
                ASSERT_EQ(std::memcmp(&feature_list_at(got, i), &feature_list_at(expected, i), sizeof(Feature)), 0)
                    << "record " << i;
        }
        // Records of both kinds, and peaks that were dropped.
        if (c.minima == &minima && c.maxima == &maxima) {
            EXPECT_GT(feature_list_count(expected), 20u);
            EXPECT_LT(feature_list_count(expected), static_cast<std::uint32_t>(minima.count + maxima.count));
            EXPECT_FALSE(expected_console.empty());
        }
    }
}

}  // namespace
}  // namespace quorvex
