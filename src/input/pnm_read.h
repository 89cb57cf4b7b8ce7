#pragma once
// The PNM reader, the second of the input readers.

#include "raster/raster.h"

namespace quorvex {

// Reads a P2, P3, P5, P6 or P8 file. Returns 1, or 0 on any failure; header
// fields read so far stay, and storage is touched only once the header is
// complete and its size is sound.
[[nodiscard]] int raster_read_pnm(Raster& raster, const char* path);

}  // namespace quorvex
