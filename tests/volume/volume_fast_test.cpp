// The threaded volume operations against the plain loops: the same return
// value and the same bits in every output, for every shape and thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/volume_fixture.h"
#include "volume/volume.h"
#include "volume/volume_fast.h"

namespace quorvex {
namespace {

using quorvex_test::fill_uniform;
using quorvex_test::first_difference;
using quorvex_test::OwnedVolume;
using quorvex_test::Shape;
using quorvex_test::shape_name;
using quorvex_test::ThreadCount;

// Deterministic samples in -1..1, with NaN, both infinities and a negative
// zero sprinkled in when asked.
void fill(OwnedVolume& volume, std::uint32_t seed, bool nonfinite)
{
    // Every sample first comes from the seeded uniform fill, so a seed gives the same volume on
    // each run; the writes below then overwrite some of those samples in place.
    fill_uniform(volume, seed);
    if (!nonfinite) return;
    const std::size_t n = volume.size();
    // Index 0 gets a negative zero, which equals positive zero under == and differs only in its
    // sign bit; on very small volumes the loops below may overwrite it.
    volume.v.data[0] = -0.0f;
    // Each stride is at least 3, so the loops end even when n / 5, n / 4 or n / 3 is zero. For n =
    // 125 the NaNs land at 17, 45, 73 and 101, +inf at 41, 77 and 113, and -inf at 62 and 110. For
    // n = 1 all three loops hit index 0, and only the last value, -inf, remains.
    for (std::size_t i = n / 7; i < n; i += n / 5 + 3) volume.v.data[i] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = n / 3; i < n; i += n / 4 + 5) volume.v.data[i] = std::numeric_limits<float>::infinity();
    for (std::size_t i = n / 2; i < n; i += n / 3 + 7) volume.v.data[i] = -std::numeric_limits<float>::infinity();
}

// The reference output starts filled with GARBAGE and the fast output with OTHER_GARBAGE, so an
// element that either call leaves unwritten makes the two differ. Where both start from GARBAGE,
// an output that both calls leave alone still compares equal.
constexpr float GARBAGE = 12345.0f;
constexpr float OTHER_GARBAGE = -777.0f;

// Odd sizes, axes of 1 to 3 voxels, single and double slices, and volumes of
// more than one parallel chunk (64 Ki elements).
const Shape SHAPES[] = {{1, 1, 1},  {1, 1, 2},   {2, 1, 1},  {1, 3, 1},   {2, 2, 2},   {3, 3, 3},
                        {3, 1, 5},  {4, 5, 3},   {5, 4, 2},  {9, 7, 6},   {17, 3, 11}, {20, 20, 1},
                        {14, 2, 9}, {33, 29, 5}, {40, 2, 37}, {67, 45, 23}, {130, 9, 4}, {41, 41, 41}};

// Parameterised over SHAPES. Inside each test the ThreadCount member is set to 1 and then 2 before
// the fast calls, and it lives for the whole test.
class VolumeFastMatchesReference : public ::testing::TestWithParam<Shape> {
protected:
    ThreadCount threads_;
};

// The y-z plane at x of a volume as the diagnostic images take it,
// buffer[z*Y + y]; for a single slice -1 and nothing written.
int plane_yz(const Volume& v, int x, float* buffer)
{
    if (v.z <= 1) return -1;
    for (int z = 0; z < v.z; ++z)
        for (int y = 0; y < v.y; ++y) buffer[static_cast<std::ptrdiff_t>(z) * v.y + y] = volume_value_at(v, x, y, z);
    return 0;
}

TEST_P(VolumeFastMatchesReference, Copy)
{
    const Shape s = GetParam();
    // Both feature counts are tried, since copy covers every element and a second feature doubles
    // the count.
    for (int features : {1, 2}) {
        OwnedVolume source(s, features), expected(s, features), got(s, features);
        // The seed mixes the shape and the feature count, so each case sees its own samples; for
        // example 9x7x6 with one feature gives 63 + 35 + 6 + 1 = 105.
        fill(source, static_cast<std::uint32_t>(s.x * 7 + s.y * 5 + s.z + features), true);
        expected.set_all(GARBAGE);
        // The plain copy runs once per feature count into a GARBAGE-filled volume, and the fast
        // result at each thread count is then checked against it.
        ASSERT_EQ(volume_copy(expected.v, source.v), 1);
        for (int t : {1, 2}) {
            threads_.set(t);
            got.set_all(OTHER_GARBAGE);
            SCOPED_TRACE("features " + std::to_string(features) + " threads " + std::to_string(t));
            ASSERT_EQ(volume_copy_fast(got.v, source.v), 1);
            EXPECT_EQ(first_difference(got.v.data, expected.v.data, got.size(), false), -1);
        }
    }
}

TEST_P(VolumeFastMatchesReference, ScaleAddIntoFreshAndAliasedOutputs)
{
    const Shape s = GetParam();
    OwnedVolume a(s), b(s), expected(s), got(s);
    // The finite-only pass and the pass with NaN, infinities and negative zero run separately, and
    // the trace names which one failed.
    for (bool nonfinite : {false, true}) {
        fill(a, static_cast<std::uint32_t>(s.x + 3 * s.y + 11 * s.z), nonfinite);
        fill(b, static_cast<std::uint32_t>(s.x * s.y + s.z + 99), nonfinite);
        // -1 makes the DoG levels; the others round a product first.
        for (float factor : {-1.0f, 0.3f, -2.7182817f, 0.0f}) {
            // Factor 0 still matters: where b holds an infinity, 0 times infinity is NaN, and the
            // fast result must match the plain loop there too.
            expected.set_all(GARBAGE);
            ASSERT_EQ(volume_scale_add(a.v, b.v, expected.v, factor), 1);
            for (int t : {1, 2}) {
                threads_.set(t);
                SCOPED_TRACE("factor " + std::to_string(factor) + " threads " + std::to_string(t) +
                             (nonfinite ? " with NaN/inf" : ""));
                got.set_all(OTHER_GARBAGE);
                ASSERT_EQ(volume_scale_add_fast(a.v, b.v, got.v, factor), 1);
                EXPECT_EQ(first_difference(got.v.data, expected.v.data, got.size()), -1);

                // out == a and out == b, each checked against the same
                // aliasing in the plain loop.
                for (int alias = 0; alias < 2; ++alias) {
                    // Fresh volumes for each alias case. Both in-place volumes start as copies of
                    // the input being overwritten, and other holds the remaining input, so the
                    // plain and fast loops start from identical data.
                    OwnedVolume in_place_ref(s), in_place_fast(s), other(s);
                    ASSERT_EQ(volume_copy(in_place_ref.v, alias == 0 ? a.v : b.v), 1);
                    ASSERT_EQ(volume_copy(in_place_fast.v, alias == 0 ? a.v : b.v), 1);
                    ASSERT_EQ(volume_copy(other.v, alias == 0 ? b.v : a.v), 1);
                    if (alias == 0) {
                        ASSERT_EQ(volume_scale_add(in_place_ref.v, other.v, in_place_ref.v, factor), 1);
                        ASSERT_EQ(volume_scale_add_fast(in_place_fast.v, other.v, in_place_fast.v, factor), 1);
                    } else {
                        // With out == b, the role of a is taken by other, so the result is again a
                        // + factor * b with the original operands.
                        ASSERT_EQ(volume_scale_add(other.v, in_place_ref.v, in_place_ref.v, factor), 1);
                        ASSERT_EQ(volume_scale_add_fast(other.v, in_place_fast.v, in_place_fast.v, factor), 1);
                    }
                    EXPECT_EQ(first_difference(in_place_fast.v.data, in_place_ref.v.data, got.size()), -1)
                        << (alias == 0 ? "out == a" : "out == b");
                    // Matching the separate-output result requires that writing an element in
                    // place never changes an input element the same call still reads.
                    EXPECT_EQ(first_difference(in_place_fast.v.data, expected.v.data, got.size()), -1)
                        << "in place differs from a separate output";
                }
            }
        }
    }
}

TEST_P(VolumeFastMatchesReference, GradientWritesEveryVoxel)
{
    const Shape s = GetParam();
    OwnedVolume source(s);
    OwnedVolume ex(s), ey(s), ez(s), gx(s), gy(s), gz(s);
    for (bool nonfinite : {false, true}) {
        fill(source, static_cast<std::uint32_t>(s.x * 13 + s.y * 3 + s.z * 101), nonfinite);
        // The reference runs once per input pass, with outputs that start as GARBAGE, a different
        // value from the fast outputs' starting fill.
        for (OwnedVolume* v : {&ex, &ey, &ez}) v->set_all(GARBAGE);
        ASSERT_EQ(volume_gradient(source.v, ex.v, ey.v, ez.v), 1);
        for (int t : {1, 2}) {
            threads_.set(t);
            SCOPED_TRACE("threads " + std::to_string(t) + (nonfinite ? " with NaN/inf" : ""));
            // Outputs full of a value the reference never writes: a voxel the
            // fast pass skips shows up.
            for (OwnedVolume* v : {&gx, &gy, &gz}) v->set_all(OTHER_GARBAGE);
            ASSERT_EQ(volume_gradient_fast(source.v, gx.v, gy.v, gz.v), 1);
            EXPECT_EQ(first_difference(gx.v.data, ex.v.data, gx.size()), -1) << "gx";
            EXPECT_EQ(first_difference(gy.v.data, ey.v.data, gy.size()), -1) << "gy";
            EXPECT_EQ(first_difference(gz.v.data, ez.v.data, gz.size()), -1) << "gz";
        }
    }
}

// The single-voxel gradient and the y-z plane routine are both checked against the volumes of the
// plain gradient, on input that includes NaN and infinities.
TEST_P(VolumeFastMatchesReference, GradientAtAndYzPlaneMatchTheGradientVolumes)
{
    const Shape s = GetParam();
    OwnedVolume source(s), gx(s), gy(s), gz(s);
    fill(source, static_cast<std::uint32_t>(s.x + s.y * 31 + s.z * 7), true);
    ASSERT_EQ(volume_gradient(source.v, gx.v, gy.v, gz.v), 1);
    const Volume* gradients[3] = {&gx.v, &gy.v, &gz.v};

    long mismatches = 0;
    for (int z = 0; z < s.z; ++z)
        for (int y = 0; y < s.y; ++y)
            for (int x = 0; x < s.x; ++x) {
                // Prefilled so that any component volume_gradient_at does not write shows up as a
                // mismatch.
                float g[3] = {GARBAGE, GARBAGE, GARBAGE};
                volume_gradient_at(source.v, x, y, z, g);
                for (int axis = 0; axis < 3; ++axis) {
                    const float expected = volume_value_at(*gradients[axis], x, y, z);
                    // Every mismatch is counted, but only the first is reported in detail, so a
                    // failure across a whole 41x41x41 shape does not flood the log; the count is
                    // checked after the loops.
                    if (first_difference(&g[axis], &expected, 1) != -1 && mismatches++ == 0)
                        ADD_FAILURE() << "volume_gradient_at(" << x << ", " << y << ", " << z << ") axis " << axis
                                      << ": " << g[axis] << " against " << expected;
                }
            }
    EXPECT_EQ(mismatches, 0);

    // Each plane holds y * z values, ordered by z and then y, as plane_yz writes them.
    const std::size_t plane = static_cast<std::size_t>(s.y) * static_cast<std::size_t>(s.z);
    std::vector<float> expected(plane), got(plane);
    for (int axis = 0; axis < 3; ++axis) {
        for (int x = 0; x < s.x; ++x) {
            SCOPED_TRACE("axis " + std::to_string(axis) + " x " + std::to_string(x));
            std::fill(expected.begin(), expected.end(), GARBAGE);
            std::fill(got.begin(), got.end(), GARBAGE);
            const int slice_result = plane_yz(*gradients[axis], x, expected.data());
            const int plane_result = volume_gradient_plane_yz(source.v, x, axis, got.data());
            // A differing return value ends this x at once, before the buffers are compared.
            ASSERT_EQ(plane_result, slice_result);
            // A single slice: -1 and nothing written by either.
            EXPECT_EQ(first_difference(got.data(), expected.data(), plane), -1);
        }
    }
}

TEST_P(VolumeFastMatchesReference, SubsampleToHalfAndLargerDestinations)
{
    const Shape s = GetParam();
    OwnedVolume source(s);
    fill(source, static_cast<std::uint32_t>(s.x * 3 + s.y * 19 + s.z * 5), true);
    const Shape destinations[] = {
        {s.x / 2, s.y / 2, s.z / 2},              // the next octave's base
        {(s.x + 1) / 2, (s.y + 1) / 2, (s.z + 1) / 2},  // every source voxel of even index
        {s.x / 2 + 3, s.y / 2 + 1, s.z / 2 + 2},  // beyond what the source covers
        {s.x + 2, 1, s.z + 1},
    };
    for (const Shape& d : destinations) {
        // Halving an axis of 1 gives 0; for example a 1x1x2 source makes the first destination
        // 0x0x1. Such destinations have no voxel and are skipped.
        if (d.x <= 0 || d.y <= 0 || d.z <= 0) continue;
        OwnedVolume expected(d), got(d);
        expected.set_all(GARBAGE);
        ASSERT_EQ(volume_subsample(source.v, expected.v), 1);
        for (int t : {1, 2}) {
            threads_.set(t);
            SCOPED_TRACE("destination " + shape_name(d) + " threads " + std::to_string(t));
            got.set_all(OTHER_GARBAGE);
            ASSERT_EQ(volume_subsample_fast(source.v, got.v), 1);
            EXPECT_EQ(first_difference(got.v.data, expected.v.data, got.size(), false), -1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, VolumeFastMatchesReference, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& param) { return shape_name(param.param); });

// Fixture for the rejection tests. Like the parameterised fixture, it holds the thread count that
// is set before the fast calls.
class VolumeFastRejects : public ::testing::Test {
protected:
    ThreadCount threads_;
};

TEST_F(VolumeFastRejects, MismatchedSizesLikeTheReference)
{
    // a has 120 elements. same_count holds the same 120 in another shape, other_count holds 140,
    // and two_features doubles the count of a with a second feature.
    OwnedVolume a(4, 5, 6), same_count(6, 5, 4), other_count(4, 5, 7), two_features(4, 5, 6, 2);
    fill(a, 1, false);
    fill(same_count, 2, false);
    fill(other_count, 3, false);
    fill(two_features, 4, false);
    for (int t : {1, 2}) {
        threads_.set(t);
        SCOPED_TRACE("threads " + std::to_string(t));

        // Copy wants equal sizes, not only equal counts: nothing is copied.
        for (OwnedVolume* destination : {&same_count, &other_count, &two_features}) {
            std::vector<float> before(destination->v.data, destination->v.data + destination->size());
            // Both calls act on the same destination and neither may write it, so the reference,
            // called second, still sees the original samples.
            EXPECT_EQ(volume_copy_fast(destination->v, a.v), volume_copy(destination->v, a.v));
            EXPECT_EQ(volume_copy_fast(destination->v, a.v), 0);
            EXPECT_EQ(first_difference(destination->v.data, before.data(), before.size(), false), -1);
        }

        // Scale-add wants equal counts only; a differing count leaves out alone.
        {
            // a (4x5x6) and same_count (6x5x4) both have 120 elements, so scale-add succeeds and
            // writes a 6x5x4 output despite the differing shapes.
            OwnedVolume expected(6, 5, 4), got(6, 5, 4);
            expected.set_all(GARBAGE);
            got.set_all(GARBAGE);
            ASSERT_EQ(volume_scale_add(a.v, same_count.v, expected.v, -1.0f), 1);
            ASSERT_EQ(volume_scale_add_fast(a.v, same_count.v, got.v, -1.0f), 1);
            EXPECT_EQ(first_difference(got.v.data, expected.v.data, got.size()), -1);
        }
        // which places other_count as a, b and out in turn, while the remaining operands keep
        // their own 4x5x6 volumes.
        for (int which = 0; which < 3; ++which) {
            OwnedVolume x(4, 5, 6), y(4, 5, 6), out_ref(4, 5, 6), out_fast(4, 5, 6);
            fill(x, 5, false);
            fill(y, 6, false);
            // Both outputs start from the same value here, so an output that neither call touches
            // compares equal. When which is 2 these outputs are not passed in at all and stay
            // GARBAGE.
            out_ref.set_all(GARBAGE);
            out_fast.set_all(GARBAGE);
            Volume* operands_ref[3] = {&x.v, &y.v, &out_ref.v};
            Volume* operands_fast[3] = {&x.v, &y.v, &out_fast.v};
            operands_ref[which] = &other_count.v;
            operands_fast[which] = &other_count.v;
            std::vector<float> before(other_count.v.data, other_count.v.data + other_count.size());
            EXPECT_EQ(volume_scale_add(*operands_ref[0], *operands_ref[1], *operands_ref[2], 0.5f), 0);
            EXPECT_EQ(volume_scale_add_fast(*operands_fast[0], *operands_fast[1], *operands_fast[2], 0.5f), 0);
            EXPECT_EQ(first_difference(out_fast.v.data, out_ref.v.data, out_ref.size(), false), -1);
            // other_count must come out unchanged in every position, whether it was read as an
            // input or refused as the output.
            EXPECT_EQ(first_difference(other_count.v.data, before.data(), before.size(), false), -1);
        }
    }
}

TEST_F(VolumeFastRejects, GradientOfMismatchedCountsZeroesEveryOutput)
{
    OwnedVolume source(5, 4, 6);
    fill(source, 7, true);
    // Each row gives exactly one output a shape that differs from the 5x4x6 source: gx along z, gy
    // on every axis, gz along x.
    const Shape sizes[3][3] = {
        {{5, 4, 7}, {5, 4, 6}, {5, 4, 6}},
        {{5, 4, 6}, {3, 3, 3}, {5, 4, 6}},
        {{5, 4, 6}, {5, 4, 6}, {6, 4, 6}},
    };
    for (const auto& case_sizes : sizes) {
        for (int t : {1, 2}) {
            threads_.set(t);
            // Outputs are made anew for every thread count, so each fast run starts from
            // OTHER_GARBAGE and each reference run from GARBAGE.
            OwnedVolume ex(case_sizes[0]), ey(case_sizes[1]), ez(case_sizes[2]);
            OwnedVolume gx(case_sizes[0]), gy(case_sizes[1]), gz(case_sizes[2]);
            for (OwnedVolume* v : {&ex, &ey, &ez}) v->set_all(GARBAGE);
            for (OwnedVolume* v : {&gx, &gy, &gz}) v->set_all(OTHER_GARBAGE);
            SCOPED_TRACE("gx " + shape_name(case_sizes[0]) + " gy " + shape_name(case_sizes[1]) + " gz " +
                         shape_name(case_sizes[2]) + " threads " + std::to_string(t));
            EXPECT_EQ(volume_gradient(source.v, ex.v, ey.v, ez.v), 0);
            EXPECT_EQ(volume_gradient_fast(source.v, gx.v, gy.v, gz.v), 0);
            EXPECT_EQ(first_difference(gx.v.data, ex.v.data, ex.size(), false), -1);
            EXPECT_EQ(first_difference(gy.v.data, ey.v.data, ey.size(), false), -1);
            EXPECT_EQ(first_difference(gz.v.data, ez.v.data, ez.size(), false), -1);
            // Equal bits alone would also pass if both calls wrote the same non-zero value, so
            // every element of every fast output is also checked to be zero.
            for (OwnedVolume* v : {&gx, &gy, &gz})
                for (std::size_t i = 0; i < v->size(); ++i) ASSERT_EQ(v->v.data[i], 0.0f) << "element " << i;
        }
    }
}

// The source is 9x7x5 with two features. The 6x3x3 destination reaches x index 5, whose source
// column 2 * 5 = 10 lies beyond the 9 source columns, while y and z stay inside (2 * 2 = 4 < 7 and
// 4 < 5).
TEST(VolumeFastSeveralFeatures, SubsampleAndMismatchedFeatureCountsLikeTheReference)
{
    ThreadCount threads;
    OwnedVolume source(9, 7, 5, 2);
    fill(source, 8, true);
    for (int t : {1, 2}) {
        threads.set(t);
        SCOPED_TRACE("threads " + std::to_string(t));
        // Two features on both sides: subsampled voxel by voxel.
        OwnedVolume expected(6, 3, 3, 2), got(6, 3, 3, 2);
        expected.set_all(GARBAGE);
        got.set_all(OTHER_GARBAGE);
        ASSERT_EQ(volume_subsample(source.v, expected.v), 1);
        ASSERT_EQ(volume_subsample_fast(source.v, got.v), 1);
        EXPECT_EQ(first_difference(got.v.data, expected.v.data, got.size(), false), -1);

        // Differing feature counts: 0, destination unchanged.
        OwnedVolume single(4, 3, 2, 1);
        single.set_all(GARBAGE);
        EXPECT_EQ(volume_subsample(source.v, single.v), 0);
        EXPECT_EQ(volume_subsample_fast(source.v, single.v), 0);
        for (std::size_t i = 0; i < single.size(); ++i) ASSERT_EQ(single.v.data[i], GARBAGE);
    }
}

// The plain gradient zero-fills every element of its outputs, features
// included, then writes the differences over the first x*y*z elements; the
// fast pass must leave the same bits everywhere.
TEST(VolumeFastSeveralFeatures, GradientLikeTheReference)
{
    ThreadCount threads;
    const Shape s{6, 5, 4};
    OwnedVolume source(s, 2), ex(s, 2), ey(s, 2), ez(s, 2), gx(s, 2), gy(s, 2), gz(s, 2);
    fill(source, 9, false);
    for (OwnedVolume* v : {&ex, &ey, &ez}) v->set_all(GARBAGE);
    // The reference runs once, before the thread loop, and the fast result at each thread count is
    // compared with it.
    ASSERT_EQ(volume_gradient(source.v, ex.v, ey.v, ez.v), 1);
    for (int t : {1, 2}) {
        threads.set(t);
        SCOPED_TRACE("threads " + std::to_string(t));
        for (OwnedVolume* v : {&gx, &gy, &gz}) v->set_all(OTHER_GARBAGE);
        ASSERT_EQ(volume_gradient_fast(source.v, gx.v, gy.v, gz.v), 1);
        EXPECT_EQ(first_difference(gx.v.data, ex.v.data, gx.size()), -1) << "gx";
        EXPECT_EQ(first_difference(gy.v.data, ey.v.data, gy.size()), -1) << "gy";
        EXPECT_EQ(first_difference(gz.v.data, ez.v.data, gz.size()), -1) << "gz";
    }
}

}  // namespace
}  // namespace quorvex
