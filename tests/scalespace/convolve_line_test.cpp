/*
 * Pins down convolve_line bit for bit. For a kernel of length taps and h = length / 2, output[h +
 * i] must be the float sum of taps[j] * input[i + j], each product rounded and added from j = 0,
 * for i from 0 to n - length - 1. Every other entry must stay untouched. tap_order_sum is the
 * reference for one output and same_bits compares representations, so reordering, widening or
 * fusing fails. Outputs are prefilled with UNWRITTEN to catch writes outside that range, including
 * on lines no longer than the kernel.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scalespace/gaussian.h"
#include "scalespace/reference_smoothing.h"

namespace quorvex {
namespace {

// A value no convolution of the inputs below can produce.
constexpr float UNWRITTEN = -777.25f;

bool same_bits(float a, float b)
{
    // Compares representations, not values, so a last-bit difference or a different sign of zero
    // fails.
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// output[h + i] for one i: each product rounded, added in tap order from 0.
float tap_order_sum(const std::vector<float>& taps, const std::vector<float>& input, int i)
{
    float sum = 0.0f;
    for (std::size_t j = 0; j < taps.size(); ++j) {
        // The product is stored as a float before it is added, so it is rounded on its own rather
        // than fused into the sum.
        const float product = taps[j] * input[static_cast<std::size_t>(i) + j];
        sum = sum + product;
    }
    return sum;
}

TEST(ConvolveLine, SumsRoundedProductsInTapOrder)
{
    // Chosen so that the first output differs in its last bit between the
    // tap order and each plausible shortcut; the test checks that.
    const std::vector<float> taps = {0.1f, 0.7f, 0.2f};
    const std::vector<float> input = {0.1f, 0.2f, 0.4f, 0.7f, 1.3f, 2.9f, 0.6f};
    const int n = static_cast<int>(input.size());

    // This is the reference for output[1], since h is 1 for three taps.
    const float expected_first = tap_order_sum(taps, input, 0);
    double in_double = 0.0;
    float reversed = 0.0f;
    float fused = 0.0f;
    // Builds three shortcuts: a double accumulator, an fma chain and, below, the reversed order.
    for (std::size_t j = 0; j < 3; ++j) {
        in_double += static_cast<double>(taps[j]) * static_cast<double>(input[j]);
        fused = std::fma(taps[j], input[j], fused);
    }
    for (std::size_t j = 3; j-- > 0;) reversed = reversed + taps[j] * input[j];
    // Stops if any shortcut matches, since the check below could then not tell it from the tap
    // order.
    ASSERT_FALSE(same_bits(expected_first, static_cast<float>(in_double)));
    ASSERT_FALSE(same_bits(expected_first, reversed));
    ASSERT_FALSE(same_bits(expected_first, fused));

    std::vector<float> output(input.size(), UNWRITTEN);
    // With n = 7 and length 3, i runs from 0 to 3, so outputs 1 through 4 are written.
    convolve_line(taps.data(), input.data(), output.data(), 3, n);

    EXPECT_TRUE(same_bits(output[1], expected_first)) << output[1] << " vs " << expected_first;
    for (int i = 1; i < n - 3; ++i)
        EXPECT_TRUE(same_bits(output[static_cast<std::size_t>(1 + i)], tap_order_sum(taps, input, i)))
            << "output " << 1 + i;
    // Entry 0 lies before h, and entries 5 and 6 lie at or past n - length + h = 5.
    EXPECT_EQ(output[0], UNWRITTEN);
    EXPECT_EQ(output[5], UNWRITTEN);
    EXPECT_EQ(output[6], UNWRITTEN);
}

TEST(ConvolveLine, WritesExactlyTheEntriesFromHalfWidthToTheEndMinusTheKernel)
{
    struct Case {
        int length;
        int n;
    };
    const Case cases[] = {{1, 4}, {3, 4}, {3, 9}, {5, 6}, {13, 14}, {13, 41}, {23, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", n " + std::to_string(c.n));
        // Each case gets a fixed seed, for example 1341 for length 13 and n 41, while the kernel
        // always uses seed 7.
        const unsigned seed = static_cast<unsigned>(c.length * 100 + c.n);
        const quorvex_test::Grid line = quorvex_test::random_grid(c.n, 1, 1, seed);
        const std::vector<float>& input = line.values;
        const quorvex_test::Grid kernel = quorvex_test::random_grid(c.length, 1, 1, 7u);
        const std::vector<float>& taps = kernel.values;  // no symmetry: the taps must not be reversed
        std::vector<float> output(input.size(), UNWRITTEN);

        convolve_line(taps.data(), input.data(), output.data(), c.length, c.n);

        const int h = c.length / 2;
        for (int p = 0; p < c.n; ++p) {
            const float got = output[static_cast<std::size_t>(p)];
            // The written range is [h, n - length + h); for example, length 5 and n 6 write only
            // entry 2.
            if (p >= h && p < c.n - c.length + h)
                EXPECT_TRUE(same_bits(got, tap_order_sum(taps, input, p - h))) << "entry " << p;
            else
                EXPECT_EQ(got, UNWRITTEN) << "entry " << p;
        }
    }
}

TEST(ConvolveLine, BufferNoLongerThanTheKernelWritesNothing)
{
    struct Case {
        int length;
        int n;
    };
    // n runs from 0 up to the kernel length, so no full window fits and nothing may be written.
    const Case cases[] = {{1, 0}, {1, 1}, {3, 0}, {3, 2}, {3, 3}, {13, 5}, {13, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", n " + std::to_string(c.n));
        const std::vector<float> taps(static_cast<std::size_t>(c.length), 0.5f);
        // Input and output are four entries longer than the kernel, so a stray write just past n
        // still lands inside the buffer and is seen.
        const std::vector<float> input(static_cast<std::size_t>(c.length) + 4, 1.0f);
        std::vector<float> output(input.size(), UNWRITTEN);
        convolve_line(taps.data(), input.data(), output.data(), c.length, c.n);
        for (std::size_t p = 0; p < output.size(); ++p) EXPECT_EQ(output[p], UNWRITTEN) << "entry " << p;
    }
}

}  // namespace
}  // namespace quorvex
