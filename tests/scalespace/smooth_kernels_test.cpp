// The smoothing kernels the streamed passes run, built per instruction set,
// against a plain zero-padded pass along each axis: the same bits for every
// kernel length, plane shape, band of rows and range of samples, and pinned
// values that a fused or reordered sum would miss.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/isa.h"
#include "scalespace/gaussian.h"
#include "scalespace/reference_smoothing.h"
#include "scalespace/smooth_kernels.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::same_bits;

// The four kernels of one instruction set.
struct Kernels {
    Isa isa;
    SmoothPlaneXy plane_xy;
    SmoothRowsX rows_x;
    SmoothRowsY rows_y;
    SmoothPlanesZ planes_z;
};

std::vector<Kernels> supported_kernels()
{
    const Kernels all[] = {
        {Isa::baseline, smooth_plane_xy_baseline, smooth_rows_x_baseline, smooth_rows_y_baseline,
         smooth_planes_z_baseline},
        {Isa::avx2, smooth_plane_xy_avx2, smooth_rows_x_avx2, smooth_rows_y_avx2, smooth_planes_z_avx2},
        {Isa::avx512, smooth_plane_xy_avx512, smooth_rows_x_avx512, smooth_rows_y_avx512, smooth_planes_z_avx512}};
    std::vector<Kernels> found;
    for (const Kernels& k : all)
        if (isa_supported(k.isa)) found.push_back(k);
    return found;
}

// One zero-padded pass over a line: each output adds taps[j] * line[p + j - h]
// over every tap in tap order, the line counted as zero outside its ends.
// Unfused, each product and each sum is rounded to single precision, as the
// smoother promises; fused, each step is acc = fma(tap, v, acc), which is what
// a compiler that contracts the same loop would produce.
std::vector<float> line_pass(const std::vector<float>& taps, const std::vector<float>& line, bool fused = false)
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

// Deterministic samples in -1..1, with NaN, infinities and a negative zero
// sprinkled in when asked: every path must carry them through the same sums.
std::vector<float> samples(std::size_t n, std::uint32_t seed, bool specials)
{
    std::vector<float> v(n);
    std::uint32_t state = seed * 2654435761u + 7u;
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    if (specials && n > 7) {
        v[n / 3] = std::numeric_limits<float>::quiet_NaN();
        v[n / 2] = std::numeric_limits<float>::infinity();
        v[n - 2] = -std::numeric_limits<float>::infinity();
        v[1] = -0.0f;
    }
    return v;
}

// The kernels of the run's sigmas (the single tap of sigma 0, the base blur,
// the level blurs and a wide one) and two short hand-made ones, of even and
// odd length.
std::vector<std::vector<float>> kernel_table()
{
    std::vector<std::vector<float>> table;
    for (float sigma : {0.0f, 1.2262735f, 1.5198685f, 1.6f, 3.0900156f, 6.1800313f})
        table.push_back(gaussian_taps(sigma, 0.01f));
    table.push_back({0.25f, 0.75f});
    table.push_back({0.125f, 0.5f, 0.25f, 0.125f});
    return table;
}

// Plane shapes: single samples and rows, sizes shorter than the kernels,
// not multiples of 4, 8 or 16, and rows of whole vectors with and without
// a tail.
struct PlaneShape {
    int x, y;
};
const PlaneShape PLANES[] = {{1, 1}, {1, 9}, {3, 2}, {7, 5}, {8, 8}, {13, 4}, {16, 3}, {17, 11}, {33, 6}, {65, 19}};

// Passes x and y of an X by Y plane by the plain line pass.
std::vector<float> reference_plane(const std::vector<float>& taps, const std::vector<float>& plane, int X, int Y)
{
    std::vector<float> along_x(plane.size()), out(plane.size());
    for (int y = 0; y < Y; ++y) {
        const auto row = plane.begin() + static_cast<std::ptrdiff_t>(y) * X;
        const std::vector<float> smoothed = line_pass(taps, std::vector<float>(row, row + X));
        std::copy(smoothed.begin(), smoothed.end(), along_x.begin() + static_cast<std::ptrdiff_t>(y) * X);
    }
    for (int x = 0; x < X; ++x) {
        std::vector<float> column(static_cast<std::size_t>(Y));
        for (int y = 0; y < Y; ++y)
            column[static_cast<std::size_t>(y)] = along_x[static_cast<std::size_t>(y) * static_cast<std::size_t>(X) +
                                                          static_cast<std::size_t>(x)];
        const std::vector<float> smoothed = line_pass(taps, column);
        for (int y = 0; y < Y; ++y)
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(X) + static_cast<std::size_t>(x)] =
                smoothed[static_cast<std::size_t>(y)];
    }
    return out;
}

