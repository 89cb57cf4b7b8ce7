/*
 * Unit tests for find_dog_extrema and scan_maxima that plant a few extrema in zero-filled levels,
 * run the scan and check the minima and maxima lists. Level wraps a Volume over padded storage,
 * and Triple bundles the below, centre and above levels one scan compares. Lists supplies two
 * PeakLists over roomy arrays, and listed and expect_peaks check what they hold. The globals seen
 * and test_result let the plain function record_candidate act as scan_maxima's acceptance test;
 * each test that uses them clears seen and sets test_result first.
 */
#include "keypoints/extrema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace quorvex {
namespace {

// A single-feature level over its own storage. The storage reaches one slice,
// one row and one voxel past both ends and holds `pad` there, so a scan that
// strays past the faces reads a known value instead of leaving the buffer.
class Level {
public:
    // The margin is one slice, one row and one voxel, the farthest a 3 x 3 x 3 neighbour of voxel
    // 0 can reach backwards. Example: 7 x 6 x 5 gives 42 + 7 + 1 = 50 floats of margin at each
    // end, so 210 + 100 = 310 floats in all.
    Level(int x, int y, int z, float background, float pad)
        : margin_(static_cast<std::size_t>(x) * static_cast<std::size_t>(y) + static_cast<std::size_t>(x) + 1),
          storage_(static_cast<std::size_t>(x) * static_cast<std::size_t>(y) * static_cast<std::size_t>(z) +
                       2 * margin_,
                   pad)
    {
        // The volume's data starts past the front margin; only the interior is then overwritten
        // with the background, so both margins keep `pad`.
        volume_ = Volume{z, y, x, 1, 1, storage_.data() + margin_, nullptr, nullptr};
        // The iterator offsets rely on margin_ being initialised before storage_, which the member
        // order below guarantees.
        std::fill(storage_.begin() + static_cast<std::ptrdiff_t>(margin_),
                  storage_.end() - static_cast<std::ptrdiff_t>(margin_), background);
    }
    // Copying is forbidden because volume_.data points into this object's own storage_; a copy
    // would keep pointing into the original's vector.
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    float& at(int x, int y, int z)
    {
        // Raster index with x fastest. Example in 7 x 6: at(4, 3, 2) is (2 * 6 + 3) * 7 + 4 = 109,
        // the index the acceptance test expects for that voxel.
        return volume_.data[(static_cast<std::ptrdiff_t>(z) * volume_.y + y) * volume_.x + x];
    }
    Volume& volume() { return volume_; }

private:
    std::size_t margin_;
    std::vector<float> storage_;
    Volume volume_;
};

struct Triple {
    // Every level starts at background 0, and `pad` fills only the storage past the faces.
    Triple(int x, int y, int z, float pad = 0.0f)
        : below(x, y, z, 0.0f, pad), centre(x, y, z, 0.0f, pad), above(x, y, z, 0.0f, pad)
    {
    }
    // 0 picks below, 1 the centre, and any other value the level above.
    Level& level(int which) { return which == 0 ? below : which == 1 ? centre : above; }

    Level below;
    Level centre;
    Level above;
};

// Two lists with room for plenty of peaks, plus their arrays.
struct Lists {
    // The -1 sentinels mark entries the scan has not written, which
    // RoomyArrayIsWrittenOnlyUpToTheCount checks beyond the count.
    std::vector<Peak> minima_items = std::vector<Peak>(64, Peak{-1, -1, -1, -1.0f});
    std::vector<Peak> maxima_items = std::vector<Peak>(64, Peak{-1, -1, -1, -1.0f});
    PeakList minima{&minima_items, 0};
    PeakList maxima{&maxima_items, 0};

