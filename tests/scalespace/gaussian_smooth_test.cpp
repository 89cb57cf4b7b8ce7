#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scalespace/gaussian.h"
#include "scalespace/reference_smoothing.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::first_bit_difference;
using quorvex_test::Grid;
using quorvex_test::OwnedVolume;
using quorvex_test::random_grid;
using quorvex_test::reference_smooth;
using quorvex_test::reference_taps;

constexpr float SENTINEL = -4242.5f;

std::string size_text(int x, int y, int z, float sigma)
{
    return std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z) + ", sigma " +
           std::to_string(sigma);
}

struct SmoothCase {
    int x, y, z;
    float sigma;
};

// Runs gaussian_smooth on a random volume and compares every voxel with the
// plain reference, bit for bit; the source must come back unchanged.
void expect_matches_reference(const SmoothCase& c, unsigned seed)
{
    SCOPED_TRACE(size_text(c.x, c.y, c.z, c.sigma));
    const Grid input = random_grid(c.x, c.y, c.z, seed);
    OwnedVolume source(input);
    OwnedVolume scratch(c.x, c.y, c.z, SENTINEL);
    OwnedVolume destination(c.x, c.y, c.z, SENTINEL);

    ASSERT_EQ(gaussian_smooth(source.v, scratch.v, destination.v, c.sigma, 0.01f), 1);

    EXPECT_EQ(first_bit_difference(destination.grid(), reference_smooth(input, c.sigma)), -1);
    EXPECT_EQ(first_bit_difference(source.grid(), input), -1);
}

TEST(GaussianSmooth, ThreeDimensionalVolumesMatchThePlainSeparableSum)
{
    const SmoothCase cases[] = {
        {5, 4, 2, 1.6f},   // two slices: smoothed along z too, padded on both sides
        {9, 7, 6, 1.6f},   {1, 1, 3, 1.6f},  {3, 3, 3, 1.0f},  // every axis shorter than the kernel
        {2, 3, 2, 0.5f},   {17, 5, 9, 2.0f}, {6, 11, 4, 3.2f}, {20, 18, 16, 1.5198685f},
        {4, 30, 7, 1.2262735f},
    };
    unsigned seed = 1;
    for (const SmoothCase& c : cases) expect_matches_reference(c, seed++);
}

TEST(GaussianSmooth, SingleSliceVolumesMatchThePlainSeparableSum)
{
    const SmoothCase cases[] = {
        {14, 14, 1, 1.6f}, {20, 15, 1, 1.0f}, {8, 9, 1, 0.5f}, {30, 24, 1, 3.2f}, {2, 2, 1, 0.0f},
    };
    unsigned seed = 100;
    for (const SmoothCase& c : cases) expect_matches_reference(c, seed++);
}

TEST(GaussianSmooth, SigmaZeroCopiesTheSource)
{
    const SmoothCase cases[] = {{5, 4, 3, 0.0f}, {1, 1, 2, 0.0f}, {2, 2, 1, 0.0f}, {7, 3, 1, 0.0f}};
    unsigned seed = 200;
    for (const SmoothCase& c : cases) {
        SCOPED_TRACE(size_text(c.x, c.y, c.z, c.sigma));
        const Grid input = random_grid(c.x, c.y, c.z, seed++);
        OwnedVolume source(input);
        OwnedVolume scratch(c.x, c.y, c.z, SENTINEL);
        OwnedVolume destination(c.x, c.y, c.z, SENTINEL);
        ASSERT_EQ(gaussian_smooth(source.v, scratch.v, destination.v, 0.0f, 0.01f), 1);
        EXPECT_EQ(first_bit_difference(destination.grid(), input), -1);
    }
}

