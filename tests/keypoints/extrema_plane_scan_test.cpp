// The extremum scan as the streamed passes run it, plane by plane and band of
// rows by band of rows over four Gaussian levels with the row scan of every
// instruction set, against the plain scan over the three stored DoG levels:
// the same peaks in the same order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "keypoints/extrema.h"
#include "support/volume_fixture.h"
#include "base/isa.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::OwnedVolume;
using quorvex_test::Shape;
using quorvex_test::shape_name;
using quorvex_test::supported_isas;

class Random {
public:
    explicit Random(std::uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    // Uniform in -1..1.
    float next()
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
    }
    std::uint32_t below(std::uint32_t n)
    {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % n;
    }

private:
    std::uint32_t state_;
};

// The kinds of level stacks: each gives the scan a different mix of peaks.
enum class Data { noise, smoothed_noise, blobs, plateaus, nonfinite, lattice };

const char* data_name(Data d)
{
    switch (d) {
    case Data::noise: return "noise";
    case Data::smoothed_noise: return "smoothed noise";
    case Data::blobs: return "blobs";
    case Data::plateaus: return "plateaus";
    case Data::nonfinite: return "noise with NaN/inf";
    case Data::lattice: return "lattice of spikes";
    }
    return "?";
}

// One pass of [1 2 1] / 4 along every axis, zero beyond the faces.
void soften(Volume& v)
{
    const std::ptrdiff_t X = v.x, Y = v.y, Z = v.z;
    const std::ptrdiff_t step[3] = {1, X, X * Y};
    const std::ptrdiff_t extent[3] = {X, Y, Z};
    std::vector<float> copy(v.data, v.data + X * Y * Z);
    for (int axis = 0; axis < 3; ++axis) {
        std::copy(v.data, v.data + X * Y * Z, copy.begin());
        for (std::ptrdiff_t z = 0; z < Z; ++z)
            for (std::ptrdiff_t y = 0; y < Y; ++y)
                for (std::ptrdiff_t x = 0; x < X; ++x) {
                    const std::ptrdiff_t i = (z * Y + y) * X + x;
                    const std::ptrdiff_t at[3] = {x, y, z};
                    const float before = at[axis] > 0 ? copy[static_cast<std::size_t>(i - step[axis])] : 0.0f;
                    const float after =
                        at[axis] < extent[axis] - 1 ? copy[static_cast<std::size_t>(i + step[axis])] : 0.0f;
                    v.data[i] = 0.25f * before + 0.5f * copy[static_cast<std::size_t>(i)] + 0.25f * after;
                }
    }
}

// Four Gaussian levels of one shape filled with the given kind of data.
struct LevelStack {
    OwnedVolume storage[4];
    Volume levels[4];

    LevelStack(const Shape& s, Data kind, std::uint32_t seed)
        : storage{{s.x, s.y, s.z}, {s.x, s.y, s.z}, {s.x, s.y, s.z}, {s.x, s.y, s.z}}
    {
        Random random(seed);
        const std::size_t n = storage[0].size();
        for (int i = 0; i < 4; ++i) {
            float* d = storage[i].v.data;
            switch (kind) {
            case Data::noise:
            case Data::nonfinite:
                for (std::size_t k = 0; k < n; ++k) d[k] = random.next();
                break;
            case Data::smoothed_noise:
                for (std::size_t k = 0; k < n; ++k) d[k] = random.next();
                soften(storage[i].v);
                break;
            case Data::blobs:
                blobs(storage[i].v, s, i, seed);
                break;
            case Data::plateaus:
                // Nine values only: many equal neighbours.
                for (std::size_t k = 0; k < n; ++k) d[k] = std::floor(4.5f * random.next() + 4.5f);
                break;
            case Data::lattice:
                // Small noise, and in level 1 a spike of either sign at every
                // voxel of odd x, y and z: each is a peak of the centre DoG
                // level, the densest set of peaks there can be.
                for (std::size_t k = 0; k < n; ++k) d[k] = 0.01f * random.next();
                if (i == 1) spikes(storage[i].v, random);
                break;
            }
            if (kind == Data::nonfinite && n > 4) {
                for (std::size_t k = 0; k < n / 40 + 1; ++k) {
                    const std::uint32_t at = random.below(static_cast<std::uint32_t>(n));
                    const std::uint32_t what = random.below(4);
                    d[at] = what == 0   ? std::numeric_limits<float>::quiet_NaN()
                            : what == 1 ? std::numeric_limits<float>::infinity()
                            : what == 2 ? -std::numeric_limits<float>::infinity()
                                        : 1000.0f;
                }
            }
            levels[i] = storage[i].v;
        }
    }