    // Returns the status of find_dog_extrema; the counts start at 0 unless a test presets them.
    int run(Triple& t)
    {
        return find_dog_extrema(t.below.volume(), t.centre.volume(), t.above.volume(), minima, maxima);
    }
};

// Looks only at the first `count` items and matches the position alone, so the peak's value plays
// no part.
bool listed(const PeakList& list, int x, int y, int z)
{
    for (std::int32_t i = 0; i < list.count; ++i) {
        const Peak& p = (*list.items)[static_cast<std::size_t>(i)];
        if (p.x == x && p.y == y && p.z == z) return true;
    }
    return false;
}

// The count is checked first so the loop never reads past what the scan listed; values are
// compared exactly, with no tolerance.
void expect_peaks(const PeakList& list, const std::vector<Peak>& expected)
{
    ASSERT_EQ(list.count, static_cast<std::int32_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("peak " + std::to_string(i));
        const Peak& p = (*list.items)[i];
        EXPECT_EQ(p.x, expected[i].x);
        EXPECT_EQ(p.y, expected[i].y);
        EXPECT_EQ(p.z, expected[i].z);
        EXPECT_EQ(p.value, expected[i].value);
    }
}

// Sizes differ per axis so that a mixed-up stride shows.
constexpr int X = 7, Y = 6, Z = 5;

TEST(FindDogExtrema, PlantedExtremumIsListedOnceWithPositionAndValue)
{
    for (float value : {5.0f, -5.0f}) {
        SCOPED_TRACE(value);
        Triple t(X, Y, Z);
        t.centre.at(4, 3, 2) = value;
        Lists lists;
        ASSERT_EQ(lists.run(t), 1);
        const PeakList& hit = value > 0.0f ? lists.maxima : lists.minima;
        const PeakList& miss = value > 0.0f ? lists.minima : lists.maxima;
        expect_peaks(hit, {Peak{4, 3, 2, value}});
        EXPECT_EQ(miss.count, 0);
    }
}

// The 80 samples a three-dimensional peak is compared with: its 26 neighbours
// in the centre level and the 27 voxels of the same window in each adjacent
// level. A tie with any one of them, or losing to it, rejects the peak.
TEST(FindDogExtrema, EveryComparedSampleMustBeStrictlyBeaten)
{
    // 3 levels of 27 samples less the candidate itself give 80 rivals; with two signs and two
    // margins the loop runs 2 * 2 * 80 = 320 cases.
    int compared = 0;
    for (float sign : {1.0f, -1.0f}) {
        for (float margin : {0.0f, 1.0f}) {
            for (int which = 0; which < 3; ++which) {
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            if (which == 1 && dx == 0 && dy == 0 && dz == 0) continue;
                            SCOPED_TRACE(::testing::Message() << "sign " << sign << " margin " << margin
                                                              << " level " << which << " offset (" << dx
                                                              << ", " << dy << ", " << dz << ")");
                            Triple t(X, Y, Z);
                            // (3, 2, 2) sits far enough from every face of 7 x 6 x 5 that the
                            // whole window stays inside.
                            t.centre.at(3, 2, 2) = sign * 5.0f;
                            // A margin of 0 makes the rival tie with the candidate and a margin of
                            // 1 makes it win; both must reject the peak.
                            t.level(which).at(3 + dx, 2 + dy, 2 + dz) = sign * (5.0f + margin);
                            Lists lists;
                            ASSERT_EQ(lists.run(t), 1);
                            EXPECT_FALSE(listed(sign > 0.0f ? lists.maxima : lists.minima, 3, 2, 2));
                            ++compared;
                        }
            }
        }
    }
    EXPECT_EQ(compared, 2 * 2 * 80);
}

TEST(FindDogExtrema, FaceVoxelsAreNeverExamined)
{
    // The centre of each of the six faces, plus two opposite corners.
    const int faces[][3] = {{0, 3, 2},     {X - 1, 3, 2}, {3, 0, 2},        {3, Y - 1, 2},
                            {3, 3, 0},     {3, 3, Z - 1}, {0, 0, 0},        {X - 1, Y - 1, Z - 1}};
    for (const auto& f : faces) {
        for (float value : {5.0f, -5.0f}) {
            SCOPED_TRACE(::testing::Message() << "(" << f[0] << ", " << f[1] << ", " << f[2] << ") " << value);
            Triple t(X, Y, Z);
            t.centre.at(f[0], f[1], f[2]) = value;
            Lists lists;
            ASSERT_EQ(lists.run(t), 1);
            EXPECT_EQ(lists.minima.count, 0);
            EXPECT_EQ(lists.maxima.count, 0);
        }
    }
}