TEST(GaussianSmooth, SingleSliceNotLargerThanTheKernelIsRefusedUntouched)
{
    struct Case {
        int x, y;
        float sigma;
        int result;
    };
    const Case cases[] = {
        {13, 20, 1.6f, 0}, {20, 13, 1.6f, 0}, {13, 13, 1.6f, 0}, {14, 14, 1.6f, 1},
        {7, 8, 0.5f, 0},   {8, 8, 0.5f, 1},   // 7 taps
        {1, 5, 0.0f, 0},   {5, 1, 0.0f, 0},   // even the single tap needs two voxels
    };
    unsigned seed = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(size_text(c.x, c.y, 1, c.sigma));
        const Grid input = random_grid(c.x, c.y, 1, seed++);
        OwnedVolume source(input);
        OwnedVolume scratch(c.x, c.y, 1, SENTINEL);
        OwnedVolume destination(c.x, c.y, 1, SENTINEL);

        EXPECT_EQ(gaussian_smooth(source.v, scratch.v, destination.v, c.sigma, 0.01f), c.result);

        if (c.result == 0) {
            const Grid untouched(c.x, c.y, 1, SENTINEL);
            EXPECT_EQ(first_bit_difference(scratch.grid(), untouched), -1);
            EXPECT_EQ(first_bit_difference(destination.grid(), untouched), -1);
        } else {
            EXPECT_EQ(first_bit_difference(destination.grid(), reference_smooth(input, c.sigma)), -1);
        }
    }
}

// One pass over a constant line: the sum in tap order of taps[j] * c over the
// taps that fall inside the line, the others adding products with zero.
float constant_line(float c, const std::vector<float>& taps, int p, int n)
{
    const int h = static_cast<int>(taps.size()) / 2;
    float sum = 0.0f;
    for (int j = 0; j < static_cast<int>(taps.size()); ++j) {
        const int q = p + j - h;
        const float v = (q >= 0 && q < n) ? c : 0.0f;
        const float product = taps[static_cast<std::size_t>(j)] * v;
        sum = sum + product;
    }
    return sum;
}

TEST(GaussianSmooth, ConstantVolumeKeepsItsValueAwayFromTheFacesAndFadesTowardsThem)
{
    // Every size is at least 2h + 1 = 13, so some voxels see the whole kernel
    // on every axis, and above h + 1, so a corner sees taps h .. 12 on each.
    const int X = 15, Y = 16, Z = 17;
    const float c = 3.0f;
    const std::vector<float> taps = reference_taps(1.6f, 0.01f);
    const int h = 6;

    OwnedVolume source(X, Y, Z, c);
    OwnedVolume scratch(X, Y, Z, SENTINEL);
    OwnedVolume destination(X, Y, Z, SENTINEL);
    ASSERT_EQ(gaussian_smooth(source.v, scratch.v, destination.v, 1.6f, 0.01f), 1);
    const Grid result = destination.grid();

    // On a constant volume the x pass depends on x only, the y pass on x and
    // y, so each voxel is three nested one-line sums.
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < Y; ++j)
            for (int i = 0; i < X; ++i) {
                const float expected =
                    constant_line(constant_line(constant_line(c, taps, i, X), taps, j, Y), taps, k, Z);
                ASSERT_EQ(result.at(i, j, k), expected) << "voxel " << i << ", " << j << ", " << k;
            }

    for (int k = h; k < Z - h; ++k)
        for (int j = h; j < Y - h; ++j)
            for (int i = h; i < X - h; ++i)
                // c only to rounding: three passes of 13 rounded products and
                // sums over taps whose sum is 1 to a few ulps.
                ASSERT_NEAR(static_cast<double>(result.at(i, j, k)), static_cast<double>(c),
                            64.0 * static_cast<double>(FLT_EPSILON) * static_cast<double>(c))
                    << "voxel " << i << ", " << j << ", " << k;

    // The corner keeps c times the cube of the tail sum of the kernel; about
    // 0.2438 c for sigma 1.6, stated to four places.
    float tail = c;
    for (int pass = 0; pass < 3; ++pass) {
        float sum = 0.0f;
        for (int j = h; j < 13; ++j) {
            const float product = taps[static_cast<std::size_t>(j)] * tail;
            sum = sum + product;
        }
        tail = sum;
    }
    EXPECT_EQ(result.at(0, 0, 0), tail);
    EXPECT_NEAR(static_cast<double>(result.at(0, 0, 0) / c), 0.2438, 5e-5);
}

}  // namespace
}  // namespace quorvex
