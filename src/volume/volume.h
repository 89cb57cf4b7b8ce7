#pragma once
// Volume: a dense array of 32-bit floats over x, y, z, a fourth axis t and a
// short feature vector per voxel, with the element-wise operations the scale
// space is built from.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorvex/volume.h"

namespace quorvex {

// Element (x, y, z, feature f) lies at data[((z*Y + y)*X + x)*F + f]; the
// fourth axis is outermost. Copying the record makes a view of the same
// storage; only the record that volume_allocate filled releases it.
//
// per_feature_a and per_feature_b are a float per feature that
// volume_allocate makes and volume_release frees with the samples; no
// operation reads or writes them. They stay because the record's layout
// and its allocation are the defined ones (a volume of F features takes
// three allocations, and a failed one leaves none).
struct Volume {
    std::int32_t z;
    std::int32_t y;
    std::int32_t x;
    std::int32_t t;
    std::int32_t features;
    float* data;
    float* per_feature_a;
    float* per_feature_b;
};

// A record with all sizes 0 and no storage.
[[nodiscard]] Volume volume_empty();

// Largest element count a volume may have: the byte count must fit in 32 bits.
constexpr std::int64_t VOLUME_ELEMENTS_LIMIT = std::int64_t{1} << 30;

// Allocates storage for the five sizes already set. Returns 1, or 0 when a
// size is not positive (the record is then unchanged). An element count of
// 2^30 or more, or exhausted memory, throws std::bad_alloc with nothing left
// allocated and all three pointers none. The contents are not cleared.
[[nodiscard]] int volume_allocate(Volume& volume);

// The element count x*y*z*t*features of a volume whose sizes are all
// positive. Throws std::bad_alloc when it reaches element_limit (0: no
// limit of the caller's; 2^62 always).
[[nodiscard]] std::int64_t volume_elements_within(const Volume& volume, std::int64_t element_limit);

// volume_allocate with the caller's limit on the element count in place of
// 2^30; 0 sets none.
[[nodiscard]] int volume_allocate_within(Volume& volume, std::int64_t element_limit);

// Gives back storage made by volume_allocate; harmless on a record without
// storage. The sizes stay. Always returns 1.
int volume_release(Volume& volume);

// Sets the first z*y*x*features elements to value.
void volume_fill(Volume& volume, float value);

// Element (x, y, z) of a single-feature volume; no bounds check.
[[nodiscard]] inline float volume_value_at(const Volume& volume, int x, int y, int z)
{
    const std::ptrdiff_t i =
        (static_cast<std::ptrdiff_t>(z) * volume.y + y) * static_cast<std::ptrdiff_t>(volume.x) + x;
    return volume.data[i];
}

// Address of the first feature of voxel (x, y, z); no bounds check.
[[nodiscard]] inline float* volume_voxel_at(const Volume& volume, int x, int y, int z)
{
    const std::ptrdiff_t i =
        (static_cast<std::ptrdiff_t>(z) * volume.y + y) * static_cast<std::ptrdiff_t>(volume.x) + x;
    return volume.data + i * volume.features;
}

// 1 when features, x, y and z agree (t is not compared), else 0.
[[nodiscard]] int volume_same_size(const Volume& a, const Volume& b);

// Copies source into destination (distinct storage). 1, or 0 on a size
// mismatch with nothing copied.
[[nodiscard]] int volume_copy(Volume& destination, const Volume& source);

// out[i] = a[i] + factor*b[i] over the linear index, each rounded to single
// precision. Only equal element counts are required; out may be a or b.
// Returns 1, or 0 (out unchanged) when the counts differ.
[[nodiscard]] int volume_scale_add(const Volume& a, const Volume& b, Volume& out, float factor);

// Central differences s[i+1] - s[i-1] along each axis, not halved, at inner
// voxels; face voxels are 0. The outputs are zero-filled first, even when the
// call then fails. Returns 1, or 0 when the element counts differ.
[[nodiscard]] int volume_gradient(const Volume& source, Volume& gx, Volume& gy, Volume& gz);

// destination(l, j, k) = source(2l, 2j, 2k), for the sizes the caller set on
// destination; uncovered voxels are 0. Returns 1, or 0 when the feature
// counts differ (destination unchanged).
[[nodiscard]] int volume_subsample(const Volume& source, Volume& destination);

// z*y*x*features as a 64-bit count (0 when a size is not positive).
[[nodiscard]] std::int64_t volume_element_count(const Volume& volume);

// Reduces a loaded volume to its first volume along t and its feature 0, in
// place: afterwards t = 1 and features = 1 and the storage is unchanged in
// ownership.
void volume_keep_first_channel(Volume& volume);

// Volume i of the buffer as a record (t = 1, one feature).
[[nodiscard]] Volume volume_view(const VolumeBuffer& buffer, std::int64_t i = 0);

// Volume i of the buffer laid out for the smaller sizes x, y, z: its samples
// start i*x*y*z floats into the block. The later octaves of a block of
// levels use the front of its storage this way.
[[nodiscard]] Volume volume_block_member(const VolumeBuffer& buffer, std::int64_t i, int x, int y, int z);

// A caller's read-only samples as a record. Whoever takes it reads only.
[[nodiscard]] Volume volume_of(const VolumeView& view);

// Moves the samples of a record that volume_allocate filled into a buffer
// sized for its first x*y*z samples (the whole storage is freed with it) and
// frees the per-feature arrays. The record stays a view of the samples, valid
// while the buffer lives, and must not be released. A record without storage
// gives an empty buffer.
[[nodiscard]] VolumeBuffer volume_take_storage(Volume& volume);

}  // namespace quorvex