TEST(FindDogExtrema, PeaksAreListedInRasterOrder)
{
    struct Case {
        int a[3];
        int b[3];
    };
    // Each pair is chosen so that scanning with another axis outermost would
    // give the other order.
    const Case cases[] = {
        {{6, 1, 2}, {2, 5, 4}},  // z decides
        {{6, 2, 3}, {2, 5, 3}},  // same z: y decides
        {{6, 4, 3}, {2, 4, 3}},  // same z and y: x decides
        {{1, 6, 1}, {7, 1, 5}},  // z decides against both x and y
    };
    for (const Case& c : cases) {
        for (float sign : {1.0f, -1.0f}) {
            SCOPED_TRACE(::testing::Message() << "a (" << c.a[0] << ", " << c.a[1] << ", " << c.a[2] << ") sign "
                                              << sign);
            // A 9 x 8 x 7 stack keeps every point of the cases interior, for example x = 7 is
            // still inside when X is 9.
            Triple t(9, 8, 7);
            t.centre.at(c.a[0], c.a[1], c.a[2]) = sign * 5.0f;
            // Different values for the two peaks let expect_peaks tell them apart, not just count
            // them.
            t.centre.at(c.b[0], c.b[1], c.b[2]) = sign * 7.0f;
            std::vector<Peak> expected = {Peak{c.a[0], c.a[1], c.a[2], sign * 5.0f},
                                          Peak{c.b[0], c.b[1], c.b[2], sign * 7.0f}};
            // The expected order is by z, then y, then x.
            std::sort(expected.begin(), expected.end(), [](const Peak& p, const Peak& q) {
                return std::tie(p.z, p.y, p.x) < std::tie(q.z, q.y, q.x);
            });
            Lists lists;
            ASSERT_EQ(lists.run(t), 1);
            expect_peaks(sign > 0.0f ? lists.maxima : lists.minima, expected);
            EXPECT_EQ((sign > 0.0f ? lists.minima : lists.maxima).count, 0);
        }
    }
}

// A single-slice level compares a voxel with its 8 in-plane neighbours and
// the 3 x 3 windows of the adjacent levels, 26 samples in all. Everything
// else (the adjacent levels outside the window, the storage past the slice)
// holds values that would beat the peak, so reading any of it shows.
TEST(FindDogExtrema, SingleSliceLevelUsesEightNeighboursAndThreeByThreeWindows)
{
    for (float sign : {1.0f, -1.0f}) {
        auto make = [sign]() {
            // The padding holds the winning value too, so any read past the single slice would
            // beat the candidate.
            auto t = std::make_unique<Triple>(5, 5, 1, sign * 10.0f);
            // Only the border of each adjacent level gets the winning value, leaving its 3 x 3
            // window around (2, 2) at zero.
            for (int which : {0, 2})
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < 5; ++x)
                        if (x == 0 || x == 4 || y == 0 || y == 4) t->level(which).at(x, y, 0) = sign * 10.0f;
            t->centre.at(2, 2, 0) = sign * 5.0f;
            return t;
        };
        {
            SCOPED_TRACE(::testing::Message() << "sign " << sign);
            auto t = make();
            Lists lists;
            ASSERT_EQ(lists.run(*t), 1);
            expect_peaks(sign > 0.0f ? lists.maxima : lists.minima, {Peak{2, 2, 0, sign * 5.0f}});
        }
        int compared = 0;
        for (int which = 0; which < 3; ++which)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    // Skipping the candidate leaves 3 * 9 - 1 = 26 rivals.
                    if (which == 1 && dx == 0 && dy == 0) continue;
                    SCOPED_TRACE(::testing::Message()
                                 << "sign " << sign << " level " << which << " offset (" << dx << ", " << dy << ")");
                    auto t = make();
                    // A rival equal to the candidate is a tie, which is enough to reject it.
                    t->level(which).at(2 + dx, 2 + dy, 0) = sign * 5.0f;
                    Lists lists;
                    ASSERT_EQ(lists.run(*t), 1);
                    EXPECT_FALSE(listed(sign > 0.0f ? lists.maxima : lists.minima, 2, 2, 0));
                    ++compared;
                }
        EXPECT_EQ(compared, 26);
    }
}

