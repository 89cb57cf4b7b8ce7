/*
 * Checks the plain volume routines one by one: allocation and release, fill and element access,
 * size comparison and copy, scaled addition, central differences, subsampling by two and reduction
 * to the first channel. Records are built by sized, which sets the five sizes on volume_empty with
 * no storage, or by OwnedVolume, which allocates on construction and releases on destruction. The
 * tests write samples by raw element index and rely on the layout they also check: feature
 * fastest, then x, y and z, with the t volumes one after another. Outputs are usually filled with
 * a marker first, so that elements a routine skips or must leave alone stay visible.
 */
#include "volume/volume.h"
#include "support/volume_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quorvex {
namespace {

// Only the sizes are set and the pointers stay as volume_empty leaves them, so a record made here
// can be compared field by field with another made the same way.
Volume sized(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t t = 1, std::int32_t features = 1)
{
    Volume v = volume_empty();
    v.x = x;
    v.y = y;
    v.z = z;
    v.t = t;
    v.features = features;
    return v;
}

// A volume with storage of its own, released when the test ends.
class OwnedVolume {
public:
    OwnedVolume(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t t = 1, std::int32_t features = 1)
        : volume(sized(x, y, z, t, features))
    {
        // A refused allocation is recorded as a non-fatal failure and the constructor still
        // returns, so the rest of the test goes on running.
        if (!volume_allocate(volume)) ADD_FAILURE() << "allocation refused";
    }
    ~OwnedVolume() { volume_release(volume); }
    // Copying is deleted so that two objects never release the same storage in their destructors.
    OwnedVolume(const OwnedVolume&) = delete;
    OwnedVolume& operator=(const OwnedVolume&) = delete;

    // The element count over all five sizes, formed in std::size_t rather than 32 bits; for
    // example 2x3x4 with t = 2 and two features stores 96.
    std::size_t stored() const
    {
        return static_cast<std::size_t>(volume.x) * static_cast<std::size_t>(volume.y) *
               static_cast<std::size_t>(volume.z) * static_cast<std::size_t>(volume.t) *
               static_cast<std::size_t>(volume.features);
    }
    void set_all(float value)
    {
        // Covers every t volume and every feature, unlike volume_fill, which the fill test shows
        // stops at the first t volume.
        for (std::size_t i = 0; i < stored(); ++i) volume.data[i] = value;
    }
    // Raw element index with no bounds check.
    float& operator[](std::size_t i) { return volume.data[i]; }

    Volume volume;
};

// s(x, y, z) for a single-feature volume, as a function of the coordinates.
template <typename F>
void set_by_position(Volume& v, F f)
{
    // The index (z * Y + y) * X + x assumes one feature and one t volume, and it is computed in
    // int.
    for (int z = 0; z < v.z; ++z)
        for (int y = 0; y < v.y; ++y)
            for (int x = 0; x < v.x; ++x) v.data[(z * v.y + y) * v.x + x] = f(x, y, z);
}

// Compares the three pointers themselves, not what they point to, along with the five sizes.
void expect_same_record(const Volume& actual, const Volume& expected)
{
    EXPECT_EQ(actual.z, expected.z);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.t, expected.t);
    EXPECT_EQ(actual.features, expected.features);
    EXPECT_EQ(actual.data, expected.data);
    EXPECT_EQ(actual.per_feature_a, expected.per_feature_a);
    EXPECT_EQ(actual.per_feature_b, expected.per_feature_b);
}

// ---- allocation and release ----

struct Sizes {
    std::int32_t x, y, z, t, features;
};

