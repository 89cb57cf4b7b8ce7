/*
 * Writes a Raster as a binary PNM image through an atomic file, so the target is replaced only by
 * a committed write. A header line of magic, size and maxval comes first, then rows without their
 * stride padding. 16-bit samples are cut to their low byte and written as P5.
 */
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/atomic_file.h"
#include "raster/raster.h"

namespace quorvex {

int raster_write_pnm(const Raster& raster, const char* path, AtomicFileSync sync)
{
    if (path == nullptr) return 0;
    AtomicFile out;
    if (atomic_file_open(out, path, "wb", sync) != 0) return 0;
    std::FILE* file = out.file;
    // The magic is picked before the depth is checked, so 8- and 16-bit rasters both get P5.
    const char* magic = raster.bits == 32 ? "P8" : raster.bits == 24 ? "P6" : "P5";
    if (raster.bits != 8 && raster.bits != 16 && raster.bits != 24 && raster.bits != 32) {
        (void)atomic_file_commit(out);  // an unsupported depth leaves an empty file: a failure either way
        return 0;
    }
    // P8 floats get maxval 0, and every byte depth gets 255, since 16-bit samples are written as
    // one byte.
    std::fprintf(file, "%s\n%d %d\n%d\n", magic, raster.width, raster.height, raster.bits == 32 ? 0 : 255);
    // A width of 3 at 24 bits gives 9 bytes per row. A width of 0 or less gives 0, so only the
    // header is written.
    const std::size_t row_bytes =
        raster.width > 0 ? static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.bits / 8) : 0;
    for (std::int32_t r = 0; r < raster.height && row_bytes > 0; ++r) {
        const unsigned char* row = raster.pixels + static_cast<std::ptrdiff_t>(r) * raster.stride;
        if (raster.bits == 16) {
            // One byte per sample: the low 8 bits of the 16-bit value.
            for (std::int32_t c = 0; c < raster.width; ++c) {
                std::uint16_t sample = 0;
                std::memcpy(&sample, row + 2 * c, sizeof sample);
                std::fputc(sample & 0xFF, file);
            }
        } else {
            std::fwrite(row, 1, row_bytes, file);
        }
    }
    // Returns 1 only when the commit succeeds.
    return atomic_file_commit(out) == 0 ? 1 : 0;
}

}  // namespace quorvex