// Every voxel of these levels lies on a face: a strong extremum planted in
// each of them is still not listed, and the old counts are reset.
TEST(FindDogExtrema, LevelsWithoutInteriorVoxelsYieldNoPeaks)
{
    // Each size has an axis of length 2, so no voxel is interior; the last two also have a single
    // slice.
    const int sizes[][3] = {{2, 5, 5}, {5, 2, 5}, {5, 5, 2}, {2, 5, 1}, {5, 2, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s[0] << " x " << s[1] << " x " << s[2]);
        Triple t(s[0], s[1], s[2]);
        // The planted column is clamped onto the level, for example px is 1 when x is 2.
        const int px = std::min(2, s[0] - 1), py = std::min(2, s[1] - 1);
        // The value rises with z so the column has no ties along z.
        for (int z = 0; z < s[2]; ++z) t.centre.at(px, py, z) = 5.0f + static_cast<float>(z);
        t.centre.at(0, 0, 0) = -5.0f;
        Lists lists;
        // Preset counts of 7 show that a scan with no peaks sets them back to 0 instead of leaving
        // them.
        lists.minima.count = 7;
        lists.maxima.count = 7;
        ASSERT_EQ(lists.run(t), 1);
        EXPECT_EQ(lists.minima.count, 0);
        EXPECT_EQ(lists.maxima.count, 0);
    }
}

TEST(FindDogExtrema, LevelsOfUnequalSizeLeaveTheListsUntouched)
{
    // kFeatures and kT change the features and t fields of the odd level.
    enum Field { kX, kY, kZ, kFeatures, kT };
    struct Case {
        bool below;  // else above
        Field field;
        int expected;
    };
    // Only a difference in t is accepted (expected 1); a difference in x, y, z or features is
    // refused.
    const Case cases[] = {
        {true, kX, 0},  {true, kY, 0},  {true, kZ, 0},  {true, kFeatures, 0},  {true, kT, 1},
        {false, kX, 0}, {false, kY, 0}, {false, kZ, 0}, {false, kFeatures, 0}, {false, kT, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.below ? "below" : "above") << " field " << c.field);
        Triple t(X, Y, Z);
        t.centre.at(3, 2, 2) = 5.0f;
        // The odd level gets storage of its own, large enough for any of the
        // changed sizes.
        std::vector<float> other(static_cast<std::size_t>(2 * (X + 1) * (Y + 1) * (Z + 1)), 0.0f);
        Volume odd = Volume{Z, Y, X, 1, 1, other.data(), nullptr, nullptr};
        switch (c.field) {
        case kX: odd.x += 1; break;
        case kY: odd.y += 1; break;
        case kZ: odd.z += 1; break;
        case kFeatures: odd.features = 2; break;
        case kT: odd.t = 2; break;
        }
        Lists lists;
        // A known item 0 and counts of 3 show whether a refused call wrote anything.
        const Peak old{9, 9, 9, 9.0f};
        lists.minima_items[0] = old;
        lists.maxima_items[0] = old;
        lists.minima.count = 3;
        lists.maxima.count = 3;
        const Volume& below = c.below ? odd : t.below.volume();
        const Volume& above = c.below ? t.above.volume() : odd;
        EXPECT_EQ(find_dog_extrema(below, t.centre.volume(), above, lists.minima, lists.maxima), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(lists.minima.count, 3);
            EXPECT_EQ(lists.maxima.count, 3);
            EXPECT_EQ(lists.maxima_items[0].x, 9);
            EXPECT_EQ(lists.maxima_items[0].value, 9.0f);
            EXPECT_EQ(lists.minima_items[0].x, 9);
        } else {
            expect_peaks(lists.maxima, {Peak{3, 2, 2, 5.0f}});
            EXPECT_EQ(lists.minima.count, 0);
        }
    }
}

TEST(FindDogExtrema, ListWithoutItemsOnlyCounts)
{
    Triple t(9, 8, 7);
    t.centre.at(2, 2, 2) = 5.0f;
    t.centre.at(6, 2, 2) = 5.0f;
    t.centre.at(3, 5, 4) = 6.0f;
    t.centre.at(6, 5, 4) = -6.0f;
    t.centre.at(2, 2, 5) = -5.0f;
    // With no item arrays only the counts change, and the preset 11 is replaced, not added to:
    // three maxima (5, 5, 6) and two minima.
    PeakList minima{nullptr, 11};
    PeakList maxima{nullptr, 11};
    ASSERT_EQ(find_dog_extrema(t.below.volume(), t.centre.volume(), t.above.volume(), minima, maxima), 1);
    EXPECT_EQ(maxima.count, 3);
    EXPECT_EQ(minima.count, 2);
    EXPECT_EQ(maxima.items, nullptr);
    EXPECT_EQ(minima.items, nullptr);
}

