// The frame and description the streamed passes take from the smoothed level
// given plane by plane against the ones taken from stored gradient volumes:
// the same result code and the same bytes in the whole record, for
// keypoints anywhere, at any scale.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "keypoints/describe.h"
#include "keypoints/feature.h"
#include "keypoints/local_frame.h"
#include "support/same_record.h"
#include "support/volume_fixture.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::same_record;
using quorvex_test::OwnedVolume;
using quorvex_test::Shape;
using quorvex_test::shape_name;

class Random {
public:
    explicit Random(std::uint32_t seed) : state_(seed * 2654435761u + 99u) {}
    // Uniform in 0..1.
    float unit()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / 16777216.0f;
    }
    float between(float low, float high) { return low + (high - low) * unit(); }

private:
    std::uint32_t state_;
};

// A level with smooth structure and noise, so the tensors are neither
// degenerate nor alike; NaN and infinities in some voxels when asked.
void fill_level(OwnedVolume& level, std::uint32_t seed, bool nonfinite)
{
    Random random(seed);
    const Volume& v = level.v;
    for (int z = 0; z < v.z; ++z)
        for (int y = 0; y < v.y; ++y)
            for (int x = 0; x < v.x; ++x) {
                const float smooth = std::sin(0.7f * static_cast<float>(x) + 0.2f * static_cast<float>(y)) *
                                     std::cos(0.3f * static_cast<float>(z) - 0.5f * static_cast<float>(y));
                level.v.data[(static_cast<std::ptrdiff_t>(z) * v.y + y) * v.x + x] =
                    10.0f * smooth + random.between(-1.0f, 1.0f);
            }
    if (!nonfinite) return;
    const std::size_t n = level.size();
    const float nonfinite_values[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    for (std::size_t k = 0; k < n / 50 + 1; ++k)
        level.v.data[static_cast<std::size_t>(random.unit() * static_cast<float>(n)) % n] = nonfinite_values[k % 3];
}

// A record full of a byte pattern, so a field one path writes and the other
// does not shows up, with the keypoint's position and scale.
Feature keypoint(float x, float y, float z, float scale)
{
    Feature f;
    std::memset(&f, 0xA7, sizeof f);
    f.flags = 0x5;
    f.x = x;
    f.y = y;
    f.z = z;
    f.scale = scale;
    return f;
}

struct Keypoint {
    float x, y, z, scale;
};

std::string keypoint_name(const Keypoint& k)
{
    char text[160];
    std::snprintf(text, sizeof text, "keypoint (%.9g, %.9g, %.9g) scale %.9g", static_cast<double>(k.x),
                  static_cast<double>(k.y), static_cast<double>(k.z), static_cast<double>(k.scale));
    return text;
}

// Scales on both sides of each rounding of the window radius and of the
// patch reach, below 0.5, zero, negative, huge and not numbers.
const float SCALES[] = {0.0f,    0.3f,  0.49999997f, 0.5f,  0.75f, 1.0f,     1.4999999f,
                        1.5f,    2.2f,  2.5f,        3.25f, 4.6f,  -0.4f,    -3.0f,
                        1.0e9f,  3.0e38f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()};

// Keypoints at random inside and a little outside the level, with random and
// listed scales, and keypoints at and around the window's reach from every
// face.
std::vector<Keypoint> keypoints_for(const Shape& s, std::uint32_t seed)
{
    Random random(seed);
    std::vector<Keypoint> points;
    const float size[3] = {static_cast<float>(s.x), static_cast<float>(s.y), static_cast<float>(s.z)};
    for (int i = 0; i < 400; ++i) {
        const float scale = i % 3 == 0 ? SCALES[static_cast<std::size_t>(i / 3) % std::size(SCALES)]
                                       : random.between(0.0f, 5.0f);
        points.push_back(Keypoint{random.between(-1.5f, size[0] + 1.0f), random.between(-1.5f, size[1] + 1.0f),
                                  random.between(-1.5f, size[2] + 1.0f), scale});
    }
    for (float scale : {0.2f, 0.8f, 1.7f, 2.6f}) {
        const auto r = static_cast<float>(static_cast<int>(scale + 0.5f));
        const float reach = static_cast<float>(static_cast<int>(2.0f + 2.0f * scale));
        for (int axis = 0; axis < 3; ++axis) {
            for (float at : {r - 0.001f, r, r + 0.25f, reach - 0.5f, reach, size[axis] - r - 1.0f,
                             size[axis] - r - 0.999f, size[axis] - r - 0.5f, size[axis] - reach - 0.75f,
                             size[axis] - reach}) {
                float p[3] = {size[0] / 2.0f + 0.3f, size[1] / 2.0f - 0.2f, size[2] / 2.0f + 0.1f};
                p[axis] = at;
                points.push_back(Keypoint{p[0], p[1], p[2], scale});
            }
        }
    }
    // Positions that are not numbers.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        points.push_back(Keypoint{bad, 2.0f, 2.0f, 1.0f});
        points.push_back(Keypoint{2.0f, bad, 2.0f, 1.0f});
        points.push_back(Keypoint{2.0f, 2.0f, bad, 1.0f});
    }
    return points;
}

