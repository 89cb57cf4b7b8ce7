/*
 * Appends, counts, indexes and frees a FeatureList, one heap block of trivially copyable Feature
 * records copied in with memcpy; count never exceeds capacity, and a failed growth leaves the list
 * untouched.
 */
#include "keypoints/feature.h"

#include <cstring>
#include <stdexcept>

namespace quorvex {

void feature_list_append(FeatureList& list, const Feature& record)
{
    if (list.count < list.capacity) {
        std::memcpy(&list.block[list.count], &record, sizeof(Feature));
        ++list.count;
        return;
    }
    if (list.count >= FEATURE_LIST_MAX) throw std::length_error("vector<T> too long");

    const std::uint32_t half = list.capacity / 2;
    // Growth is by half the capacity until that would pass FEATURE_LIST_MAX, then by one record
    // per append. Capacities run 0 to 1, 2, 3, 4, 6, 9, with the clamp below supplying the first
    // steps.
    std::uint32_t capacity =
        FEATURE_LIST_MAX - half < list.capacity ? list.count + 1 : list.capacity + half;
    if (capacity < list.count + 1) capacity = list.count + 1;

    // The record may live in the old block, so it is copied before that goes.
    std::unique_ptr<Feature[]> block(new Feature[capacity]);
    if (list.count > 0) std::memcpy(block.get(), list.block.get(), sizeof(Feature) * list.count);
    std::memcpy(&block[list.count], &record, sizeof(Feature));
    list.block = std::move(block);
    list.capacity = capacity;
    ++list.count;
}

std::uint32_t feature_list_count(const FeatureList& list)
{
    return list.count;
}

Feature& feature_list_at(FeatureList& list, std::uint32_t i)
{
    return list.block[i];
}

const Feature& feature_list_at(const FeatureList& list, std::uint32_t i)
{
    return list.block[i];
}

void feature_list_release(FeatureList& list)
{
    // A released list can be appended to again, restarting from capacity 1.
    list.block.reset();
    list.count = 0;
    list.capacity = 0;
}

}  // namespace quorvex