// Five separated maxima, listed in raster order.
void plant_five(Triple& t, std::vector<Peak>& expected)
{
    // The points are at least three voxels apart, so none lies in another's window, and they are
    // listed in z, y, x order; distinct values 1 to 5 identify each one.
    const Peak peaks[] = {{2, 2, 1, 1.0f}, {5, 2, 1, 2.0f}, {2, 5, 1, 3.0f}, {5, 5, 3, 4.0f}, {2, 2, 5, 5.0f}};
    for (const Peak& p : peaks) {
        t.centre.at(p.x, p.y, p.z) = p.value;
        expected.push_back(p);
    }
}

TEST(FindDogExtrema, ShortArrayGrowsAndKeepsEveryPeakInOrder)
{
    Triple t(8, 8, 7);
    std::vector<Peak> expected;
    plant_five(t, expected);
    // One-item arrays: the maxima array must grow to exactly five, while the minima array, with
    // nothing to hold, keeps its size.
    std::vector<Peak> minima_items(1, Peak{-1, -1, -1, -1.0f});
    std::vector<Peak> maxima_items(1, Peak{-1, -1, -1, -1.0f});
    PeakList minima{&minima_items, 0};
    PeakList maxima{&maxima_items, 0};
    ASSERT_EQ(find_dog_extrema(t.below.volume(), t.centre.volume(), t.above.volume(), minima, maxima), 1);
    expect_peaks(maxima, expected);
    EXPECT_EQ(maxima_items.size(), 5u);
    EXPECT_EQ(minima.count, 0);
    EXPECT_EQ(minima_items.size(), 1u);
}

TEST(FindDogExtrema, RoomyArrayIsWrittenOnlyUpToTheCount)
{
    Triple t(8, 8, 7);
    std::vector<Peak> expected;
    plant_five(t, expected);
    const Peak sentinel{-1, -1, -1, -1.0f};
    Lists lists;
    ASSERT_EQ(lists.run(t), 1);
    expect_peaks(lists.maxima, expected);
    ASSERT_EQ(lists.maxima_items.size(), 64u);
    // Entries past the fifth keep their sentinels.
    for (std::size_t i = 5; i < lists.maxima_items.size(); ++i) {
        EXPECT_EQ(lists.maxima_items[i].x, sentinel.x);
        EXPECT_EQ(lists.maxima_items[i].value, sentinel.value);
    }

    // A second scan starts again at the front of the same array.
    Triple second(8, 8, 7);
    // The lists still hold five maxima from the first scan; the second must leave a count of 1.
    second.centre.at(4, 4, 4) = 8.0f;
    ASSERT_EQ(lists.run(second), 1);
    expect_peaks(lists.maxima, {Peak{4, 4, 4, 8.0f}});
}

TEST(FindDogExtrema, NaNIsNeverAPeakAndSpoilsEveryComparisonWithIt)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int level;      // where the NaN goes: 0 below, 1 centre, 2 above
        int offset[3];  // relative to the planted extremum
        bool plant;     // plant a +-5 extremum at (3, 2, 2)
    };
    const Case cases[] = {
        {"NaN alone in the centre level", 1, {0, 0, 0}, false},
        {"NaN as the candidate itself", 1, {0, 0, 0}, true},
        {"NaN in-level neighbour", 1, {1, -1, 0}, true},
        {"NaN below at the same voxel", 0, {0, 0, 0}, true},
        {"NaN above at a window corner", 2, {-1, 1, 1}, true},
    };
    for (const Case& c : cases) {
        for (float sign : {1.0f, -1.0f}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", sign " << sign);
            Triple t(X, Y, Z);
            // Without a planted value the NaN alone is tested; with one, a NaN anywhere in the
            // window must block the peak.
            if (c.plant) t.centre.at(3, 2, 2) = sign * 5.0f;
            t.level(c.level).at(3 + c.offset[0], 2 + c.offset[1], 2 + c.offset[2]) = nan;
            Lists lists;
            ASSERT_EQ(lists.run(t), 1);
            EXPECT_EQ(lists.minima.count, 0);
            EXPECT_EQ(lists.maxima.count, 0);
        }
    }
}

