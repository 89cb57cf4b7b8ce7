#pragma once
// Diagnostic slice images: a plane of a volume into a float buffer, its
// linear mapping onto 0..255, and the P5 file it is written to.

#include <cstdint>

#include "base/messages.h"
#include "raster/raster.h"
#include "volume/volume.h"

namespace quorvex {

// One extreme sample of a float raster.
struct PixelExtreme {
    std::int32_t row;
    std::int32_t column;
    float value;
};

// buffer[y*X + x] = feature f of voxel (x, y, z); a single-slice volume gives
// slice 0 whatever z is. Always returns 1.
int volume_slice_xy(const Volume& volume, int z, int f, float* buffer);

// buffer[z*Y + y] = feature f of voxel (x, y, z). Returns 0, or -1 when the
// volume has one slice or fewer (nothing written).
[[nodiscard]] int volume_slice_yz(const Volume& volume, int x, int f, float* buffer);

// Smallest and largest sample of channel `channel` of a float raster, in
// row-major order; of equal extremes the first wins, and a NaN never becomes
// one. Both start at the first float of the storage.
void raster_min_max(const Raster& raster, PixelExtreme& minimum, PixelExtreme& maximum, int channel);

// Maps the float raster linearly onto bytes, minimum to 0 and maximum to 255,
// into destination (made 8-bit, stride = width). A constant plane maps to 0.
// Reports "Error: output_float() cannot allocate image.\n" to messages when
// destination storage cannot be had.
void output_float(const Raster& source, Raster& destination, int channel, const MessageSink& messages = {});

// Writes the mapped raster as a P5 file, whole or not at all (renamed into
// place, not synced to disk); a file that cannot be written, or an image that
// could not be allocated (reported as output_float does), is skipped.
void dump_slice(const Raster& source, const char* path, int channel, const MessageSink& messages = {});

}  // namespace quorvex