    // 5 or -5 at every voxel of odd x, y and z.
    static void spikes(Volume& v, Random& random)
    {
        for (int z = 1; z < v.z; z += 2)
            for (int y = 1; y < v.y; y += 2)
                for (int x = 1; x < v.x; x += 2)
                    v.data[(static_cast<std::ptrdiff_t>(z) * v.y + y) * v.x + x] =
                        random.next() > 0.0f ? 5.0f : -5.0f;
    }

    static double unit(Random& random) { return (static_cast<double>(random.next()) + 1.0) * 0.5; }

    // A few Gaussian bumps of either sign, each as a Gaussian of sigma level
    // would smooth it (sigma 1.6 * 1.26^i for level i): smooth data whose
    // DoG levels peak at a bump's centre when its width suits the triple.
    static void blobs(Volume& v, const Shape& s, int level, std::uint32_t seed)
    {
        Random random(seed);  // the same bumps on every level
        struct Bump {
            double x, y, z, height, width;
        };
        Bump bumps[5];
        for (Bump& b : bumps)
            b = Bump{unit(random) * s.x, unit(random) * s.y, unit(random) * s.z, unit(random) > 0.5 ? 10.0 : -8.0,
                     1.5 + 2.0 * unit(random)};
        const double smoothing = 1.6 * std::pow(1.26, level);
        for (int z = 0; z < s.z; ++z)
            for (int y = 0; y < s.y; ++y)
                for (int x = 0; x < s.x; ++x) {
                    double sum = 0.0;
                    for (const Bump& b : bumps) {
                        const double dx = x - b.x, dy = y - b.y, dz = z - b.z;
                        const double total = b.width * b.width + smoothing * smoothing;
                        sum += b.height * std::pow(b.width * b.width / total, 1.5) *
                               std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0 * total));
                    }
                    v.data[(static_cast<std::ptrdiff_t>(z) * s.y + y) * s.x + x] = static_cast<float>(sum);
                }
    }
};

// Index of the first peak that differs, -1 when none does, or the shorter
// length when only the sizes differ.
long first_peak_difference(const std::vector<Peak>& a, const std::vector<Peak>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(Peak)) != 0) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

std::string describe_peak(const std::vector<Peak>& items, long i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= items.size()) return "none";
    const Peak& p = items[static_cast<std::size_t>(i)];
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z) + ") " +
           std::to_string(p.value);
}

struct Peaks {
    std::vector<Peak> minima;
    std::vector<Peak> maxima;
};

void expect_same_peaks(const Peaks& got, const Peaks& expected)
{
    const long min_at = first_peak_difference(got.minima, expected.minima);
    EXPECT_EQ(min_at, -1) << "minima: " << describe_peak(got.minima, min_at) << " against "
                          << describe_peak(expected.minima, min_at);
    const long max_at = first_peak_difference(got.maxima, expected.maxima);
    EXPECT_EQ(max_at, -1) << "maxima: " << describe_peak(got.maxima, max_at) << " against "
                          << describe_peak(expected.maxima, max_at);
}

// The plain path: the three DoG levels stored, then the plain scan.
Peaks reference_extrema(const LevelStack& stack)
{
    const Volume& templ = stack.levels[0];
    OwnedVolume d0(templ.x, templ.y, templ.z), d1(templ.x, templ.y, templ.z), d2(templ.x, templ.y, templ.z);
    OwnedVolume* dogs[3] = {&d0, &d1, &d2};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(volume_scale_add(stack.levels[i], stack.levels[i + 1], dogs[i]->v, -1.0f), 1);
    Peaks peaks;
    PeakList minima{&peaks.minima, 0}, maxima{&peaks.maxima, 0};
    EXPECT_EQ(find_dog_extrema(d0.v, d1.v, d2.v, minima, maxima), 1);
    peaks.minima.resize(static_cast<std::size_t>(minima.count));
    peaks.maxima.resize(static_cast<std::size_t>(maxima.count));
    return peaks;
}

// The scan as the streamed passes make it: for every inner plane z, the
// centre DoG planes z - 1 .. z + 1 taken as differences, then
// scan_triple_rows over the rows in `bands` bands (as threads share a
// plane), each band's peaks appended in band order.
Peaks plane_scan(const LevelStack& stack, const RowScanKernels& scan_row, int bands)
{
    const Volume* levels = stack.levels;
    const int X = levels[1].x, Y = levels[1].y, Z = levels[1].z;
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(X) * Y;
    auto at = [levels, plane](int l, int z) { return levels[l].data + z * plane; };
    std::vector<float> centre_planes(3 * static_cast<std::size_t>(plane));
    std::vector<int> xs(2 * static_cast<std::size_t>(X));
    std::vector<float> bounds(12 * static_cast<std::size_t>(X));
    Peaks peaks;
    for (int z = 1; z + 1 < Z; ++z) {
        TriplePlanes planes{};
        const float* centre[3];
        for (int d = 0; d < 3; ++d) {
            for (int l = 0; l < 4; ++l) planes.g[l][d] = at(l, z - 1 + d);
            float* c = centre_planes.data() + d * plane;
            for (std::ptrdiff_t i = 0; i < plane; ++i) c[i] = at(1, z - 1 + d)[i] - at(2, z - 1 + d)[i];
            centre[d] = c;
        }
        for (int b = 0; b < bands; ++b)
            scan_triple_rows(planes, centre, X, Y, z, scan_row, Y * b / bands, Y * (b + 1) / bands, peaks.minima,
                             peaks.maxima, xs.data(), bounds.data());
    }
    return peaks;
}