// Cubes, flat and long shapes, the smallest level with an inner voxel, and a
// single slice.
const Shape SHAPES[] = {{12, 10, 9}, {7, 7, 7}, {20, 6, 15}, {3, 3, 3}, {5, 16, 4}, {24, 24, 24}, {9, 8, 1}};

class FrameFromPlanes : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override
    {
        const Shape s = GetParam();
        level_ = std::make_unique<OwnedVolume>(s);
        gx_ = std::make_unique<OwnedVolume>(s);
        gy_ = std::make_unique<OwnedVolume>(s);
        gz_ = std::make_unique<OwnedVolume>(s);
    }
    // Fills the level and takes its gradient volumes as the plain pass does.
    void make_level(bool nonfinite)
    {
        const Shape s = GetParam();
        fill_level(*level_, static_cast<std::uint32_t>(s.x * 7 + s.y * 11 + s.z * 13) + (nonfinite ? 1u : 0u),
                   nonfinite);
        ASSERT_EQ(volume_gradient(level_->v, gx_->v, gy_->v, gz_->v), 1);
    }

    // The level as the streamed passes give it: every plane by its address.
    LevelPlanes planes()
    {
        const Shape s = GetParam();
        plane_list_.clear();
        for (int z = 0; z < s.z; ++z) plane_list_.push_back(level_->v.data + std::ptrdiff_t{z} * s.x * s.y);
        return LevelPlanes{s.x, s.y, s.z, plane_list_.data(), 0};
    }

    std::unique_ptr<OwnedVolume> level_, gx_, gy_, gz_;
    std::vector<const float*> plane_list_;
};

TEST_P(FrameFromPlanes, SameResultAndRecordAsFromGradientVolumes)
{
    const Shape s = GetParam();
    for (bool nonfinite : {false, true}) {
        make_level(nonfinite);
        const LevelPlanes level = planes();
        int accepted = 0, rejected = 0;
        for (const Keypoint& k : keypoints_for(s, static_cast<std::uint32_t>(s.x + s.y + s.z))) {
            SCOPED_TRACE(keypoint_name(k) + (nonfinite ? " with NaN/inf" : ""));
            Feature expected = keypoint(k.x, k.y, k.z, k.scale);
            Feature got = keypoint(k.x, k.y, k.z, k.scale);
            const int expected_result = compute_local_frame(expected, gx_->v, gy_->v, gz_->v);
            ASSERT_EQ(compute_local_frame_in_planes(got, level), expected_result);
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof(Feature)), 0);
            (expected_result == 0 ? accepted : rejected)++;
        }
        // Both outcomes were compared.
        EXPECT_GT(accepted, 0);
        EXPECT_GT(rejected, 0);
    }
}

// With keep_patch false the patch is only checked to fit: the same result
// and frame, and the record's patch as it was.
TEST_P(FrameFromPlanes, DescriptionGivesTheSameRecordAndPatch)
{
    const Shape s = GetParam();
    OwnedVolume expected_patch(11, 11, 11);
    for (bool nonfinite : {false, true}) {
        make_level(nonfinite);
        const LevelPlanes level = planes();
        int accepted = 0, rejected = 0;
        for (const Keypoint& k : keypoints_for(s, static_cast<std::uint32_t>(s.x * s.y + s.z))) {
            SCOPED_TRACE(keypoint_name(k) + (nonfinite ? " with NaN/inf" : ""));
            volume_fill(expected_patch.v, 31.0f);
            const Feature start = keypoint(k.x, k.y, k.z, k.scale);
            Feature expected = start;
            const int expected_result =
                describe_feature(expected, expected_patch.v, level_->v, gx_->v, gy_->v, gz_->v);
            Feature got = start;
            ASSERT_EQ(describe_feature_in_planes(got, level, true), expected_result);
            ASSERT_TRUE(same_record(got, expected));
            Feature checked = start;
            ASSERT_EQ(describe_feature_in_planes(checked, level, false), expected_result);
            std::memcpy(expected.patch, start.patch, sizeof expected.patch);
            ASSERT_TRUE(same_record(checked, expected));
            (expected_result == 0 ? accepted : rejected)++;
        }
        // The 3 x 3 x 3 level and the single slice are too small for any patch.
        if (s.x >= 7 && s.y >= 7 && s.z >= 7) {
            EXPECT_GT(accepted, 0);
        }
        EXPECT_GT(rejected, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrameFromPlanes, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& param) { return shape_name(param.param); });

}  // namespace
}  // namespace quorvex
