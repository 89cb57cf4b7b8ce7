// The extremum scan over four Gaussian levels, built per instruction set and
// split over threads, against the plain scan over the three stored DoG
// levels: the same counts and the same peaks in the same order.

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
using quorvex_test::ThreadCount;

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

// How the caller's arrays start: none (the lists only count), empty, too
// small (they grow), or larger than needed (the tail must stay as it was).
struct ListStart {
    const char* name;
    bool counted_only;
    std::size_t size;
};
const ListStart LIST_STARTS[] = {{"counted only", true, 0}, {"empty", false, 0}, {"two", false, 2},
                                 {"ample", false, 5000}};

const Peak SENTINEL{-7, -8, -9, -10.5f};

struct Lists {
    std::vector<Peak> minima_items;
    std::vector<Peak> maxima_items;
    PeakList minima;
    PeakList maxima;

    Lists(const ListStart& start, std::int32_t stale_count)
        : minima_items(start.size, SENTINEL),
          maxima_items(start.size, SENTINEL),
          minima{start.counted_only ? nullptr : &minima_items, stale_count},
          maxima{start.counted_only ? nullptr : &maxima_items, stale_count}
    {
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

void expect_same_lists(const Lists& got, const Lists& expected)
{
    EXPECT_EQ(got.minima.count, expected.minima.count) << "minima";
    EXPECT_EQ(got.maxima.count, expected.maxima.count) << "maxima";
    const long min_at = first_peak_difference(got.minima_items, expected.minima_items);
    EXPECT_EQ(min_at, -1) << "minima: " << describe_peak(got.minima_items, min_at) << " against "
                          << describe_peak(expected.minima_items, min_at);
    const long max_at = first_peak_difference(got.maxima_items, expected.maxima_items);
    EXPECT_EQ(max_at, -1) << "maxima: " << describe_peak(got.maxima_items, max_at) << " against "
                          << describe_peak(expected.maxima_items, max_at);
}

// The plain path: the three DoG levels stored, then the plain scan.
int reference_extrema(const LevelStack& stack, Lists& lists)
{
    const Volume& templ = stack.levels[0];
    OwnedVolume d0(templ.x, templ.y, templ.z), d1(templ.x, templ.y, templ.z), d2(templ.x, templ.y, templ.z);
    OwnedVolume* dogs[3] = {&d0, &d1, &d2};
    for (int i = 0; i < 3; ++i)
        if (volume_scale_add(stack.levels[i], stack.levels[i + 1], dogs[i]->v, -1.0f) != 1) return -1;
    return find_dog_extrema(d0.v, d1.v, d2.v, lists.minima, lists.maxima);
}

// Rows long enough for whole vectors of 8 and 16 lanes, with and without a
// tail; single rows and single inner slices; the smallest stack with an
// inner voxel; stacks of two slices, rows or columns, which have none.
const Shape SHAPES[] = {{3, 3, 3},  {4, 5, 3},  {17, 9, 6}, {40, 33, 27}, {10, 6, 5}, {18, 4, 4},
                        {34, 3, 7}, {19, 7, 3}, {70, 3, 5}, {9, 40, 3},   {5, 5, 2},  {2, 5, 5},
                        {5, 2, 5},  {25, 12, 9}};

class ExtremaFromLevels : public ::testing::TestWithParam<Shape> {
protected:
    ThreadCount threads_;
};

TEST_P(ExtremaFromLevels, MatchTheScanOfStoredDogLevels)
{
    const Shape s = GetParam();
    for (Data kind :
         {Data::noise, Data::smoothed_noise, Data::blobs, Data::plateaus, Data::nonfinite, Data::lattice}) {
        const LevelStack stack(s, kind, static_cast<std::uint32_t>(s.x * 1000 + s.y * 37 + s.z) +
                                            static_cast<std::uint32_t>(kind));
        for (const ListStart& start : LIST_STARTS) {
            Lists expected(start, 3);
            ASSERT_EQ(reference_extrema(stack, expected), 1);
            for (Isa isa : supported_isas()) {
                for (int t : {1, 2}) {
                    threads_.set(t);
                    SCOPED_TRACE(std::string(data_name(kind)) + ", lists " + start.name + ", " + isa_name(isa) +
                                 ", threads " + std::to_string(t));
                    Lists got(start, 3);
                    ASSERT_EQ(find_dog_extrema_from_levels(stack.levels, got.minima, got.maxima, isa), 1);
                    expect_same_lists(got, expected);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ExtremaFromLevels, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& param) { return shape_name(param.param); });

// The comparison above means little unless the data give peaks: noise gives
// many, smooth data few, and every spike of the lattice is one.
TEST(ExtremaFromLevelsData, GivePeaksToCompare)
{
    const ListStart counted{"counted only", true, 0};
    for (const Shape& s : {Shape{40, 33, 27}, Shape{17, 9, 6}, Shape{3, 3, 3}}) {
        SCOPED_TRACE(shape_name(s));
        const LevelStack lattice(s, Data::lattice, 3);
        Lists spikes(counted, 0);
        ASSERT_EQ(reference_extrema(lattice, spikes), 1);
        // Odd coordinates from 1 to size - 2 on each axis.
        const int expected = ((s.x - 1) / 2) * ((s.y - 1) / 2) * ((s.z - 1) / 2);
        EXPECT_EQ(spikes.minima.count + spikes.maxima.count, expected);
    }

    const Shape s{40, 33, 27};
    const LevelStack noise(s, Data::noise, 1);
    Lists noisy(counted, 0);
    ASSERT_EQ(reference_extrema(noise, noisy), 1);
    EXPECT_GT(noisy.minima.count, 100);
    EXPECT_GT(noisy.maxima.count, 100);

    const LevelStack smooth(s, Data::blobs, 2);
    Lists few(counted, 0);
    ASSERT_EQ(reference_extrema(smooth, few), 1);
    EXPECT_GT(few.minima.count + few.maxima.count, 0);
    EXPECT_LT(few.minima.count + few.maxima.count, 40);
}

TEST(ExtremaFromLevelsRejects, LevelsOfUnequalSizeOrSeveralFeatures)
{
    ThreadCount threads;
    const Shape s{9, 8, 7};
    OwnedVolume odd_x(10, 8, 7), odd_y(9, 7, 7), odd_z(9, 8, 6), two_features(9, 8, 7, 2);
    const Volume* misfits[] = {&odd_x.v, &odd_y.v, &odd_z.v, &two_features.v};
    const LevelStack stack(s, Data::noise, 5);
    const ListStart start{"ample", false, 20};
    for (int which = 0; which < 4; ++which) {
        for (const Volume* misfit : misfits) {
            Volume levels[4] = {stack.levels[0], stack.levels[1], stack.levels[2], stack.levels[3]};
            levels[which] = *misfit;
            for (Isa isa : supported_isas()) {
                for (int t : {1, 2}) {
                    threads.set(t);
                    SCOPED_TRACE("level " + std::to_string(which) + " is " + std::to_string(misfit->x) + "x" +
                                 std::to_string(misfit->y) + "x" + std::to_string(misfit->z) + "x" +
                                 std::to_string(misfit->features) + ", " + isa_name(isa) + ", threads " +
                                 std::to_string(t));
                    // The lists are left as they were: count and items.
                    Lists got(start, 11);
                    const Lists untouched(start, 11);
                    EXPECT_EQ(find_dog_extrema_from_levels(levels, got.minima, got.maxima, isa), 0);
                    expect_same_lists(got, untouched);
                }
            }
        }
    }
    // The plain scan refuses the same three DoG levels when the sizes differ.
    OwnedVolume d(9, 8, 7);
    Lists plain(start, 11);
    EXPECT_EQ(find_dog_extrema(d.v, odd_x.v, d.v, plain.minima, plain.maxima), 0);
    EXPECT_EQ(plain.minima.count, 11);
}

// A single slice has no inner slice to scan: the lists are emptied.
TEST(ExtremaFromLevelsSingleSlice, GivesEmptyLists)
{
    const LevelStack stack(Shape{20, 20, 1}, Data::noise, 9);
    for (Isa isa : supported_isas()) {
        Lists got(ListStart{"ample", false, 8}, 5);
        ASSERT_EQ(find_dog_extrema_from_levels(stack.levels, got.minima, got.maxima, isa), 1) << isa_name(isa);
        EXPECT_EQ(got.minima.count, 0) << isa_name(isa);
        EXPECT_EQ(got.maxima.count, 0) << isa_name(isa);
    }
}

}  // namespace
}  // namespace quorvex
