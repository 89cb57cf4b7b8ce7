#pragma once
// Feature: the fixed-size keypoint record, and FeatureList, the append-only
// array of records that a run fills.

#include <cstdint>
#include <memory>
#include <type_traits>

#include "quorvex/keypoint.h"

namespace quorvex {

// Bit of Feature::flags set for a maximum of the DoG stack, clear for a minimum.
constexpr std::int32_t FEATURE_FLAG_MAXIMUM = 0x10;

struct Feature {
    std::int32_t flags;
    float x, y, z, scale;
    float frame[9];        // principal axes as columns, row by row
    float eigenvalues[3];  // decreasing; eigenvalues[c] belongs to column c
    float reserved[2];
    float patch[PATCH_SIZE];  // PATCH_SIDE^3 samples, x fastest, then y, then z
};
static_assert(std::is_trivially_copyable_v<Feature>);
static_assert(sizeof(Feature) == 1350 * sizeof(float));

// Most records a list may hold: their byte size must fit in 32 bits.
constexpr std::uint32_t FEATURE_LIST_MAX = 795364;
static_assert(FEATURE_LIST_MAX == 4294967295u / sizeof(Feature));

// Records held by value in one block, in the order they were appended.
// Addresses stay valid until an append has to grow the block.
struct FeatureList {
    std::unique_ptr<Feature[]> block;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

// Copies record to the end of the list. A full list grows by half of its
// capacity (at least one record, at most up to FEATURE_LIST_MAX). Throws
// std::length_error("vector<T> too long") when the list already holds
// FEATURE_LIST_MAX records, std::bad_alloc when memory is exhausted; the list
// is then unchanged.
void feature_list_append(FeatureList& list, const Feature& record);

[[nodiscard]] std::uint32_t feature_list_count(const FeatureList& list);

// The record at i, 0 <= i < count.
[[nodiscard]] Feature& feature_list_at(FeatureList& list, std::uint32_t i);
[[nodiscard]] const Feature& feature_list_at(const FeatureList& list, std::uint32_t i);

// Frees the block; count and capacity become 0.
void feature_list_release(FeatureList& list);

}  // namespace quorvex