TEST(VolumeAllocate, RefusesANonPositiveSizeAndLeavesTheRecordAlone)
{
    // Every case but the last has exactly one size that is zero or negative.
    const Sizes cases[] = {
        {0, 4, 4, 1, 1},  {4, 0, 4, 1, 1},  {4, 4, 0, 1, 1},  {4, 4, 4, 0, 1},  {4, 4, 4, 1, 0},
        {-1, 4, 4, 1, 1}, {4, -1, 4, 1, 1}, {4, 4, -1, 1, 1}, {4, 4, 4, -1, 1}, {4, 4, 4, 1, -1},
        // Two negative sizes whose product is positive are still refused.
        {-2, -2, 4, 1, 1},
    };
    // The pointers are aimed at a local array, so any change a refused allocation makes to them
    // shows in the record comparison.
    float marker[3] = {};
    for (const Sizes& s : cases) {
        Volume v = sized(s.x, s.y, s.z, s.t, s.features);
        v.data = &marker[0];
        v.per_feature_a = &marker[1];
        v.per_feature_b = &marker[2];
        // A copy of the whole record, pointers included, to compare against after the call.
        const Volume before = v;
        SCOPED_TRACE(testing::Message() << s.x << "x" << s.y << "x" << s.z << " t=" << s.t << " f=" << s.features);
        EXPECT_EQ(volume_allocate(v), 0);
        expect_same_record(v, before);
    }
}

TEST(VolumeAllocate, ThrowsAtTwoToTheThirtyElementsWithNoPointersLeft)
{
    // Every case reaches 2^30 elements or more, some only through t or the
    // feature count, and some with a product that wraps to a small number
    // in 32 bits; none may get storage.
    const Sizes cases[] = {
        {1024, 1024, 1024, 1, 1},
        {1024, 1024, 512, 2, 1},
        {1024, 1024, 512, 1, 2},
        {65537, 65537, 1, 1, 1},          // 2^32 + 2^17 + 1: 131073 after wrapping
        {2147483647, 2147483647, 2147483647, 2147483647, 2147483647},
    };
    // The pointers start non-null, so the checks after the throw show that volume_allocate cleared
    // them.
    float marker[3] = {};
    for (const Sizes& s : cases) {
        Volume v = sized(s.x, s.y, s.z, s.t, s.features);
        v.data = &marker[0];
        v.per_feature_a = &marker[1];
        v.per_feature_b = &marker[2];
        SCOPED_TRACE(testing::Message() << s.x << "x" << s.y << "x" << s.z << " t=" << s.t << " f=" << s.features);
        // Every case must throw, including the one whose 32-bit product wraps to 131073 and would
        // look small; only the exception matters, so the result is discarded.
        EXPECT_THROW((void)volume_allocate(v), std::bad_alloc);
        EXPECT_EQ(v.data, nullptr);
        EXPECT_EQ(v.per_feature_a, nullptr);
        EXPECT_EQ(v.per_feature_b, nullptr);
    }
}

TEST(VolumeAllocate, GivesStorageForEveryElementAndKeepsTheSizes)
{
    // 3*4*5*2*3 = 360 elements, so the last valid index is 359. Each per-feature array is written
    // for all three features.
    Volume v = sized(3, 4, 5, 2, 3);
    ASSERT_EQ(volume_allocate(v), 1);
    EXPECT_EQ(v.x, 3);
    EXPECT_EQ(v.y, 4);
    EXPECT_EQ(v.z, 5);
    EXPECT_EQ(v.t, 2);
    EXPECT_EQ(v.features, 3);
    ASSERT_NE(v.data, nullptr);
    ASSERT_NE(v.per_feature_a, nullptr);
    ASSERT_NE(v.per_feature_b, nullptr);
    // The whole of each array is writable (a sanitizer build checks the ends).
    for (int i = 0; i < 3 * 4 * 5 * 2 * 3; ++i) v.data[i] = static_cast<float>(i);
    for (int i = 0; i < 3; ++i) {
        v.per_feature_a[i] = 1.0f;
        v.per_feature_b[i] = 2.0f;
    }
    EXPECT_EQ(v.data[359], 359.0f);
    EXPECT_EQ(volume_release(v), 1);
}

TEST(VolumeRelease, ReleasingTwiceIsHarmlessAndTheRecordCanBeAllocatedAgain)
{
    Volume v = sized(2, 3, 4);
    ASSERT_EQ(volume_allocate(v), 1);
    EXPECT_EQ(volume_release(v), 1);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.per_feature_a, nullptr);
    EXPECT_EQ(v.per_feature_b, nullptr);
    // Release clears the pointers but keeps the sizes, and that is what lets the same record be
    // allocated again below.
    EXPECT_EQ(v.x, 2);
    EXPECT_EQ(v.y, 3);
    EXPECT_EQ(v.z, 4);
    // A second release of an already released record still returns 1 and leaves the pointers null.
    EXPECT_EQ(volume_release(v), 1);
    EXPECT_EQ(v.data, nullptr);

    ASSERT_EQ(volume_allocate(v), 1);
    EXPECT_NE(v.data, nullptr);
    EXPECT_EQ(volume_release(v), 1);
}

