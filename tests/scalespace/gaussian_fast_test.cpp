// The accelerated smoothing against the line-by-line reference: the same bits
// in the destination for every instruction set, thread count and shape.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "scalespace/gaussian.h"
#include "support/volume_fixture.h"
#include "base/isa.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::fill_uniform;
using quorvex_test::OwnedVolume;
using quorvex_test::same_bits;
using quorvex_test::Shape;
using quorvex_test::shape_name;
using quorvex_test::supported_isas;

// Deterministic samples in -1..1, with NaN and infinities sprinkled in when
// asked: both paths must carry them through the same sums.
void fill(OwnedVolume& volume, std::uint32_t seed, bool specials)
{
    fill_uniform(volume, seed);
    if (specials && volume.size() > 7) {
        volume.v.data[volume.size() / 3] = std::numeric_limits<float>::quiet_NaN();
        volume.v.data[volume.size() / 2] = std::numeric_limits<float>::infinity();
        volume.v.data[volume.size() - 2] = -std::numeric_limits<float>::infinity();
        volume.v.data[1] = -0.0f;
    }
}

class SmoothFastMatchesReference : public ::testing::TestWithParam<Shape> {};

TEST_P(SmoothFastMatchesReference, ForEveryIsaSigmaAndThreadCount)
{
    const Shape s = GetParam();
    OwnedVolume source(s.x, s.y, s.z), scratch(s.x, s.y, s.z), expected(s.x, s.y, s.z), got(s.x, s.y, s.z);
    for (bool specials : {false, true}) {
        fill(source, static_cast<std::uint32_t>(s.x * 131 + s.y * 17 + s.z), specials);
        for (float sigma : {0.0f, 1.2262735f, 1.5198685f, 3.0900156f}) {
            const int reference_result = gaussian_smooth(source.v, scratch.v, expected.v, sigma, 0.01f);
            for (Isa isa : supported_isas()) {
                for (int threads : {1, 2}) {
                    omp_set_num_threads(threads);
                    std::fill(got.v.data, got.v.data + got.size(), 12345.0f);
                    const int fast_result = gaussian_smooth_fast(source.v, got.v, sigma, 0.01f, isa);
                    SCOPED_TRACE(std::string(isa_name(isa)) + " threads " + std::to_string(threads) + " sigma " +
                                 std::to_string(sigma) + (specials ? " with NaN/inf" : ""));
                    ASSERT_EQ(fast_result, reference_result);
                    if (reference_result == 1) {
                        EXPECT_TRUE(same_bits(got.v.data, expected.v.data, got.size()));
                    }
                }
            }
        }
    }
}

// Odd sizes, axes shorter than the kernel, single and double slices, and
// axes of 1 to 3 voxels.
INSTANTIATE_TEST_SUITE_P(Shapes, SmoothFastMatchesReference,
                         ::testing::Values(Shape{1, 1, 2}, Shape{1, 1, 3}, Shape{2, 3, 2}, Shape{3, 3, 3},
                                           Shape{5, 4, 2}, Shape{9, 7, 6}, Shape{17, 3, 11}, Shape{33, 29, 5},
                                           Shape{40, 2, 37}, Shape{67, 45, 23}, Shape{130, 9, 4},
                                           Shape{20, 20, 1}, Shape{14, 14, 1}, Shape{13, 40, 1},
                                           Shape{150, 31, 1}),
                         [](const ::testing::TestParamInfo<Shape>& param) { return shape_name(param.param); });

TEST(SmoothFast, PinnedValuesOfATwoVoxelLine)
{
    // A 1 x 1 x 2 volume with sigma 1.6: each voxel is tap[6]*own + tap[7]*other
    // (pass z) after passes x and y multiplied it by tap[6] twice. Values that
    // a fused multiply-add or a reordered sum would round differently.
    OwnedVolume source(1, 1, 2), scratch(1, 1, 2), got(1, 1, 2);
    source.v.data[0] = 1.0f + 1.0f / 1024.0f;
    source.v.data[1] = 3.0f - 1.0f / 4096.0f;
    const int length = gaussian_kernel_size(1.6f, 0.01f);
    ASSERT_EQ(length, 13);
    std::vector<unsigned char> storage(4 * 13);
    Raster kernel{13, 1, 52, 32, storage.data(), 0, 0, 0};
    gaussian_kernel_fill(kernel, 1.6f, 6.0f);
    auto* taps = reinterpret_cast<float*>(storage.data());
    float sum = 0.0f;
    for (int i = 0; i < 13; ++i) sum = sum + taps[i];
    for (int i = 0; i < 13; ++i) taps[i] = taps[i] / sum;
    float after_xy[2];
    for (int k = 0; k < 2; ++k) {
        float v = 0.0f + taps[6] * source.v.data[k];
        v = 0.0f + taps[6] * v;
        after_xy[k] = v;
    }
    const float expected0 = (0.0f + taps[6] * after_xy[0]) + taps[7] * after_xy[1];
    const float expected1 = (0.0f + taps[5] * after_xy[0]) + taps[6] * after_xy[1];
    for (Isa isa : supported_isas()) {
        ASSERT_EQ(gaussian_smooth_fast(source.v, got.v, 1.6f, 0.01f, isa), 1);
        EXPECT_EQ(got.v.data[0], expected0) << isa_name(isa);
        EXPECT_EQ(got.v.data[1], expected1) << isa_name(isa);
    }
}

}  // namespace
}  // namespace quorvex
