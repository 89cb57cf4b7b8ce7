// The accelerated smoothing against the line-by-line reference: the same bits
// in the destination for every instruction set, thread count and shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "scalespace/gaussian.h"
#include "scalespace/reference_smoothing.h"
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
using quorvex_test::ThreadCount;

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
    ThreadCount thread_count;  // the tests after this one run with the count they started with
    for (bool specials : {false, true}) {
        fill(source, static_cast<std::uint32_t>(s.x * 131 + s.y * 17 + s.z), specials);
        for (float sigma : {0.0f, 1.2262735f, 1.5198685f, 3.0900156f}) {
            const int reference_result = gaussian_smooth(source.v, scratch.v, expected.v, sigma, 0.01f);
            for (Isa isa : supported_isas()) {
                for (int threads : {1, 2}) {
                    thread_count.set(threads);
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

// One zero-padded pass over a line: each output adds taps[j] * line[p + j - h]
// over every tap in tap order, the line counted as zero outside its ends.
// Unfused, each product and each sum is rounded to single precision, as the
// smoother promises; fused, each step is acc = fma(tap, v, acc), which is what
// a compiler that contracts the same loop would produce.
std::vector<float> line_pass(const std::vector<float>& taps, const std::vector<float>& line, bool fused)
{
    const int length = static_cast<int>(taps.size());
    const int h = length / 2;
    const int n = static_cast<int>(line.size());
    std::vector<float> out(line.size());
    for (int p = 0; p < n; ++p) {
        float acc = 0.0f;
        for (int j = 0; j < length; ++j) {
            const int q = p + j - h;
            const float v = (q >= 0 && q < n) ? line[static_cast<std::size_t>(q)] : 0.0f;
            const float tap = taps[static_cast<std::size_t>(j)];
            if (fused) {
                acc = std::fmaf(tap, v, acc);
            } else {
                const float product = tap * v;
                acc = acc + product;
            }
        }
        out[static_cast<std::size_t>(p)] = acc;
    }
    return out;
}

// A 1 x 1 x 2 volume smoothed along x, y (lines of one voxel) and z.
std::vector<float> smooth_two_voxels(const std::vector<float>& taps, float first, float second, bool fused)
{
    std::vector<float> along_z;
    for (float v : {first, second}) along_z.push_back(line_pass(taps, line_pass(taps, {v}, fused), fused)[0]);
    return line_pass(taps, along_z, fused);
}

TEST(SmoothFast, PinnedValuesOfATwoVoxelLine)
{
    // With sigma 1.6 the x and y passes only scale each voxel by tap 6, which
    // a fused multiply-add rounds the same way; the z pass then adds two
    // products, tap 6 * own + tap 7 * other and tap 5 * other + tap 6 * own,
    // and a fused step skips the rounding of the second product. These
    // samples make that show in the last bit of both voxels, and the test
    // asserts that it does, so it keeps its power if the samples change.
    const float first = 3.0f;
    const float second = 2.5f;
    const std::vector<float> taps = quorvex_test::reference_taps(1.6f, 0.01f);
    ASSERT_EQ(taps.size(), 13u);

    const std::vector<float> rounded = smooth_two_voxels(taps, first, second, false);
    const std::vector<float> fused = smooth_two_voxels(taps, first, second, true);
    ASSERT_NE(rounded[0], fused[0]);
    ASSERT_NE(rounded[1], fused[1]);
    // The rounded results, pinned to the nine digits that name a float
    // exactly, so that a change to line_pass cannot pass unnoticed; the fused
    // ones would be 0.0783904716f and 0.077015169f.
    EXPECT_EQ(rounded[0], 0.0783904642f);
    EXPECT_EQ(rounded[1], 0.0770151764f);

    OwnedVolume source(1, 1, 2), scratch(1, 1, 2), got(1, 1, 2);
    source.v.data[0] = first;
    source.v.data[1] = second;
    ASSERT_EQ(gaussian_smooth(source.v, scratch.v, got.v, 1.6f, 0.01f), 1);
    EXPECT_TRUE(same_bits(got.v.data, rounded.data(), 2)) << "reference: " << got.v.data[0] << ", " << got.v.data[1];
    for (Isa isa : supported_isas()) {
        std::fill(got.v.data, got.v.data + got.size(), 12345.0f);
        ASSERT_EQ(gaussian_smooth_fast(source.v, got.v, 1.6f, 0.01f, isa), 1);
        EXPECT_TRUE(same_bits(got.v.data, rounded.data(), 2))
            << isa_name(isa) << ": " << got.v.data[0] << ", " << got.v.data[1];
    }
}

}  // namespace
}  // namespace quorvex