// What an acceptance test saw, with the offset table copied out while the
// scan still owned it.
struct SeenCandidate {
    PeakCandidate candidate;
    std::vector<std::ptrdiff_t> offsets;
};
// State shared with record_candidate, which gtest calls through a plain function pointer.
std::vector<SeenCandidate> seen;
int test_result = 0;

// Its return value is the acceptance result handed back to scan_maxima.
int record_candidate(const PeakCandidate& c)
{
    seen.push_back(SeenCandidate{c, std::vector<std::ptrdiff_t>(c.offsets, c.offsets + c.offset_count)});
    return test_result;
}

TEST(ScanMaxima, AcceptanceTestSeesTheCandidateAndTheNeighbourTable)
{
    Triple t(X, Y, Z);
    t.centre.at(4, 3, 2) = 5.0f;
    // This minimum must not reach the test, so exactly one candidate is seen.
    t.centre.at(2, 2, 1) = -5.0f;  // a minimum: never handed to the maxima test
    PeakCandidate candidate{};
    candidate.below = &t.below.volume();
    candidate.above = &t.above.volume();

    // The expected offsets in dz, dy, dx order, centre skipped, as flat index steps. Example in 7
    // x 6: the first, (-6 - 1) * 7 - 1, is -50, the same reach as a Level's margin.
    std::vector<std::ptrdiff_t> table;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dz != 0 || dy != 0 || dx != 0) table.push_back((dz * Y + dy) * X + dx);

    for (int result : {0, 1}) {
        SCOPED_TRACE(result);
        seen.clear();
        test_result = result;
        std::vector<Peak> items(4);
        // Four items but a count of 5: the count after the scan equals the acceptance result, so
        // the scan starts again at 0.
        PeakList list{&items, 5};
        EXPECT_EQ(scan_maxima(list, t.centre.volume(), record_candidate, candidate), 1);
        ASSERT_EQ(seen.size(), 1u);
        const PeakCandidate& c = seen[0].candidate;
        EXPECT_EQ(c.x, 4);
        EXPECT_EQ(c.y, 3);
        EXPECT_EQ(c.z, 2);
        EXPECT_EQ(c.value, 5.0f);
        // (2 * 6 + 3) * 7 + 4 = 109.
        EXPECT_EQ(c.index, (2 * Y + 3) * X + 4);
        EXPECT_EQ(c.below, &t.below.volume());
        EXPECT_EQ(c.above, &t.above.volume());
        EXPECT_EQ(c.offset_count, 26);
        EXPECT_EQ(seen[0].offsets, table);
        EXPECT_EQ(list.count, result);
    }
}

TEST(ScanMaxima, SingleSliceTableIsTheEightInPlaneNeighbours)
{
    Triple t(6, 5, 1);
    t.centre.at(3, 2, 0) = 5.0f;
    PeakCandidate candidate{};
    candidate.below = &t.below.volume();
    candidate.above = &t.above.volume();
    seen.clear();
    test_result = 1;
    std::vector<Peak> items(4);
    PeakList list{&items, 0};
    EXPECT_EQ(scan_maxima(list, t.centre.volume(), record_candidate, candidate), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].candidate.offset_count, 8);
    EXPECT_EQ(seen[0].candidate.index, 2 * 6 + 3);
    // In a single 6-wide slice each neighbour is dy * 6 + dx away.
    const std::vector<std::ptrdiff_t> table = {-6 - 1, -6, -6 + 1, -1, 1, 6 - 1, 6, 6 + 1};
    EXPECT_EQ(seen[0].offsets, table);
    expect_peaks(list, {Peak{3, 2, 0, 5.0f}});
}

TEST(ScanMaxima, WithoutATestEveryInLevelMaximumIsAccepted)
{
    Triple t(X, Y, Z);
    t.centre.at(4, 3, 2) = 5.0f;
    // A larger value below at the same voxel would fail a check against the adjacent levels, but
    // with no acceptance test the peak is still listed.
    t.below.at(4, 3, 2) = 50.0f;  // would fail the adjacent-level test
    PeakCandidate candidate{};
    candidate.below = &t.below.volume();
    candidate.above = &t.above.volume();
    std::vector<Peak> items(4);
    PeakList list{&items, 0};
    EXPECT_EQ(scan_maxima(list, t.centre.volume(), nullptr, candidate), 1);
    expect_peaks(list, {Peak{4, 3, 2, 5.0f}});
}

}  // namespace
}  // namespace quorvex
