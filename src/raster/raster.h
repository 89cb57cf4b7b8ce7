#pragma once
// Raster: a 2-D pixel image with an explicit row stride and depth. It serves
// as a PNM image, as a float view of a volume plane and as a plain float
// buffer. Also the PNM writer (P5, P6 and the float variant P8) and the
// raster/volume conversions; the reader is an input reader (input/).

#include <cstdint>

#include "base/atomic_file.h"
#include "volume/volume.h"

namespace quorvex {

// Pixel (column c, row r) starts at byte r*stride + c*bits/8 of pixels. The
// raster owns pixels exactly when capacity > 0; owned storage only grows.
struct Raster {
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
    std::int32_t bits;
    unsigned char* pixels;
    std::int32_t capacity;
    std::int32_t maxval;
    char kind;
};

// Returns the raster with every field 0 and no pixels.
Raster& raster_init(Raster& raster);

// Gives back owned storage (the end of the raster's life).
void raster_release(Raster& raster);

// Makes sure at least n bytes are owned; a smaller request keeps the larger
// storage. Returns 1, or 0 when n is negative or the storage cannot be had.
// The contents are undefined.
[[nodiscard]] int raster_reserve(Raster& raster, std::int64_t n);

// Sets the geometry (rows before columns) and reserves rows*stride bytes.
// Returns 1, or 0 when that storage cannot be had.
[[nodiscard]] int raster_define(Raster& raster, int rows, int columns, int stride, int bits);

// Sets the geometry and points at caller storage, giving back owned storage
// first. Always returns 1.
int raster_attach(Raster& raster, int rows, int columns, int stride, int bits, void* pixels);

// Writes 32-bit rasters as P8, 24-bit as P6, 8- and 16-bit as P5, rows
// without stride padding, all or nothing (base/atomic_file.h): a regular
// file is replaced only by a complete image, flushed to disk first unless
// `sync` says otherwise. Returns 1, or 0 when the file cannot be created or
// written (a regular file at the path then keeps its previous content), or
// the depth is unsupported (the file then stays empty).
[[nodiscard]] int raster_write_pnm(const Raster& raster, const char* path,
                                   AtomicFileSync sync = AtomicFileSync::synced);

// Copies the raster into slice 0 of a one-slice volume. Unless the volume
// already matches, the storage the record holds is released (it must be
// storage volume_allocate made, never a view) and new storage allocated,
// refused at element_limit elements or more (0: no limit) with
// std::bad_alloc. Returns 1, or 0 on an empty raster or a size that cannot
// be allocated.
[[nodiscard]] int raster_to_volume(Volume& volume, const Raster& raster,
                                   std::int64_t element_limit = VOLUME_ELEMENTS_LIMIT);

// The low 8 bits of v truncated toward zero to a 32-bit integer (300.7 gives
// 44, -1.5 gives 255); a value whose truncation leaves that range, NaN and
// the infinities among them, gives 0. Inline: it runs once a sample.
[[nodiscard]] inline unsigned char truncated_byte(double v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
    const auto i = static_cast<std::int32_t>(v);
    return static_cast<unsigned char>(static_cast<std::uint32_t>(i) & 0xFFu);
}

// Copies feature f of slice 0 into the raster (bytes, grey triples or
// floats). Returns 1, or 0 on a size mismatch or an unsupported depth.
[[nodiscard]] int volume_to_raster(const Volume& volume, Raster& raster, int f);

// Releases a raster at scope exit.
class RasterOwner {
public:
    explicit RasterOwner(Raster& raster) : raster_(raster) {}
    ~RasterOwner() { raster_release(raster_); }
    RasterOwner(const RasterOwner&) = delete;
    RasterOwner& operator=(const RasterOwner&) = delete;

private:
    Raster& raster_;
};

}  // namespace quorvex
