#include "keypoints/describe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "keypoints/local_frame.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

// A single-feature volume over its own storage.
class Grid {
public:
    Grid(int x, int y, int z, float value = 0.0f)
        : storage_(static_cast<std::size_t>(x) * static_cast<std::size_t>(y) * static_cast<std::size_t>(z), value),
          volume_{z, y, x, 1, 1, storage_.data(), nullptr, nullptr}
    {
    }
    Grid(const Grid&) = delete;
    Grid& operator=(const Grid&) = delete;

    float& at(int x, int y, int z)
    {
        return volume_.data[(static_cast<std::ptrdiff_t>(z) * volume_.y + y) * volume_.x + x];
    }
    Volume& volume() { return volume_; }
    const std::vector<float>& values() const { return storage_; }
    void fill(float value) { std::fill(storage_.begin(), storage_.end(), value); }

private:
    std::vector<float> storage_;
    Volume volume_;
};

// Sample value x + 16 y + 256 z: every axis has its own slope, and the
// trilinear value at coordinates (px, py, pz) is (px - 0.5) + 16 (py - 0.5)
// + 256 (pz - 0.5).
void make_ramp(Grid& g)
{
    const Volume& v = g.volume();
    for (int z = 0; z < v.z; ++z)
        for (int y = 0; y < v.y; ++y)
            for (int x = 0; x < v.x; ++x) g.at(x, y, z) = static_cast<float>(x + 16 * y + 256 * z);
}

void make_random(Grid& g, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    const Volume& v = g.volume();
    for (int z = 0; z < v.z; ++z)
        for (int y = 0; y < v.y; ++y)
            for (int x = 0; x < v.x; ++x) g.at(x, y, z) = value(rng);
}

Feature keypoint(float x, float y, float z, float scale)
{
    Feature f;
    std::memset(&f, 0, sizeof f);
    f.flags = 0x13;
    f.x = x;
    f.y = y;
    f.z = z;
    f.scale = scale;
    for (float& v : f.frame) v = 123.0f;
    for (float& v : f.eigenvalues) v = -7.0f;
    for (float& v : f.patch) v = 9.0f;
    f.reserved[0] = 4.0f;
    f.reserved[1] = 5.0f;
    return f;
}

// The level, its three (zero) gradient volumes and an 11 x 11 x 11 patch
// volume preset to a sentinel.
struct Scene {
    Scene(int x, int y, int z) : level(x, y, z), gx(x, y, z), gy(x, y, z), gz(x, y, z), patch(11, 11, 11, 77.0f)
    {
        make_ramp(level);
    }
    int describe(Feature& f)
    {
        return describe_feature(f, patch.volume(), level.volume(), gx.volume(), gy.volume(), gz.volume());
    }
    int sample(const Feature& f) { return sample_patch(f, patch.volume(), level.volume()); }
    bool patch_untouched() const
    {
        for (float v : patch.values())
            if (v != 77.0f) return false;
        return true;
    }

    Grid level, gx, gy, gz, patch;
};

TEST(AxisWeight, GivesTheLowerSampleAndItsWeight)
{
    struct Case {
        float a, b, c;
        std::int32_t index;
        float weight;
    };
    const Case cases[] = {
        {-3.0f, 0.0f, 10.0f, 0, 1.0f},    // before the first sample centre: the first sample
        {0.2f, 0.0f, 10.0f, 0, 1.0f},
        {0.4999f, 0.0f, 10.0f, 0, 1.0f},
        {0.5f, 0.0f, 10.0f, 0, 1.0f},     // on the first centre: u = 0
        {3.5f, 0.0f, 10.0f, 3, 1.0f},     // on a centre
        {3.75f, 0.0f, 10.0f, 3, 0.75f},   // u = 3.25
        {4.25f, 0.0f, 10.0f, 3, 0.25f},   // u = 3.75
        {9.25f, 0.0f, 10.0f, 8, 0.25f},
        {9.5f, 0.0f, 10.0f, 8, 0.0f},     // on the last centre: all weight on index 9
        {12.0f, 0.0f, 10.0f, 8, 0.0f},
        {2.3f, 2.0f, 10.0f, 2, 1.0f},     // below b + 0.5: index b
        {5.75f, 2.0f, 10.0f, 5, 0.75f},   // interior u is a - 0.5, not relative to b
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "a " << c.a << " b " << c.b << " c " << c.c);
        std::int32_t index = -99;
        float weight = -99.0f;
        axis_weight(c.a, c.b, c.c, index, weight);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(weight, c.weight);
    }
}