TEST(VolumeRelease, ARecordThatNeverHadStorageIsLeftAsItIs)
{
    Volume v = sized(2, 3, 4);
    // With no storage, release still reports success, and every field, pointers included, matches
    // a freshly made record.
    EXPECT_EQ(volume_release(v), 1);
    expect_same_record(v, sized(2, 3, 4));
}

// ---- fill and element access ----

TEST(VolumeFill, SetsEveryFeatureOfTheFirstSpatialVolumeOnly)
{
    // 2x3x4 with two t volumes and two features: the first t volume spans 2*3*4*2 = 48 elements,
    // features included.
    OwnedVolume v(2, 3, 4, 2, 2);
    v.set_all(7.0f);
    volume_fill(v.volume, -1.5f);
    const std::size_t first = 2 * 3 * 4 * 2;
    for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(v[i], -1.5f) << i;
    // The second volume along t is outside what fill works on.
    for (std::size_t i = first; i < 2 * first; ++i) ASSERT_EQ(v[i], 7.0f) << i;
}

TEST(VolumeFill, WritesNothingWhenASpatialSizeIsZero)
{
    // The record points at a local array of four, and with z = 0 fill must write none of them.
    float storage[4] = {3.0f, 3.0f, 3.0f, 3.0f};
    Volume v = sized(2, 2, 0);
    v.data = storage;
    volume_fill(v, 9.0f);
    for (float value : storage) EXPECT_EQ(value, 3.0f);
}

