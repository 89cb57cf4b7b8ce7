#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "register/pyramid.h"

namespace {

// Samples that change from one voxel to the next in every direction.
std::vector<float> wavy(std::int64_t nx, std::int64_t ny, std::int64_t nz)
{
    std::vector<float> v(static_cast<std::size_t>(nx * ny * nz));
    std::size_t o = 0;
    for (std::int64_t k = 0; k < nz; ++k)
        for (std::int64_t j = 0; j < ny; ++j)
            for (std::int64_t i = 0; i < nx; ++i)
                v[o++] = static_cast<float>(std::sin(0.7 * static_cast<double>(i) + 0.3 * static_cast<double>(j)) +
                                            std::cos(1.3 * static_cast<double>(k) - 0.2 * static_cast<double>(i)) +
                                            0.01 * static_cast<double>((i * 7 + j * 13 + k * 29) % 17));
    return v;
}

std::vector<float> taps_of(double sigma)
{
    std::vector<float> taps;
    for (double w : quorvex::gaussian_weights(sigma)) taps.push_back(static_cast<float>(w));
    return taps;
}

// One axis of a blur as its description states it, one output at a time:
// the taps summed in order over the samples along `axis` (the faces'
// values repeated beyond them), every `factor`-th output kept.
std::vector<float> blur_axis_by_output(const std::vector<float>& in, std::int64_t (&n)[3], int axis,
                                       const std::vector<float>& taps, int factor)
{
    std::int64_t m[3] = {n[0], n[1], n[2]};
    m[axis] = (n[axis] + factor - 1) / factor;
    const auto radius = static_cast<std::int64_t>(taps.size() / 2);
    std::vector<float> out(static_cast<std::size_t>(m[0] * m[1] * m[2]));
    for (std::int64_t k = 0; k < m[2]; ++k)
        for (std::int64_t j = 0; j < m[1]; ++j)
            for (std::int64_t i = 0; i < m[0]; ++i) {
                float sum = 0.0f;
                for (std::int64_t t = 0; t < static_cast<std::int64_t>(taps.size()); ++t) {
                    std::int64_t at[3] = {i, j, k};
                    at[axis] = std::min(std::max(at[axis] * factor + t - radius, std::int64_t{0}), n[axis] - 1);
                    sum += taps[static_cast<std::size_t>(t)] *
                           in[static_cast<std::size_t>((at[2] * n[1] + at[1]) * n[0] + at[0])];
                }
                out[static_cast<std::size_t>((k * m[1] + j) * m[0] + i)] = sum;
            }
    for (int c = 0; c < 3; ++c) n[c] = m[c];
    return out;
}

// The blurs made a block of outputs at a time, tap by tap across the
// block, give the bits of the taps summed one output at a time: along
// rows (each block reading its own run of samples, the ends clamped),
// across rows and planes, with and without keeping every other sample;
// rows of every length from 5 to 64 samples, so that a block ends at
// every place against the clamped ends and the tails.
TEST(PyramidBlur, GivesTheBitsOfTheTapsSummedOneOutputAtATime)
{
    quorvex::ThreadTeam team(2);
    for (std::int64_t nx = 5; nx <= 64; ++nx) {
        SCOPED_TRACE(nx);
        const std::int64_t ny = 19, nz = 11;
        const std::vector<float> samples = wavy(nx, ny, nz);

        // Blurred further: each axis by its own width, no sample dropped.
        quorvex::PyramidLevel level;
        level.samples = quorvex::VolumeBuffer(nx, ny, nz);
        std::memcpy(level.samples.data(), samples.data(), samples.size() * sizeof(float));
        level.x = nx;
        level.y = ny;
        level.z = nz;
        const double spacing[3] = {0.8, 1.1, 1.7};
        for (int c = 0; c < 3; ++c) level.affine[c][c] = spacing[c];
        level.affine[3][3] = 1;
        ASSERT_EQ(quorvex::affine_invert(level.affine, level.inverse), 1);
        const double extra = 1.9;
        const quorvex::PyramidLevel blurred = quorvex::pyramid_blurred(level, extra, team);
        std::vector<float> expected = samples;
        std::int64_t n[3] = {nx, ny, nz};
        for (int c = 0; c < 3; ++c) expected = blur_axis_by_output(expected, n, c, taps_of(extra / spacing[c]), 1);
        ASSERT_EQ(blurred.samples.volume_size(), expected.size());
        EXPECT_EQ(std::memcmp(blurred.samples.data(), expected.data(), expected.size() * sizeof(float)), 0);

        // A pyramid's first level of a volume of 1 x 1 x 2 mm: 2 mm of blur,
        // x and y halved (from half a voxel of blur to 2 mm), z blurred
        // from 1 mm to 2 mm and kept whole.
        quorvex::PlacedVolume placed{quorvex::VolumeView{samples.data(), nx, ny, nz}};
        const double voxel[3] = {1.0, 1.0, 2.0};
        for (int c = 0; c < 3; ++c) placed.affine[c][c] = voxel[c];
        placed.affine[3][3] = 1;
        const quorvex::Pyramid pyramid = quorvex::pyramid_build(placed, 2, team);
        ASSERT_EQ(pyramid.levels.size(), 2u);
        const quorvex::PyramidLevel& first = pyramid.levels[1];
        expected = samples;
        n[0] = nx;
        n[1] = ny;
        n[2] = nz;
        for (int c = 0; c < 3; ++c) {
            const double carried = 0.5 * voxel[c];
            const int factor = c < 2 && n[c] >= 8 ? 2 : 1;
            expected = blur_axis_by_output(expected, n, c, taps_of(std::sqrt(4.0 - carried * carried) / voxel[c]), factor);
        }
        ASSERT_EQ(first.x, n[0]);
        ASSERT_EQ(first.y, n[1]);
        ASSERT_EQ(first.z, n[2]);
        EXPECT_EQ(std::memcmp(first.samples.data(), expected.data(), expected.size() * sizeof(float)), 0);
    }
}

}  // namespace