// A coordinate whose fraction is not a binary fraction: u = a - 0.5 and the
// weight 1 - (u - index) are each rounded to single precision. For u in
// [8, 16) both steps are exact in float, so the weight is known exactly.
TEST(AxisWeight, InteriorWeightIsOneMinusTheFractionOfU)
{
    for (float a : {8.6f, 9.4f, 11.13f, 15.9f}) {
        SCOPED_TRACE(a);
        const float u = a - 0.5f;
        const float whole = static_cast<float>(static_cast<int>(u));
        std::int32_t index = -99;
        float weight = -99.0f;
        axis_weight(a, 0.0f, 20.0f, index, weight);
        EXPECT_EQ(index, static_cast<std::int32_t>(whole));
        EXPECT_EQ(weight, 1.0f - (u - whole));
    }
}

TEST(TrilinearSample, AtASampleCentreReturnsThatSample)
{
    Grid g(4, 5, 6);
    make_random(g, 7u);
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x) {
                const float px = static_cast<float>(x) + 0.5f;
                const float py = static_cast<float>(y) + 0.5f;
                const float pz = static_cast<float>(z) + 0.5f;
                EXPECT_EQ(trilinear_sample(g.volume(), px, py, pz), g.at(x, y, z))
                    << "(" << x << ", " << y << ", " << z << ")";
            }
}

// Three quarters of the way from one centre to the next along one axis, on
// centres along the other two: 0.75 v(i) + 0.25 v(i + 1), evaluated exactly
// and rounded once to single precision. Every pair of neighbours along each
// axis is tried, so a blend rounded twice would show.
TEST(TrilinearSample, BetweenTwoCentresBlendsThemByDistance)
{
    Grid g(4, 5, 6);
    make_random(g, 11u);
    const int size[3] = {4, 5, 6};
    int compared = 0;
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x)
                for (int axis = 0; axis < 3; ++axis) {
                    const int lower[3] = {x, y, z};
                    if (lower[axis] + 1 >= size[axis]) continue;
                    int upper[3] = {x, y, z};
                    upper[axis] += 1;
                    float p[3];
                    for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(lower[k]) + 0.5f;
                    p[axis] = static_cast<float>(lower[axis]) + 0.75f;
                    const double blend = 0.75 * static_cast<double>(g.at(lower[0], lower[1], lower[2])) +
                                         0.25 * static_cast<double>(g.at(upper[0], upper[1], upper[2]));
                    EXPECT_EQ(trilinear_sample(g.volume(), p[0], p[1], p[2]), static_cast<float>(blend))
                        << "axis " << axis << " from (" << x << ", " << y << ", " << z << ")";
                    ++compared;
                }
    EXPECT_EQ(compared, 3 * 5 * 6 + 4 * 4 * 6 + 4 * 5 * 5);
}

// A general point: the x blends first, then y, then z, each rounded to
// single precision. The weights (0.75, 0.25, 0.5) are exact, so the expected
// value follows from the samples alone.
TEST(TrilinearSample, BlendsAlongXThenYThenZ)
{
    Grid g(4, 5, 6);
    make_random(g, 13u);
    // x = 1.75: samples 1 and 2, weight 0.75; y = 3.25: samples 2 and 3,
    // weight 0.25; z = 4.0: samples 3 and 4, weight 0.5.
    const double wx = 0.75, wy = 0.25, wz = 0.5;
    float q[2];
    for (int dz = 0; dz < 2; ++dz) {
        float p[2];
        for (int dy = 0; dy < 2; ++dy)
            p[dy] = static_cast<float>(wx * static_cast<double>(g.at(1, 2 + dy, 3 + dz)) +
                                       (1.0 - wx) * static_cast<double>(g.at(2, 2 + dy, 3 + dz)));
        q[dz] = static_cast<float>(wy * static_cast<double>(p[0]) + (1.0 - wy) * static_cast<double>(p[1]));
    }
    const float expected = static_cast<float>(wz * static_cast<double>(q[0]) + (1.0 - wz) * static_cast<double>(q[1]));
    EXPECT_EQ(trilinear_sample(g.volume(), 1.75f, 3.25f, 4.0f), expected);
}