// A padded row buffer as the streamed passes give it: X + L floats, zero.
std::vector<float> padded_row(int X, int L)
{
    return std::vector<float>(static_cast<std::size_t>(X + L), 0.0f);
}

TEST(SmoothKernels, PlaneXyMatchesThePlainPassesWholeAndByBands)
{
    const std::vector<Kernels> kernels = supported_kernels();
    for (const std::vector<float>& taps : kernel_table()) {
        const int L = static_cast<int>(taps.size());
        for (const PlaneShape& s : PLANES) {
            for (bool specials : {false, true}) {
                const std::size_t n = static_cast<std::size_t>(s.x) * static_cast<std::size_t>(s.y);
                const std::vector<float> source = samples(n, static_cast<std::uint32_t>(s.x * 31 + s.y + L), specials);
                const std::vector<float> expected = reference_plane(taps, source, s.x, s.y);
                for (const Kernels& k : kernels) {
                    SCOPED_TRACE(std::string(isa_name(k.isa)) + ", " + std::to_string(L) + " taps, " +
                                 std::to_string(s.x) + "x" + std::to_string(s.y) + (specials ? ", NaN/inf" : ""));
                    std::vector<float> padded = padded_row(s.x, L), scratch(n, 7.0f), out(n, 12345.0f);
                    k.plane_xy(taps.data(), L, source.data(), out.data(), s.x, s.y, padded.data(), scratch.data());
                    EXPECT_TRUE(same_bits(out.data(), expected.data(), n)) << "whole plane";
                    // Bands of rows, as threads share a plane: pass x of
                    // every band first, then pass y of every band.
                    for (int bands : {2, 3}) {
                        std::vector<float> plane(n, 7.0f), banded(n, 12345.0f);
                        for (int b = 0; b < bands; ++b)
                            k.rows_x(taps.data(), L, source.data(), plane.data(), s.x, s.y * b / bands,
                                     s.y * (b + 1) / bands, padded.data());
                        for (int b = bands - 1; b >= 0; --b)
                            k.rows_y(taps.data(), L, plane.data(), banded.data(), s.x, s.y, s.y * b / bands,
                                     s.y * (b + 1) / bands);
                        EXPECT_TRUE(same_bits(banded.data(), expected.data(), n)) << bands << " bands";
                    }
                }
            }
        }
    }
}