TEST(VolumeAccess, ValueAtFollowsTheLayoutWithXFastestThenYThenZ)
{
    OwnedVolume v(3, 4, 5);
    // Each element holds its own index, so a value read back names the element it came from.
    for (std::size_t i = 0; i < v.stored(); ++i) v[i] = static_cast<float>(i);
    struct Case {
        int x, y, z;
        float expected;  // (z*4 + y)*3 + x
    };
    // For example (1, 2, 3) reads element (3*4 + 2)*3 + 1 = 43.
    const Case cases[] = {
        {0, 0, 0, 0.0f}, {1, 0, 0, 1.0f}, {0, 1, 0, 3.0f}, {0, 0, 1, 12.0f}, {2, 3, 4, 59.0f}, {1, 2, 3, 43.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(volume_value_at(v.volume, c.x, c.y, c.z), c.expected) << c.x << "," << c.y << "," << c.z;
}

TEST(VolumeAccess, VoxelAtPointsAtTheFirstFeatureOfTheVoxel)
{
    OwnedVolume v(3, 4, 5, 1, 2);
    // With two features each voxel spans two elements, so one step moves the pointer by 2 in x, by
    // 3*2 = 6 in y and by 4*3*2 = 24 in z.
    const float* base = v.volume.data;
    EXPECT_EQ(volume_voxel_at(v.volume, 0, 0, 0), base);
    EXPECT_EQ(volume_voxel_at(v.volume, 1, 0, 0), base + 2);
    EXPECT_EQ(volume_voxel_at(v.volume, 0, 1, 0), base + 6);
    EXPECT_EQ(volume_voxel_at(v.volume, 0, 0, 1), base + 24);
    EXPECT_EQ(volume_voxel_at(v.volume, 2, 3, 4), base + 118);  // ((4*4 + 3)*3 + 2)*2
}

// ---- same size and copy ----

TEST(VolumeSameSize, ComparesFeaturesAndTheThreeAxesButNotT)
{
    // The base has one t volume; the second case differs only in t and still counts as the same
    // size.
    const Volume base = sized(4, 3, 2, 1, 1);
    struct Case {
        Volume other;
        int expected;
    };
    const Case cases[] = {
        {sized(4, 3, 2, 1, 1), 1},
        {sized(4, 3, 2, 6, 1), 1},
        {sized(5, 3, 2, 1, 1), 0},
        {sized(4, 4, 2, 1, 1), 0},
        {sized(4, 3, 3, 1, 1), 0},
        {sized(4, 3, 2, 1, 2), 0},
        {sized(3, 4, 2, 1, 1), 0},  // same count, different shape
    };
    for (const Case& c : cases) {
        EXPECT_EQ(volume_same_size(base, c.other), c.expected)
            << c.other.x << "x" << c.other.y << "x" << c.other.z << " t=" << c.other.t << " f=" << c.other.features;
        // The comparison is checked in both argument orders.
        EXPECT_EQ(volume_same_size(c.other, base), c.expected);
    }
}

TEST(VolumeCopy, CopiesEveryElementOfEqualSizedVolumes)
{
    OwnedVolume source(3, 2, 2, 1, 2);
    OwnedVolume destination(3, 2, 2, 1, 2);
    // Values such as i + 0.25 are exact floats, so testing for equality is sound.
    for (std::size_t i = 0; i < source.stored(); ++i) source[i] = static_cast<float>(i) + 0.25f;
    destination.set_all(-4.0f);
    EXPECT_EQ(volume_copy(destination.volume, source.volume), 1);
    for (std::size_t i = 0; i < source.stored(); ++i) EXPECT_EQ(destination[i], static_cast<float>(i) + 0.25f) << i;
}

TEST(VolumeCopy, ASizeMismatchCopiesNothing)
{
    // Equal element counts are not enough.
    OwnedVolume source(4, 3, 2);
    // 4x3x2 and 2x3x4 both hold 24 elements but differ in shape, so the copy is refused and the
    // destination keeps -4 everywhere.
    OwnedVolume destination(2, 3, 4);
    source.set_all(1.0f);
    destination.set_all(-4.0f);
    EXPECT_EQ(volume_copy(destination.volume, source.volume), 0);
    for (std::size_t i = 0; i < destination.stored(); ++i) ASSERT_EQ(destination[i], -4.0f) << i;
}

// ---- scaled addition ----

TEST(VolumeScaleAdd, CombinesDifferentShapesWithEqualCountsInLinearOrder)
{
    OwnedVolume a(2, 3, 4);
    OwnedVolume b(4, 3, 2);
    // out is 24x1x1. Element i of the result comes from element i of a and of b, whatever their
    // shapes.
    OwnedVolume out(24, 1, 1);
    for (std::size_t i = 0; i < 24; ++i) {
        a[i] = static_cast<float>(i);
        b[i] = static_cast<float>(2 * i + 1);
    }
    out.set_all(-9.0f);
    // With factor 0.5 the result is a + 0.5 * b; for i = 5 that is 5 + 5.5 = 10.5.
    EXPECT_EQ(volume_scale_add(a.volume, b.volume, out.volume, 0.5f), 1);
    for (std::size_t i = 0; i < 24; ++i) {
        // i + 0.5*(2i + 1) is exact in single precision.
        EXPECT_EQ(out[i], static_cast<float>(i) + static_cast<float>(i) + 0.5f) << i;
    }
}

TEST(VolumeScaleAdd, AcceptsOutputThatIsOneOfTheInputs)
{
    OwnedVolume a(2, 2, 2);
    OwnedVolume b(2, 2, 2);
    for (std::size_t i = 0; i < 8; ++i) {
        a[i] = static_cast<float>(10 * i);
        b[i] = static_cast<float>(i);
    }
    // The difference-of-Gaussians form: a = a - b.
    EXPECT_EQ(volume_scale_add(a.volume, b.volume, a.volume, -1.0f), 1);
    // 10i - i = 9i; for example element 3 becomes 27.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a[i], static_cast<float>(9 * i)) << i;

    // And into b: b = a + 2b.
    EXPECT_EQ(volume_scale_add(a.volume, b.volume, b.volume, 2.0f), 1);
    // a now holds 9i, so the result is 9i + 2i = 11i; for example element 7 becomes 77.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(b[i], static_cast<float>(11 * i)) << i;
}

TEST(VolumeScaleAdd, UnequalCountsLeaveTheOutputUnchanged)
{
    OwnedVolume a(2, 3, 4);
    OwnedVolume b(2, 3, 4);
    OwnedVolume other(2, 3, 5);
    a.set_all(1.0f);
    b.set_all(2.0f);
    other.set_all(-7.0f);

    // The odd one out in each position: b, out, and a.
    EXPECT_EQ(volume_scale_add(a.volume, other.volume, b.volume, 1.0f), 0);
    EXPECT_EQ(volume_scale_add(a.volume, b.volume, other.volume, 1.0f), 0);
    EXPECT_EQ(volume_scale_add(other.volume, a.volume, b.volume, 1.0f), 0);
    // b and other each serve as the output in one of the calls, so both must still hold their fill
    // values. a is never the output here.
    for (std::size_t i = 0; i < b.stored(); ++i) ASSERT_EQ(b[i], 2.0f) << i;
    for (std::size_t i = 0; i < other.stored(); ++i) ASSERT_EQ(other[i], -7.0f) << i;
}

TEST(VolumeScaleAdd, CountsIncludeTheFeatures)
{
    // 2x3x2 with two features holds as many elements as 2x3x4 with one.
    OwnedVolume a(2, 3, 2, 1, 2);
    OwnedVolume b(2, 3, 4);
    OwnedVolume out(2, 3, 4);
    // out = a + 3 * b, and b is all ones, so element i becomes i + 3.
    for (std::size_t i = 0; i < 24; ++i) {
        a[i] = static_cast<float>(i);
        b[i] = 1.0f;
    }
    EXPECT_EQ(volume_scale_add(a.volume, b.volume, out.volume, 3.0f), 1);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(out[i], static_cast<float>(i + 3)) << i;
}

// ---- central differences ----

class VolumeGradient : public testing::Test {
protected:
    // The three gradient outputs are shared by the 5x5x5 tests below.
    VolumeGradient() : gx(5, 5, 5), gy(5, 5, 5), gz(5, 5, 5) {}
    OwnedVolume gx, gy, gz;
};

TEST_F(VolumeGradient, DifferencesTheNeighboursAtInnerVoxelsWithoutHalving)
{
    OwnedVolume s(5, 5, 5);
    // Quadratic along each axis with a different weight per axis: the
    // central difference of x^2 is 4x, so every axis and every voxel gives
    // its own value.
    set_by_position(s.volume, [](int x, int y, int z) {
        return static_cast<float>(x * x + 10 * y * y + 100 * z * z);
    });
    // Outputs start at 9, so the zeros on the faces must actually be written.
    gx.set_all(9.0f);
    gy.set_all(9.0f);
    gz.set_all(9.0f);
    ASSERT_EQ(volume_gradient(s.volume, gx.volume, gy.volume, gz.volume), 1);

    // A voxel is inner when it has both neighbours on every axis, which in 5x5x5 gives 3*3*3 = 27
    // voxels.
    int inner = 0;
    for (int z = 0; z < 5; ++z) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 5; ++x) {
                const bool on_face = x == 0 || y == 0 || z == 0 || x == 4 || y == 4 || z == 4;
                // At (2, 3, 1): gx = 9 - 1 = 8, gy = 10*16 - 10*4 = 120, gz = 100*4 - 0 = 400.
                const float ex = on_face ? 0.0f : static_cast<float>(4 * x);
                const float ey = on_face ? 0.0f : static_cast<float>(40 * y);
                const float ez = on_face ? 0.0f : static_cast<float>(400 * z);
                ASSERT_EQ(volume_value_at(gx.volume, x, y, z), ex) << x << "," << y << "," << z;
                ASSERT_EQ(volume_value_at(gy.volume, x, y, z), ey) << x << "," << y << "," << z;
                ASSERT_EQ(volume_value_at(gz.volume, x, y, z), ez) << x << "," << y << "," << z;
                if (!on_face) ++inner;
            }
        }
    }
    EXPECT_EQ(inner, 27);
}