TEST(TrilinearSample, BeyondTheOuterCentresTakesTheOuterSample)
{
    Grid g(4, 5, 6);
    make_random(g, 17u);
    EXPECT_EQ(trilinear_sample(g.volume(), 0.1f, 2.5f, 3.5f), g.at(0, 2, 3));
    EXPECT_EQ(trilinear_sample(g.volume(), 3.9f, 2.5f, 3.5f), g.at(3, 2, 3));
    EXPECT_EQ(trilinear_sample(g.volume(), 1.5f, 0.0f, 5.8f), g.at(1, 0, 5));
    EXPECT_EQ(trilinear_sample(g.volume(), 1.5f, 4.7f, 0.3f), g.at(1, 4, 0));
}

// R = 2 + 2 scale truncated. A keypoint at R on an axis fits, one just below
// does not; one at size - R does not, one just below does. Sizes differ per
// axis, and a rejected call writes nothing into the patch volume.
TEST(SamplePatch, BorderRadiusIsTwoPlusTwiceTheScaleTruncated)
{
    struct Case {
        float scale;
        float radius;
    };
    const Case cases[] = {{0.0f, 2.0f}, {1.0f, 4.0f}, {1.24f, 4.0f}, {1.5f, 5.0f}, {1.6f, 5.0f}, {2.5f, 7.0f}};
    const float size[3] = {20.0f, 21.0f, 22.0f};
    for (const Case& c : cases) {
        for (int axis = 0; axis < 3; ++axis) {
            struct Probe {
                float coordinate;
                int expected;
            };
            const Probe probes[] = {{c.radius, 0},
                                    {c.radius - 0.01f, -1},
                                    {size[axis] - c.radius, -1},
                                    {size[axis] - c.radius - 0.01f, 0}};
            for (const Probe& p : probes) {
                float position[3] = {10.0f, 10.5f, 11.0f};
                position[axis] = p.coordinate;
                SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " axis " << axis << " at "
                                                  << p.coordinate);
                Scene s(20, 21, 22);
                const Feature f = keypoint(position[0], position[1], position[2], c.scale);
                EXPECT_EQ(s.sample(f), p.expected);
                if (p.expected != 0) {
                    EXPECT_TRUE(s.patch_untouched());
                }
            }
        }
    }
}

// With scale 1 the grid steps by 0.4 from x - 2 to x + 2. Keypoint
// coordinates on sample centres put the outermost grid points on centres
// too (x +- 5 * 0.4f rounds to x +- 2 exactly), so the corners, face
// centres and the middle of the patch are samples of the level.
TEST(SamplePatch, ScaleOneSpansTwoVoxelsEachWay)
{
    Scene s(12, 13, 14);
    const Feature f = keypoint(6.5f, 7.5f, 8.5f, 1.0f);
    ASSERT_EQ(s.sample(f), 0);
    for (int k : {-5, 0, 5})
        for (int j : {-5, 0, 5})
            for (int i : {-5, 0, 5}) {
                const int x = 6 + 2 * i / 5, y = 7 + 2 * j / 5, z = 8 + 2 * k / 5;
                EXPECT_EQ(s.patch.at(i + 5, j + 5, k + 5), s.level.at(x, y, z))
                    << "grid (" << i << ", " << j << ", " << k << ")";
            }
}

// Scale 1.25 steps by exactly 0.5, so on the ramp every grid point has an
// exact value: the patch shows where each of the 1331 samples is stored.
TEST(DescribeFeature, PatchIsStoredXFastestThenYThenZ)
{
    Scene s(12, 13, 14);
    Feature f = keypoint(6.5f, 6.0f, 7.5f, 1.25f);
    const Feature before = f;
    ASSERT_EQ(s.describe(f), 0);
    for (int k = 0; k < 11; ++k)
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 11; ++i) {
                const float px = 6.5f + 0.5f * static_cast<float>(i - 5);
                const float py = 6.0f + 0.5f * static_cast<float>(j - 5);
                const float pz = 7.5f + 0.5f * static_cast<float>(k - 5);
                const float expected = (px - 0.5f) + 16.0f * (py - 0.5f) + 256.0f * (pz - 0.5f);
                ASSERT_EQ(f.patch[(k * 11 + j) * 11 + i], expected) << "grid (" << i << ", " << j << ", " << k << ")";
            }
    // Zero gradients: the frame step wrote its identity frame. Position,
    // scale, flags and the reserved pair are left alone.
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int n = 0; n < 9; ++n) EXPECT_EQ(f.frame[n], identity[n]);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(f.eigenvalues[n], 0.0f);
    EXPECT_EQ(f.flags, before.flags);
    EXPECT_EQ(f.x, before.x);
    EXPECT_EQ(f.y, before.y);
    EXPECT_EQ(f.z, before.z);
    EXPECT_EQ(f.scale, before.scale);
    EXPECT_EQ(std::memcmp(f.reserved, before.reserved, sizeof f.reserved), 0);
}

