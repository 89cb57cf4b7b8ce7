// The strip plan: pinned strip counts and margins for large planes, the
// properties every plan keeps (strips tile the plane, margins cover the
// blurs and the descriptions, the budget is met when it can be), and the
// planes a streamed octave holds against the bound the plan assumes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scalespace/octave_loop.h"
#include "scalespace/strip_plan.h"
#include "scalespace/streamed_passes.h"

namespace quorvex {
namespace {

StreamShape shape_of(int x, int y, int z)
{
    return streamed_shape(Extent{x, y, z}, initial_blur(1.0f));
}

struct PlanCase {
    int x, y, z;
    std::size_t budget;
    int strips;  // expected
    int halo;    // expected, 0 without strips
    std::int64_t slab;  // expected: raised to 8 planes where that costs no strip and fits
};

constexpr std::size_t MiB = std::size_t{1} << 20;

class StripPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StripPlans, PinnedCountsAndMarginsWithTheirProperties)
{
    const PlanCase c = GetParam();
    StreamShape shape = shape_of(c.x, c.y, c.z);
    const StripPlan plan = plan_stream(shape, c.budget);
    EXPECT_EQ(shape.slab, c.slab);
    EXPECT_EQ(plan.count(), c.strips);
    EXPECT_EQ(plan.count() > 1 ? plan.halo : 0, c.halo);
    if (plan.count() == 1) {
        EXPECT_GT(planned_bytes(shape, plan), 0.0);
        return;
    }
    // Own columns tile the plane, on multiples of 2^octaves.
    ASSERT_EQ(plan.bounds.front(), 0);
    ASSERT_EQ(plan.bounds.back(), c.x);
    for (std::size_t s = 1; s + 1 < plan.bounds.size(); ++s) {
        EXPECT_EQ(plan.bounds[s] % (1 << plan.octaves), 0);
        EXPECT_LT(plan.bounds[s - 1], plan.bounds[s]);
    }
    // The margin covers every blur's spoiled columns and the descriptions'
    // reach, in both split octaves.
    for (int o = 0; o < plan.octaves; ++o) {
        int spoiled[GAUSSIAN_LEVELS];
        spoiled_columns(shape, o, spoiled);
        EXPECT_GE(plan.halo >> o, spoiled[GAUSSIAN_LEVELS - 1] + 2);
        for (int t = 0; t < DOG_TRIPLES; ++t) EXPECT_GE(plan.halo >> o, spoiled[t + 1] + shape.reach[t] + 1);
        // Every strip's own columns lie within its exact columns.
        for (int s = 0; s < plan.count(); ++s) {
            const Columns cols = strip_columns(shape, plan, s, o);
            for (int l = 0; l < GAUSSIAN_LEVELS; ++l) {
                EXPECT_LE(cols.exact_lo[l], cols.own_lo);
                EXPECT_GE(cols.exact_hi[l], cols.own_hi);
            }
        }
    }
    // Splitting pays: less memory than whole planes.
    EXPECT_LT(planned_bytes(shape, plan), planned_bytes(shape, StripPlan{}));
}

INSTANTIATE_TEST_SUITE_P(LargePlanes, StripPlans,
                         ::testing::Values(PlanCase{2048, 2048, 1024, 3072 * MiB, 3, 104, 2},
                                           PlanCase{2048, 2048, 1024, 1024 * MiB, 19, 104, 1},
                                           PlanCase{1024, 1024, 384, 3072 * MiB, 1, 0, 8},
                                           PlanCase{1024, 1024, 384, 256 * MiB, 9, 104, 2},
                                           PlanCase{512, 512, 512, 3072 * MiB, 1, 0, 8},
                                           PlanCase{300, 64, 60, 1, 2, 104, 16}),
                         [](const ::testing::TestParamInfo<PlanCase>& param) {
                             const PlanCase& c = param.param;
                             return std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z) + "_" +
                                    std::to_string(c.budget / MiB) + "MiB";
                         });

TEST(StripPlans, AskedForCountsAndNone)
{
    const StreamShape shape = shape_of(600, 64, 60);
    EXPECT_EQ(plan_strips(shape, 1, 1).count(), 1);
    EXPECT_EQ(plan_strips(shape, 1, 3).count(), 3);
    // Too narrow a plane for any strip gives none.
    EXPECT_EQ(plan_strips(shape_of(40, 40, 40), 1).count(), 1);
    // No octave runs: nothing to split.
    EXPECT_EQ(plan_strips(shape_of(2, 2, 2), 1, 4).count(), 1);
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

// The planes each octave's stream holds at once, measured on deep volumes,
// stay within the bound the plan assumes, and close to it.
TEST(StreamPlanes, TheStreamsHoldNoMoreThanThePlanAssumes)
{
    for (const Extent input : {Extent{24, 20, 400}, Extent{600, 8, 200}}) {
        SCOPED_TRACE(std::to_string(input.x) + "x" + std::to_string(input.y) + "x" + std::to_string(input.z));
        std::vector<float> samples(static_cast<std::size_t>(input.x) * static_cast<std::size_t>(input.y) *
                                   static_cast<std::size_t>(input.z));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 2654435761u) % 1000u);
        const auto source = make_plane_source(VolumeView{samples.data(), input.x, input.y, input.z});
        StreamOptions options;
        options.isa = isa_best();
        StreamReport report;
        options.report = &report;
        RunProgress progress({});
        const auto passes = make_streamed_passes(*source, options, progress);
        run_octaves(input, *passes, EngineOptions{}, progress, EngineOutput{});
        const StreamShape shape = streamed_shape(input, initial_blur(1.0f));
        ASSERT_EQ(report.planes.size(), static_cast<std::size_t>(shape.octaves()));
        for (int o = 0; o < shape.octaves(); ++o) {
            const std::int64_t bound = stream_planes(shape, shape.extents[static_cast<std::size_t>(o)].z);
            SCOPED_TRACE("octave " + std::to_string(o));
            EXPECT_LE(report.planes[static_cast<std::size_t>(o)], bound);
            EXPECT_GE(2 * report.planes[static_cast<std::size_t>(o)], bound);
        }
    }
}

}  // namespace
}  // namespace quorvex