TEST_F(VolumeGradient, ARampAlongXGivesTwoInsideAndNothingAcross)
{
    OwnedVolume s(5, 5, 5);
    // s = x, so each inner voxel gets (x + 1) - (x - 1) = 2 in gx and nothing along y or z.
    set_by_position(s.volume, [](int x, int, int) { return static_cast<float>(x); });
    ASSERT_EQ(volume_gradient(s.volume, gx.volume, gy.volume, gz.volume), 1);
    int twos = 0;
    for (std::size_t i = 0; i < 125; ++i) {
        // Every gx element is either 2 or 0, and exactly the 27 inner voxels give 2.
        if (gx[i] == 2.0f) ++twos;
        else EXPECT_EQ(gx[i], 0.0f) << i;
        EXPECT_EQ(gy[i], 0.0f) << i;
        EXPECT_EQ(gz[i], 0.0f) << i;
    }
    EXPECT_EQ(twos, 27);
}

TEST(VolumeGradientShape, AnAxisOfTwoLeavesEveryOutputZeroAndSucceeds)
{
    // An axis of 2 (or 1) leaves no voxel with a neighbour on both sides along it, so no voxel is
    // inner and all outputs end at zero.
    const Sizes shapes[] = {{2, 5, 5, 1, 1}, {5, 2, 5, 1, 1}, {5, 5, 2, 1, 1}, {1, 1, 1, 1, 1}};
    for (const Sizes& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.x << "x" << shape.y << "x" << shape.z);
        OwnedVolume s(shape.x, shape.y, shape.z);
        OwnedVolume gx(shape.x, shape.y, shape.z), gy(shape.x, shape.y, shape.z), gz(shape.x, shape.y, shape.z);
        // The input i * i is not constant, so zero outputs come from the shape rather than from
        // flat data.
        for (std::size_t i = 0; i < s.stored(); ++i) s[i] = static_cast<float>(i * i);
        gx.set_all(9.0f);
        gy.set_all(9.0f);
        gz.set_all(9.0f);
        EXPECT_EQ(volume_gradient(s.volume, gx.volume, gy.volume, gz.volume), 1);
        for (std::size_t i = 0; i < s.stored(); ++i) {
            EXPECT_EQ(gx[i], 0.0f) << i;
            EXPECT_EQ(gy[i], 0.0f) << i;
            EXPECT_EQ(gz[i], 0.0f) << i;
        }
    }
}

