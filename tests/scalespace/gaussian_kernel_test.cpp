#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raster/raster.h"
#include "scalespace/gaussian.h"
#include "scalespace/reference_smoothing.h"

namespace quorvex {
namespace {

using quorvex_test::reference_kernel_length;
using quorvex_test::reference_raw_taps;
using quorvex_test::reference_taps;

struct LengthCase {
    float sigma;
    float threshold;
    int length;
};

TEST(GaussianKernelSize, LengthFollowsSigmaAndCutoff)
{
    const LengthCase cases[] = {
        {0.0f, 0.01f, 1},   // no blur: the single tap
        {0.0f, 2.0f, 1},    // sigma 0 wins over a cut-off above 1
        {0.5f, 0.01f, 7},   {1.0f, 0.01f, 11}, {1.6f, 0.01f, 13},
        {2.0f, 0.01f, 17},  {3.2f, 0.01f, 23},
        {0.01f, 0.01f, 5},  // the shortest kernel of any positive sigma
        {1.6f, 1.0f, 5},    // limit equal to the peak is not above it; exp(q) < 1 at m = 1
        {0.5f, 1.0f, 5},
        {1.6f, std::nextafter(1.0f, 2.0f), 3},  // any cut-off above 1
        {1.6f, 2.0f, 3},
        {30.0f, 2.0f, 3},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE("sigma " + std::to_string(c.sigma) + ", threshold " + std::to_string(c.threshold));
        EXPECT_EQ(gaussian_kernel_size(c.sigma, c.threshold), c.length);
        // The reference the smoothing tests rely on agrees with the table.
        EXPECT_EQ(reference_kernel_length(c.sigma, c.threshold), c.length);
    }
}

TEST(GaussianKernelSize, AGaussianExactlyAtTheCutoffIsNotBelowIt)
{
    // For sigma 1 the Gaussian at distance 1 is exp(-0.5) rounded to single
    // precision. With that as the cut-off, distance 1 does not stop the
    // search and distance 2 does: 7 taps. Just above it, distance 1 stops: 5.
    const auto at_one = static_cast<float>(std::exp(-0.5));
    EXPECT_EQ(gaussian_kernel_size(1.0f, at_one), 7);
    EXPECT_EQ(gaussian_kernel_size(1.0f, std::nextafter(at_one, 1.0f)), 5);
}

TEST(GaussianKernelSize, StopsAtTheFirstDistanceBelowTheCutoff)
{
    // A sweep of sigmas and cut-offs against the plain loop: an off-by-one in
    // the stopping test or a comparison with <= shows up at some boundary.
    for (int step = 1; step <= 160; ++step) {
        const float sigma = static_cast<float>(step) * 0.05f;
        for (const float threshold : {0.01f, 0.1f, 0.5f, 0.001f}) {
            SCOPED_TRACE("sigma " + std::to_string(sigma) + ", threshold " + std::to_string(threshold));
            EXPECT_EQ(gaussian_kernel_size(sigma, threshold), reference_kernel_length(sigma, threshold));
        }
    }
}

std::vector<float> library_raw_taps(float sigma)
{
    const int length = gaussian_kernel_size(sigma, 0.01f);
    Raster kernel;
    raster_init(kernel);
    RasterOwner owner(kernel);
    if (!raster_define(kernel, 1, length, 4 * length, 32)) return {};
    EXPECT_EQ(gaussian_kernel_fill(kernel, sigma, static_cast<float>(length / 2)), 1);
    std::vector<float> taps(static_cast<std::size_t>(length));
    std::memcpy(taps.data(), kernel.pixels, taps.size() * sizeof(float));
    return taps;
}

TEST(GaussianKernelFill, TapsAreTheRoundedGaussianBitForBit)
{
    // The base blur and the five level blurs of an octave, and a few others.
    for (const float sigma : {0.5f, 1.0f, 1.2262735f, 1.5198685f, 1.6f, 1.9465879f, 3.0900156f, 3.2f}) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        const std::vector<float> taps = library_raw_taps(sigma);
        const std::vector<float> expected = reference_raw_taps(sigma, gaussian_kernel_size(sigma, 0.01f));
        ASSERT_EQ(taps.size(), expected.size());
        EXPECT_EQ(std::memcmp(taps.data(), expected.data(), taps.size() * sizeof(float)), 0);
    }
}

TEST(GaussianKernelFill, NormalisedTapsForSigma16)
{
    const std::vector<float> raw = library_raw_taps(1.6f);
    ASSERT_EQ(raw.size(), 13u);

    // Normalised as the smoother does it: the sum in single precision from
    // tap 0 upwards, then every tap divided by it.
    float sum = 0.0f;
    for (float t : raw) sum = sum + t;
    std::vector<float> taps = raw;
    for (float& t : taps) t = t / sum;

    const char* from_centre[] = {"0.249348", "0.205108", "0.114160", "0.042993",
                                 "0.010956", "0.001889", "0.000220"};
    for (int d = 0; d <= 6; ++d) {
        char left[32];
        char right[32];
        std::snprintf(left, sizeof left, "%f", static_cast<double>(taps[static_cast<std::size_t>(6 - d)]));
        std::snprintf(right, sizeof right, "%f", static_cast<double>(taps[static_cast<std::size_t>(6 + d)]));
        EXPECT_STREQ(left, from_centre[d]) << "distance " << d;
        EXPECT_STREQ(right, from_centre[d]) << "distance " << d;
    }
    for (std::size_t i = 0; i < taps.size(); ++i)
        EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]) << "tap " << i;  // d^2 is symmetric

    float total = 0.0f;
    for (float t : taps) total = total + t;
    // 1 only to single precision: each of the 13 quotients is rounded, and so
    // is each of the 12 partial sums (half an ulp of a value below 1 each),
    // which together stay below 8 units of FLT_EPSILON.
    EXPECT_NEAR(static_cast<double>(total), 1.0, 8.0 * static_cast<double>(FLT_EPSILON));

    // The smoothing tests compare against this same kernel.
    const std::vector<float> reference = reference_taps(1.6f, 0.01f);
    ASSERT_EQ(reference.size(), taps.size());
    EXPECT_EQ(std::memcmp(reference.data(), taps.data(), taps.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace quorvex
