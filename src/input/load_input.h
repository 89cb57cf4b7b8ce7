#pragma once
// The whole load of an input, through the reader table (input/readers.h):
// the samples and the first slice as a raster.

#include <cstdint>
#include <string>

#include "raster/raster.h"
#include "volume/volume.h"

namespace quorvex {

// What load_input_within tells besides the samples.
struct InputInfo {
    // Voxel index (i, j, k, 1) to world millimetres, row by row, when the
    // input has such a map (NIfTI).
    bool has_affine = false;
    double affine[4][4] = {};
    // Why the load failed, when it did.
    std::string reason;
};

// Loads the input: as a description file with its raw data, else as a PNM
// file (giving a one-slice volume), else as a NIfTI image. The raster
// receives slice 0 as floats or the PNM image. Returns 1 when an input was
// loaded, else 0, with the affine of a loaded input or the reason of a
// failure in info. The record receives storage from volume_allocate; on 0 it
// holds none. A volume of element_limit elements or more (0: no limit)
// throws std::bad_alloc.
[[nodiscard]] int load_input_within(const char* path, Volume& volume, Raster& raster, std::int64_t element_limit,
                                    InputInfo& info);

}  // namespace quorvex
