#include "scalespace/keypoint_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keypoints/describe.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

// A single-feature level, zero to start, with an accessor by voxel.
class Level {
public:
    Level(int x, int y, int z) : storage_(x, y, z, 0.0f) {}

    float& at(int x, int y, int z)
    {
        return storage_.v.data[(static_cast<std::ptrdiff_t>(z) * storage_.v.y + y) * storage_.v.x + x];
    }
    const Volume& volume() const { return storage_.v; }

private:
    quorvex_test::OwnedVolume storage_;
};

// A planted DoG extremum: its centre-level value, the two neighbours along
// each axis in the centre level, and the samples at its voxel in the levels
// below and above. Everything else around it is 0.
struct Shape {
    int x, y, z;
    float centre;
    float x_lo, x_hi, y_lo, y_hi, z_lo, z_hi;
    float below, above;

    Peak peak() const { return Peak{x, y, z, centre}; }
};

void plant(Level& below, Level& centre, Level& above, const Shape& s)
{
    centre.at(s.x, s.y, s.z) = s.centre;
    centre.at(s.x - 1, s.y, s.z) = s.x_lo;
    centre.at(s.x + 1, s.y, s.z) = s.x_hi;
    centre.at(s.x, s.y - 1, s.z) = s.y_lo;
    centre.at(s.x, s.y + 1, s.z) = s.y_hi;
    centre.at(s.x, s.y, s.z - 1) = s.z_lo;
    centre.at(s.x, s.y, s.z + 1) = s.z_hi;
    below.at(s.x, s.y, s.z) = s.below;
    above.at(s.x, s.y, s.z) = s.above;
}

// The fits below are chosen so that every vertex is a binary fraction, so the
// refined positions and scales are exact. With abscissae n - 1, n, n + 1 the
// vertex is n + (d - f) / (2 (d - 2e + f)):
//   x: samples (2, 8, 6)    -> 12 + (-4) / (2 * -8) = 12.25
//   y: samples (1, 8, 1)    -> 11, equal neighbours keep the voxel
//   z: samples (7, 8, 5)    -> 13 + 2 / (2 * -4)    = 12.75
// Scale, at sigmas (1, 1.5, 2.5) with samples (5, 8, 6): the vertex of the
// parabola through the three points is
//   b - ((b-a)^2 (e-f) - (b-c)^2 (e-d)) / (2 ((b-a)(e-f) - (b-c)(e-d)))
//   = 1.5 - (0.25 * 2 - 1 * 3) / (2 * (0.5 * 2 + 1 * 3)) = 1.8125,
// and the record's scale is twice that, 3.625.
constexpr Shape kMaximum{12, 11, 13, 8.0f, 2.0f, 6.0f, 1.0f, 1.0f, 7.0f, 5.0f, 5.0f, 6.0f};
constexpr float kMaximumX = 12.25f, kMaximumY = 11.0f, kMaximumZ = 12.75f, kMaximumScale = 3.625f;

// A minimum, well apart from the maximum:
//   x: samples (-1, -8, -1) -> 11
//   y: samples (-2, -8, -6) -> 12 + 4 / (2 * 8)      = 12.25
//   z: samples (-7, -8, -5) -> 10 + (-2) / (2 * 4)   = 9.75
// Scale at sigmas (1, 1.5, 2.5) with samples (-7, -8, -6):
//   1.5 - (0.25 * -2 - 1 * -1) / (2 * (0.5 * -2 - 1)) = 1.625, doubled 3.25.
constexpr Shape kMinimum{11, 12, 10, -8.0f, -1.0f, -1.0f, -2.0f, -6.0f, -7.0f, -5.0f, -7.0f, -6.0f};
constexpr float kMinimumX = 11.0f, kMinimumY = 12.25f, kMinimumZ = 9.75f, kMinimumScale = 3.25f;

// The maximum's shape near the x = 0 face: its scale 3.625 gives a patch
// radius of 2 + 7.25 -> 9, more than x = 4 leaves.
constexpr Shape kBorderMaximum{4, 13, 17, 8.0f, 2.0f, 6.0f, 1.0f, 1.0f, 7.0f, 5.0f, 5.0f, 6.0f};

// One DoG triple with its smoothed level (a ramp, so the patch is not
// constant) and zero gradients. Sizes differ per axis.
class AssembleKeypoints : public ::testing::Test {
protected:
    static constexpr int X = 28, Y = 26, Z = 24;

