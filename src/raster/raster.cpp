/*
 * Manages Raster storage and converts between rasters and slice 0 of a volume. Ownership follows
 * capacity: raster_reserve mallocs and sets capacity, while raster_attach points at caller storage
 * with capacity 0, so raster_release frees only what was reserved. raster_define sets the geometry
 * and then reserves rows*stride bytes, which the conversions then read or fill.
 */
#include "raster/raster.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorvex {

Raster& raster_init(Raster& raster)
{
    raster = Raster{0, 0, 0, 0, nullptr, 0, 0, 0};
    return raster;
}

void raster_release(Raster& raster)
{
    // A capacity of 0 marks borrowed or absent storage, which must not be freed.
    if (raster.pixels != nullptr && raster.capacity > 0) std::free(raster.pixels);
    raster.pixels = nullptr;
    raster.capacity = 0;
}

int raster_reserve(Raster& raster, std::int64_t n)
{
    if (n < 0 || n > INT32_MAX) return 0;
    // With capacity 400, a request for 200 returns 1 and keeps the 400 bytes.
    if (n <= raster.capacity) return 1;
    // The old contents are dropped before malloc. On failure the raster holds no storage: pixels
    // is null and capacity is 0.
    raster_release(raster);
    void* p = std::malloc(static_cast<std::size_t>(n));
    if (p == nullptr) return 0;
    raster.pixels = static_cast<unsigned char*>(p);
    raster.capacity = static_cast<std::int32_t>(n);
    return 1;
}

int raster_define(Raster& raster, int rows, int columns, int stride, int bits)
{
    raster.width = columns;
    raster.height = rows;
    raster.stride = stride;
    raster.bits = bits;
    // The product is taken in 64 bits, so 50000 rows of stride 50000 exceed INT32_MAX and are
    // refused instead of wrapping.
    return raster_reserve(raster, static_cast<std::int64_t>(rows) * stride);
}

int raster_attach(Raster& raster, int rows, int columns, int stride, int bits, void* pixels)
{
    raster.width = columns;
    raster.height = rows;
    raster.stride = stride;
    raster.bits = bits;
    // The geometry is set first, then owned storage is freed. Capacity stays 0, so the attached
    // pixels are never freed here.
    raster_release(raster);
    raster.pixels = static_cast<unsigned char*>(pixels);
    return 1;
}

int raster_to_volume(Volume& volume, const Raster& raster, std::int64_t element_limit)
{
    if (raster.width == 0 || raster.height == 0) return 0;
    // The volume's storage is reused only for 8-bit rasters with one feature or 24-bit rasters
    // with three. Any other depth always reallocates.
    const bool matches = volume.x == raster.width && volume.y == raster.height && volume.data != nullptr &&
                         ((volume.features == 1 && raster.bits == 8) ||
                          (volume.features == 3 && raster.bits == 24));
    if (!matches) {
        volume_release(volume);
        // 8 bits give 1 feature, 24 give 3, and 32-bit floats give 32/32 = 1.
        volume.features = raster.bits == 8 ? 1 : raster.bits == 24 ? 3 : raster.bits / 32;
        volume.x = raster.width;
        volume.y = raster.height;
        volume.z = 1;
        volume.t = 1;
        if (!volume_allocate_within(volume, element_limit)) return 0;
    }
    for (int r = 0; r < raster.height; ++r) {
        const unsigned char* row = raster.pixels + static_cast<std::ptrdiff_t>(r) * raster.stride;
        for (int c = 0; c < raster.width; ++c) {
            float* voxel = volume_voxel_at(volume, c, r, 0);
            if (raster.bits == 8) {
                voxel[0] = static_cast<float>(row[c]);
            } else if (raster.bits == 24) {
                for (int k = 0; k < 3; ++k) voxel[k] = static_cast<float>(row[3 * c + k]);
            } else {
                // One float per pixel is copied into the voxel's first feature.
                std::memcpy(voxel, row + 4 * static_cast<std::ptrdiff_t>(c), sizeof(float));
            }
        }
    }
    return 1;
}

int volume_to_raster(const Volume& volume, Raster& raster, int f)
{
    // The raster must already have this geometry and its storage, for example from raster_define.
    if (volume.x != raster.width || volume.y != raster.height) return 0;
    if (raster.bits != 8 && raster.bits != 24 && raster.bits != 32) return 0;
    for (int r = 0; r < raster.height; ++r) {
        unsigned char* row = raster.pixels + static_cast<std::ptrdiff_t>(r) * raster.stride;
        for (int c = 0; c < raster.width; ++c) {
            const float v = volume_voxel_at(volume, c, r, 0)[f];
            const unsigned char byte = truncated_byte(static_cast<double>(v));
            if (raster.bits == 8) {
                row[c] = byte;
            } else if (raster.bits == 24) {
                // With a three-feature volume, column 2 starts at byte 6 and gets the same byte
                // three times, a grey triple of feature f.
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(volume.features) * c;
                row[at] = row[at + 1] = row[at + 2] = byte;
            } else {
                std::memcpy(row + 4 * static_cast<std::ptrdiff_t>(c), &v, sizeof(float));
            }
        }
    }
    return 1;
}

}  // namespace quorvex