TEST(DescribeFeature, CentreOfThePatchIsTheValueAtTheKeypoint)
{
    Scene s(12, 13, 14);
    make_random(s.level, 19u);
    for (float scale : {0.3f, 1.0f, 1.7f}) {
        SCOPED_TRACE(scale);
        Feature f = keypoint(6.3f, 5.8f, 7.1f, scale);
        ASSERT_EQ(s.describe(f), 0);
        EXPECT_EQ(f.patch[665], trilinear_sample(s.level.volume(), 6.3f, 5.8f, 7.1f));
    }
}

// Scale 1 at x = 2: the frame window (r = 1) fits, the patch (R = 4) does
// not. The call fails after the frame step has written frame and
// eigenvalues; the patch and everything else stay as they were.
TEST(DescribeFeature, PatchThatDoesNotFitRejectsAfterTheFrameStep)
{
    Scene s(12, 13, 14);
    const Feature before = keypoint(2.0f, 6.5f, 7.0f, 1.0f);

    Feature frame_only = before;
    ASSERT_EQ(compute_local_frame(frame_only, s.gx.volume(), s.gy.volume(), s.gz.volume()), 0);

    Feature f = before;
    EXPECT_EQ(s.describe(f), -1);
    EXPECT_TRUE(s.patch_untouched());
    EXPECT_EQ(std::memcmp(f.patch, before.patch, sizeof f.patch), 0);
    EXPECT_EQ(std::memcmp(f.frame, frame_only.frame, sizeof f.frame), 0);
    EXPECT_EQ(std::memcmp(f.eigenvalues, frame_only.eigenvalues, sizeof f.eigenvalues), 0);
    EXPECT_EQ(f.flags, before.flags);
    EXPECT_EQ(f.x, before.x);
    EXPECT_EQ(f.scale, before.scale);
}

TEST(DescribeFeature, WindowThatDoesNotFitLeavesTheRecordUnchanged)
{
    Scene s(12, 13, 14);
    Feature f = keypoint(6.5f, 0.5f, 7.0f, 1.0f);
    const Feature before = f;
    EXPECT_EQ(s.describe(f), -1);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    EXPECT_TRUE(s.patch_untouched());
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

// Interpolation reads two samples on every axis, so a level with an axis of
// one sample has no patch, whatever the scale: a scale of -0.6 makes the
// patch radius 0 and would otherwise let the grid sample the single slice.
TEST(SamplePatch, ALevelWithAnAxisOfOneSampleHasNoPatch)
{
    for (int axis = 0; axis < 3; ++axis) {
        const int sizes[3] = {axis == 0 ? 1 : 9, axis == 1 ? 1 : 8, axis == 2 ? 1 : 7};
        quorvex_test::OwnedVolume level_storage(sizes[0], sizes[1], sizes[2], 2.0f);
        const Volume& level = level_storage.v;
        quorvex_test::OwnedVolume patch_storage(PATCH_SIDE, PATCH_SIDE, PATCH_SIDE, 5.0f);
        Volume& patch = patch_storage.v;
        Feature f{};
        f.x = axis == 0 ? 0.2f : 4.3f;
        f.y = axis == 1 ? 0.2f : 3.2f;
        f.z = axis == 2 ? 0.2f : 3.1f;
        f.scale = -0.6f;
        EXPECT_EQ(sample_patch(f, patch, level), -1) << "axis " << axis;
        EXPECT_EQ(volume_value_at(patch, 5, 5, 5), 5.0f) << "axis " << axis;
    }
}

}  // namespace
}  // namespace quorvex