    AssembleKeypoints()
        : below_(X, Y, Z), centre_(X, Y, Z), above_(X, Y, Z), level_(X, Y, Z), gx_(X, Y, Z), gy_(X, Y, Z),
          gz_(X, Y, Z)
    {
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) level_.at(x, y, z) = static_cast<float>(x + 16 * y + 256 * z);
        for (const Shape& s : {kMaximum, kMinimum, kBorderMaximum}) plant(below_, centre_, above_, s);
    }

    // Runs the assembly and returns the notes it reported; it prints nothing.
    std::string assemble(const PeakList& minima, const PeakList& maxima, int& result)
    {
        std::string messages;
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        assemble_keypoints_to(minima, maxima, below_.volume(), centre_.volume(), above_.volume(), 1.0f, 1.5f, 2.5f,
                              level_.volume(), gx_.volume(), gy_.volume(), gz_.volume(),
                              [this](const Feature& record) { feature_list_append(list_, record); },
                              [&messages](const std::string& text) { messages += text; });
        result = 0;
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        return messages;
    }

    ~AssembleKeypoints() override { feature_list_release(list_); }

    Level below_, centre_, above_, level_, gx_, gy_, gz_;
    FeatureList list_;
};

TEST_F(AssembleKeypoints, AppendsMinimaThenMaximaWithRefinedPositionsAndScales)
{
    std::vector<Peak> minima_items = {kMinimum.peak()};
    std::vector<Peak> maxima_items = {kMaximum.peak()};
    const PeakList minima{&minima_items, 1};
    const PeakList maxima{&maxima_items, 1};
    int result = -1;
    // Every fit has a vertex, so nothing is printed.
    EXPECT_EQ(assemble(minima, maxima, result), "");
    EXPECT_EQ(result, 0);
    ASSERT_EQ(feature_list_count(list_), 2u);

    const Feature& low = feature_list_at(list_, 0);
    EXPECT_EQ(low.x, kMinimumX);
    EXPECT_EQ(low.y, kMinimumY);
    EXPECT_EQ(low.z, kMinimumZ);
    EXPECT_EQ(low.scale, kMinimumScale);
    EXPECT_EQ(low.flags & FEATURE_FLAG_MAXIMUM, 0);

    const Feature& high = feature_list_at(list_, 1);
    EXPECT_EQ(high.x, kMaximumX);
    EXPECT_EQ(high.y, kMaximumY);
    EXPECT_EQ(high.z, kMaximumZ);
    EXPECT_EQ(high.scale, kMaximumScale);
    EXPECT_EQ(high.flags & FEATURE_FLAG_MAXIMUM, FEATURE_FLAG_MAXIMUM);

    // The patch was sampled around the refined position.
    for (const Feature* f : {&low, &high})
        EXPECT_EQ(f->patch[665], trilinear_sample(level_.volume(), f->x, f->y, f->z));
}

// The bit follows the list a peak came from, not the shape of the peak:
// each planted peak goes into both lists, and every record carries the bit
// of its own list whatever the record before it had.
TEST_F(AssembleKeypoints, MaximumBitFollowsTheListOfThePeak)
{
    std::vector<Peak> minima_items = {kMinimum.peak(), kMaximum.peak()};
    std::vector<Peak> maxima_items = {kMaximum.peak(), kMinimum.peak()};
    const PeakList minima{&minima_items, 2};
    const PeakList maxima{&maxima_items, 2};
    int result = -1;
    EXPECT_EQ(assemble(minima, maxima, result), "");
    ASSERT_EQ(feature_list_count(list_), 4u);
    const bool expected_bit[4] = {false, false, true, true};
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ((feature_list_at(list_, i).flags & FEATURE_FLAG_MAXIMUM) != 0, expected_bit[i]) << "record " << i;
    // A peak's position does not depend on which list it came from.
    EXPECT_EQ(feature_list_at(list_, 1).x, kMaximumX);
    EXPECT_EQ(feature_list_at(list_, 3).x, kMinimumX);
}

TEST_F(AssembleKeypoints, PeakWhosePatchLeavesTheLevelIsDropped)
{
    std::vector<Peak> minima_items;
    std::vector<Peak> maxima_items = {kBorderMaximum.peak(), kMaximum.peak()};
    const PeakList minima{&minima_items, 0};
    const PeakList maxima{&maxima_items, 2};
    int result = -1;
    EXPECT_EQ(assemble(minima, maxima, result), "");
    EXPECT_EQ(result, 0);
    ASSERT_EQ(feature_list_count(list_), 1u);
    EXPECT_EQ(feature_list_at(list_, 0).x, kMaximumX);
    EXPECT_EQ(feature_list_at(list_, 0).z, kMaximumZ);
}

// Entries past the count are left over from an earlier triple and are not
// peaks of this one.
TEST_F(AssembleKeypoints, OnlyCountedPeaksAreVisited)
{
    std::vector<Peak> minima_items = {kMinimum.peak(), kMinimum.peak()};
    std::vector<Peak> maxima_items = {kMaximum.peak(), kMinimum.peak()};
    const PeakList minima{&minima_items, 0};
    const PeakList maxima{&maxima_items, 1};
    int result = -1;
    EXPECT_EQ(assemble(minima, maxima, result), "");
    ASSERT_EQ(feature_list_count(list_), 1u);
    EXPECT_EQ(feature_list_at(list_, 0).x, kMaximumX);
}

}  // namespace
}  // namespace quorvex
