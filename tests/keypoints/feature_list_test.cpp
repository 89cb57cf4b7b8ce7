#include "keypoints/feature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvex {
namespace {

// A record whose every field depends on n, so that two records made from
// different n differ everywhere.
Feature numbered_record(std::uint32_t n)
{
    Feature f;
    std::memset(&f, 0, sizeof f);
    const float v = static_cast<float>(n);
    f.flags = static_cast<std::int32_t>(n) | FEATURE_FLAG_MAXIMUM;
    f.x = v;
    f.y = v + 0.5f;
    f.z = -v;
    f.scale = v * 2.0f;
    for (int i = 0; i < 9; ++i) f.frame[i] = v + static_cast<float>(i);
    for (int i = 0; i < 3; ++i) f.eigenvalues[i] = v - static_cast<float>(i);
    f.reserved[0] = v;
    f.reserved[1] = -v;
    for (int i = 0; i < 1331; ++i) f.patch[i] = v * 1000.0f + static_cast<float>(i);
    return f;
}

bool same_bytes(const Feature& a, const Feature& b)
{
    return std::memcmp(&a, &b, sizeof(Feature)) == 0;
}

TEST(FeatureList, ANewListIsEmptyWithoutABlock)
{
    FeatureList list;
    EXPECT_EQ(feature_list_count(list), 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.block, nullptr);
}

TEST(FeatureList, CapacityGrowsByHalfWithAStepOfAtLeastOne)
{
    // Capacity after each growth, from the empty list on.
    const std::uint32_t steps[] = {1, 2, 3, 4, 6, 9, 13, 19, 28, 42, 63, 94, 141, 211, 316, 474, 711};
    FeatureList list;
    std::size_t step = 0;
    for (std::uint32_t n = 1; n <= 711; ++n) {
        if (n > steps[step]) ++step;
        const Feature* block_before = list.block.get();
        const bool has_room = list.count < list.capacity;
        feature_list_append(list, numbered_record(n));
        ASSERT_EQ(feature_list_count(list), n);
        ASSERT_EQ(list.capacity, steps[step]) << "after append " << n;
        // An append that fits keeps the block, so addresses stay valid.
        if (has_room) {
            ASSERT_EQ(list.block.get(), block_before) << "after append " << n;
        }
    }
    // Every record survived all 17 growths, in the order of appending.
    for (std::uint32_t i = 0; i < 711; ++i)
        ASSERT_TRUE(same_bytes(feature_list_at(list, i), numbered_record(i + 1))) << "record " << i;
    feature_list_release(list);
}

TEST(FeatureList, AppendingCopiesTheRecordSoLaterChangesStayOut)
{
    FeatureList list;
    Feature working = numbered_record(1);
    feature_list_append(list, working);
    working.x = 99.0f;
    working.patch[1330] = -5.0f;
    working.flags &= ~FEATURE_FLAG_MAXIMUM;
    feature_list_append(list, working);
    working.scale = 123.0f;

    ASSERT_EQ(feature_list_count(list), 2u);
    EXPECT_TRUE(same_bytes(feature_list_at(list, 0), numbered_record(1)));
    const Feature& second = feature_list_at(list, 1);
    EXPECT_EQ(second.x, 99.0f);
    EXPECT_EQ(second.patch[1330], -5.0f);
    EXPECT_EQ(second.flags & FEATURE_FLAG_MAXIMUM, 0);
    EXPECT_EQ(second.scale, 2.0f);
    feature_list_release(list);
}

TEST(FeatureList, RecordsCanBeChangedInPlace)
{
    FeatureList list;
    for (std::uint32_t n = 1; n <= 3; ++n) feature_list_append(list, numbered_record(n));
    feature_list_at(list, 1).x *= 4.0f;
    const FeatureList& read_only = list;
    EXPECT_EQ(feature_list_at(read_only, 1).x, 8.0f);
    EXPECT_EQ(feature_list_at(read_only, 0).x, 1.0f);
    EXPECT_EQ(feature_list_at(read_only, 2).x, 3.0f);
    feature_list_release(list);
}

TEST(FeatureList, AppendingARecordHeldInTheListItselfCopiesIt)
{
    // With count == capacity the append grows the block, and the record
    // it copies lives in the block that is being replaced.
    FeatureList list;
    for (std::uint32_t n = 1; n <= 4; ++n) feature_list_append(list, numbered_record(n));
    ASSERT_EQ(list.count, list.capacity);
    feature_list_append(list, feature_list_at(list, 0));
    ASSERT_EQ(feature_list_count(list), 5u);
    EXPECT_TRUE(same_bytes(feature_list_at(list, 4), numbered_record(1)));
    feature_list_release(list);
}

TEST(FeatureList, ReleaseEmptiesTheListAndAnEmptyListCanBeReleased)
{
    FeatureList empty;
    feature_list_release(empty);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.capacity, 0u);
    EXPECT_EQ(empty.block, nullptr);

    FeatureList list;
    for (std::uint32_t n = 1; n <= 5; ++n) feature_list_append(list, numbered_record(n));
    feature_list_release(list);
    EXPECT_EQ(feature_list_count(list), 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.block, nullptr);

    // A released list starts over from a capacity of one.
    feature_list_append(list, numbered_record(7));
    EXPECT_EQ(list.capacity, 1u);
    EXPECT_TRUE(same_bytes(feature_list_at(list, 0), numbered_record(7)));
    feature_list_release(list);
}

TEST(FeatureList, AFullListAtTheLimitThrowsTheLengthErrorAndStaysAsItWas)
{
    // A list that claims to hold FEATURE_LIST_MAX records without a block:
    // the limit is tested before anything is allocated or copied, so the
    // missing block is never touched.
    FeatureList list;
    list.count = FEATURE_LIST_MAX;
    list.capacity = FEATURE_LIST_MAX;
    const Feature record = numbered_record(1);
    try {
        feature_list_append(list, record);
        ADD_FAILURE() << "no length error";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "vector<T> too long");
    }
    EXPECT_EQ(list.count, FEATURE_LIST_MAX);
    EXPECT_EQ(list.capacity, FEATURE_LIST_MAX);
    EXPECT_EQ(list.block, nullptr);
    list.count = 0;
    list.capacity = 0;
}

}  // namespace
}  // namespace quorvex