TEST(VolumeGradientShape, AMismatchFailsAfterZeroFillingEveryOutput)
{
    OwnedVolume s(5, 5, 5);
    // gy is 5x5x4 against the 5x5x5 source.
    OwnedVolume gx(5, 5, 5), gy(5, 5, 4), gz(5, 5, 5);
    s.set_all(1.0f);
    gx.set_all(9.0f);
    gy.set_all(9.0f);
    gz.set_all(9.0f);
    // The call fails, yet every output, including the 100 elements of the mismatched gy, ends up
    // zero.
    EXPECT_EQ(volume_gradient(s.volume, gx.volume, gy.volume, gz.volume), 0);
    for (std::size_t i = 0; i < gx.stored(); ++i) ASSERT_EQ(gx[i], 0.0f) << i;
    for (std::size_t i = 0; i < gy.stored(); ++i) ASSERT_EQ(gy[i], 0.0f) << i;
    for (std::size_t i = 0; i < gz.stored(); ++i) ASSERT_EQ(gz[i], 0.0f) << i;
}

// ---- subsampling ----

TEST(VolumeSubsample, TakesEverySecondVoxelStartingAtZero)
{
    OwnedVolume source(7, 7, 7);
    OwnedVolume destination(3, 3, 3);
    // Sample 1 + x + 10y + 100z names its coordinates. The 1 keeps every sample apart from the
    // zero that an uncovered voxel gets.
    set_by_position(source.volume, [](int x, int y, int z) { return static_cast<float>(1 + x + 10 * y + 100 * z); });
    destination.set_all(-1.0f);
    ASSERT_EQ(volume_subsample(source.volume, destination.volume), 1);
    // Destination voxel (l, j, k) holds source voxel (2l, 2j, 2k); for example (1, 2, 0) reads
    // source (2, 4, 0) = 1 + 2 + 40 = 43.
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            for (int l = 0; l < 3; ++l)
                EXPECT_EQ(volume_value_at(destination.volume, l, j, k),
                          static_cast<float>(1 + 2 * l + 20 * j + 200 * k))
                    << l << "," << j << "," << k;
}