TEST(SmoothKernels, PlanesZMatchesThePlainPassOverEveryRangeOfSamples)
{
    const std::vector<Kernels> kernels = supported_kernels();
    // Plane sizes below, at and beyond one tile of samples.
    for (std::ptrdiff_t plane : {std::ptrdiff_t{5}, std::ptrdiff_t{37}, SMOOTH_Z_TILE, SMOOTH_Z_TILE + 77}) {
        for (const std::vector<float>& taps : kernel_table()) {
            const int L = static_cast<int>(taps.size());
            const int h = L / 2;
            for (int Z : {1, 2, 5, 13, 40}) {
                const std::size_t size = static_cast<std::size_t>(plane);
                std::vector<std::vector<float>> planes;
                for (int z = 0; z < Z; ++z)
                    planes.push_back(samples(size, static_cast<std::uint32_t>(z * 7 + L), z == Z / 2));
                // The expected outputs, sample by sample along z.
                std::vector<std::vector<float>> expected(static_cast<std::size_t>(Z), std::vector<float>(size));
                for (std::size_t i = 0; i < size; ++i) {
                    std::vector<float> line(static_cast<std::size_t>(Z));
                    for (int z = 0; z < Z; ++z) line[static_cast<std::size_t>(z)] = planes[static_cast<std::size_t>(z)][i];
                    const std::vector<float> smoothed = line_pass(taps, line);
                    for (int z = 0; z < Z; ++z) expected[static_cast<std::size_t>(z)][i] = smoothed[static_cast<std::size_t>(z)];
                }
                for (const Kernels& k : kernels) {
                    // Outputs in runs of n planes; the inputs of output o are
                    // planes o - h .. o + h, null beyond the volume.
                    for (int n : {1, 3, Z}) {
                        SCOPED_TRACE(std::string(isa_name(k.isa)) + ", " + std::to_string(L) + " taps, plane " +
                                     std::to_string(plane) + ", Z " + std::to_string(Z) + ", runs of " +
                                     std::to_string(n));
                        std::vector<std::vector<float>> out(static_cast<std::size_t>(Z),
                                                            std::vector<float>(size, 12345.0f));
                        std::vector<float> zeros(static_cast<std::size_t>(SMOOTH_Z_TILE));
                        for (int first = 0; first < Z; first += n) {
                            const int count = std::min(n, Z - first);
                            std::vector<const float*> in;
                            for (int j = 0; j < count + L - 1; ++j) {
                                const int z = first + j - h;
                                in.push_back(z >= 0 && z < Z ? planes[static_cast<std::size_t>(z)].data() : nullptr);
                            }
                            std::vector<float*> to;
                            for (int o = 0; o < count; ++o) to.push_back(out[static_cast<std::size_t>(first + o)].data());
                            // Two ranges of samples, split off the tile grid.
                            const std::ptrdiff_t cut = plane / 3;
                            k.planes_z(taps.data(), L, in.data(), to.data(), count, 0, cut, zeros.data());
                            k.planes_z(taps.data(), L, in.data(), to.data(), count, cut, plane, zeros.data());
                        }
                        for (int z = 0; z < Z; ++z)
                            ASSERT_TRUE(same_bits(out[static_cast<std::size_t>(z)].data(),
                                                  expected[static_cast<std::size_t>(z)].data(), size))
                                << "plane " << z;
                    }
                }
            }
        }
    }
}

TEST(SmoothKernels, PinnedValuesOfATwoVoxelLine)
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
    ASSERT_EQ(gaussian_taps(1.6f, 0.01f), taps);

    std::vector<float> rounded, fused;
    for (bool fma : {false, true}) {
        std::vector<float> along_z;
        for (float v : {first, second}) along_z.push_back(line_pass(taps, line_pass(taps, {v}, fma), fma)[0]);
        (fma ? fused : rounded) = line_pass(taps, along_z, fma);
    }
    ASSERT_NE(rounded[0], fused[0]);
    ASSERT_NE(rounded[1], fused[1]);
    // The rounded results, pinned to the nine digits that name a float
    // exactly; the fused ones would be 0.0783904716f and 0.077015169f.
    EXPECT_EQ(rounded[0], 0.0783904642f);
    EXPECT_EQ(rounded[1], 0.0770151764f);

    const int L = 13;
    for (const Kernels& k : supported_kernels()) {
        // Each voxel is a 1 x 1 plane: passes x and y, then pass z over both.
        float xy[2] = {12345.0f, 12345.0f};
        for (int z = 0; z < 2; ++z) {
            const float source = z == 0 ? first : second;
            std::vector<float> padded = padded_row(1, L);
            float scratch = 0.0f;
            k.plane_xy(taps.data(), L, &source, &xy[z], 1, 1, padded.data(), &scratch);
        }
        std::vector<const float*> in(static_cast<std::size_t>(2 + L - 1), nullptr);
        in[6] = &xy[0];
        in[7] = &xy[1];
        float got[2] = {12345.0f, 12345.0f};
        float* out[2] = {&got[0], &got[1]};
        std::vector<float> zeros(static_cast<std::size_t>(SMOOTH_Z_TILE));
        k.planes_z(taps.data(), L, in.data(), out, 2, 0, 1, zeros.data());
        EXPECT_TRUE(same_bits(got, rounded.data(), 2)) << isa_name(k.isa) << ": " << got[0] << ", " << got[1];
    }
}

}  // namespace
}  // namespace quorvex