// Rows long enough for whole vectors of 8 and 16 lanes, with and without a
// tail; single rows and single inner slices; the smallest stack with an
// inner voxel; stacks of two slices, rows or columns, which have none.
const Shape SHAPES[] = {{3, 3, 3},  {4, 5, 3},  {17, 9, 6}, {40, 33, 27}, {10, 6, 5}, {18, 4, 4},
                        {34, 3, 7}, {19, 7, 3}, {70, 3, 5}, {9, 40, 3},   {5, 5, 2},  {2, 5, 5},
                        {5, 2, 5},  {25, 12, 9}};

class PlaneScan : public ::testing::TestWithParam<Shape> {};

TEST_P(PlaneScan, MatchesTheScanOfStoredDogLevels)
{
    const Shape s = GetParam();
    for (Data kind :
         {Data::noise, Data::smoothed_noise, Data::blobs, Data::plateaus, Data::nonfinite, Data::lattice}) {
        const LevelStack stack(s, kind, static_cast<std::uint32_t>(s.x * 1000 + s.y * 37 + s.z) +
                                            static_cast<std::uint32_t>(kind));
        const Peaks expected = reference_extrema(stack);
        for (Isa isa : supported_isas()) {
            for (int bands : {1, 2, 5}) {
                SCOPED_TRACE(std::string(data_name(kind)) + ", " + isa_name(isa) + ", " + std::to_string(bands) +
                             " bands");
                expect_same_peaks(plane_scan(stack, row_scan_for(isa), bands), expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlaneScan, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& param) { return shape_name(param.param); });

// Each instruction set is run by its own kernels, and one the processor
// lacks falls back to the portable ones.
TEST(RowScanFor, GivesTheKernelsOfEachSupportedSet)
{
    const RowScan own[] = {scan_row_baseline, scan_row_avx2, scan_row_avx512};
    const RowBoundsFill own_bounds[] = {row_bounds_baseline, row_bounds_avx2, row_bounds_avx512};
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        const int chosen = static_cast<int>(isa_supported(isa) ? isa : Isa::baseline);
        EXPECT_EQ(row_scan_for(isa).scan, own[chosen]) << isa_name(isa);
        EXPECT_EQ(row_scan_for(isa).bounds, own_bounds[chosen]) << isa_name(isa);
    }
}

// The comparison above means little unless the data give peaks: noise gives
// many, smooth data few, and every spike of the lattice is one.
TEST(PlaneScanData, GivePeaksToCompare)
{
    for (const Shape& s : {Shape{40, 33, 27}, Shape{17, 9, 6}, Shape{3, 3, 3}}) {
        SCOPED_TRACE(shape_name(s));
        const Peaks spikes = reference_extrema(LevelStack(s, Data::lattice, 3));
        // Odd coordinates from 1 to size - 2 on each axis.
        const std::size_t expected = static_cast<std::size_t>(((s.x - 1) / 2) * ((s.y - 1) / 2) * ((s.z - 1) / 2));
        EXPECT_EQ(spikes.minima.size() + spikes.maxima.size(), expected);
    }

    const Shape s{40, 33, 27};
    const Peaks noisy = reference_extrema(LevelStack(s, Data::noise, 1));
    EXPECT_GT(noisy.minima.size(), 100u);
    EXPECT_GT(noisy.maxima.size(), 100u);

    const Peaks few = reference_extrema(LevelStack(s, Data::blobs, 2));
    EXPECT_GT(few.minima.size() + few.maxima.size(), 0u);
    EXPECT_LT(few.minima.size() + few.maxima.size(), 40u);
}

// The plain scan refuses three DoG levels of different sizes and leaves the
// lists as they were.
TEST(FindDogExtrema, RefusesLevelsOfUnequalSize)
{
    OwnedVolume d(9, 8, 7), odd_x(10, 8, 7);
    std::vector<Peak> items(3, Peak{-7, -8, -9, -10.5f});
    PeakList minima{&items, 11}, maxima{nullptr, 11};
    EXPECT_EQ(find_dog_extrema(d.v, odd_x.v, d.v, minima, maxima), 0);
    EXPECT_EQ(minima.count, 11);
    EXPECT_EQ(maxima.count, 11);
    EXPECT_EQ(items[0].x, -7);
}

}  // namespace
}  // namespace quorvex