TEST(VolumeSubsample, DestinationVoxelsBeyondTheSourceAreZero)
{
    // Covered are l < 4 along x (2l < 7), both rows along y and k < 2 along z (2k < 4).
    OwnedVolume source(7, 4, 4);
    OwnedVolume destination(5, 2, 3);
    set_by_position(source.volume, [](int x, int y, int z) { return static_cast<float>(1 + x + 10 * y + 100 * z); });
    destination.set_all(-1.0f);
    ASSERT_EQ(volume_subsample(source.volume, destination.volume), 1);
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 2; ++j) {
            for (int l = 0; l < 5; ++l) {
                // For example (3, 1, 1) is covered and reads source (6, 2, 2) = 1 + 6 + 20 + 200 =
                // 227, while (4, 0, 0) reaches x = 8 and gets zero.
                const bool covered = 2 * l < 7 && 2 * k < 4;
                const float expected = covered ? static_cast<float>(1 + 2 * l + 20 * j + 200 * k) : 0.0f;
                EXPECT_EQ(volume_value_at(destination.volume, l, j, k), expected) << l << "," << j << "," << k;
            }
        }
    }
}

TEST(VolumeSubsample, CopiesEveryFeatureOfTheChosenVoxels)
{
    OwnedVolume source(4, 2, 2, 1, 3);
    OwnedVolume destination(2, 1, 1, 1, 3);
    for (std::size_t i = 0; i < source.stored(); ++i) source[i] = static_cast<float>(i);
    ASSERT_EQ(volume_subsample(source.volume, destination.volume), 1);
    // Destination voxel (1, 0, 0) is source voxel (2, 0, 0), elements 6 to 8.
    const float expected[] = {0.0f, 1.0f, 2.0f, 6.0f, 7.0f, 8.0f};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(destination[i], expected[i]) << i;
}

TEST(VolumeSubsample, AFeatureMismatchLeavesTheDestinationUnchanged)
{
    OwnedVolume source(6, 6, 6, 1, 2);
    OwnedVolume destination(3, 3, 3, 1, 1);
    source.set_all(5.0f);
    destination.set_all(-1.0f);
    // Two features against one: the call returns 0 and the destination keeps -1.
    EXPECT_EQ(volume_subsample(source.volume, destination.volume), 0);
    for (std::size_t i = 0; i < destination.stored(); ++i) ASSERT_EQ(destination[i], -1.0f) << i;
}

// ---- first channel ----

TEST(VolumeKeepFirstChannel, MovesFeatureZeroOfEveryVoxelToTheFront)
{
    OwnedVolume v(2, 2, 2, 1, 3);
    for (std::size_t i = 0; i < v.stored(); ++i) v[i] = static_cast<float>(i);
    // Kept to check that the reduction works in the same storage rather than in a new array.
    float* const storage = v.volume.data;
    volume_keep_first_channel(v.volume);
    EXPECT_EQ(v.volume.features, 1);
    EXPECT_EQ(v.volume.t, 1);
    EXPECT_EQ(v.volume.x, 2);
    EXPECT_EQ(v.volume.y, 2);
    EXPECT_EQ(v.volume.z, 2);
    EXPECT_EQ(v.volume.data, storage);
    // Feature 0 of voxel i was element 3i, so the first eight elements become 0, 3, 6 and so on up
    // to 21.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v[static_cast<std::size_t>(i)], static_cast<float>(3 * i)) << i;
}

TEST(VolumeKeepFirstChannel, KeepsTheFirstVolumeAlongT)
{
    // Two features and three t volumes: only feature 0 of the first t volume survives, and voxel i
    // gets element 2i.
    OwnedVolume v(2, 2, 2, 3, 2);
    for (std::size_t i = 0; i < v.stored(); ++i) v[i] = static_cast<float>(i);
    volume_keep_first_channel(v.volume);
    EXPECT_EQ(v.volume.t, 1);
    EXPECT_EQ(v.volume.features, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v[static_cast<std::size_t>(i)], static_cast<float>(2 * i)) << i;

    // With one feature the first eight elements are already in place, and only t drops to 1.
    OwnedVolume single(2, 2, 2, 3, 1);
    for (std::size_t i = 0; i < single.stored(); ++i) single[i] = static_cast<float>(i);
    volume_keep_first_channel(single.volume);
    EXPECT_EQ(single.volume.t, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(single[static_cast<std::size_t>(i)], static_cast<float>(i)) << i;
}

}  // namespace
}  // namespace quorvex
