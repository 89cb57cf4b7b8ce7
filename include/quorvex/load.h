#pragma once
// Volumes from files: every input the quorvex program reads.

#include <cstdint>
#include <memory>
#include <string>

#include "quorvex/errors.h"
#include "quorvex/export.h"
#include "quorvex/plane_source.h"
#include "quorvex/volume.h"

namespace quorvex {

struct LoadOptions {
    // Refuse a volume of this many elements or more (every channel and time
    // point of the file counted) with std::bad_alloc, as storage that cannot
    // be had; 0 sets no limit. The quorvex program uses 2^30.
    std::int64_t element_limit = 0;
};

struct LoadedVolume {
    // The samples as one float channel: the first volume of a fourth axis
    // (time) and the first feature of a multi-feature voxel; voxel index
    // i, j, k is x, y, z. A PNM image gives a single slice (z = 1).
    VolumeBuffer volume;
    // Voxel index (i, j, k, 1) to world coordinates in millimetres, row by
    // row, when the file has such a map: for NIfTI the sform when its
    // sform_code is above 0, else the qform.
    bool has_affine = false;
    double affine[4][4] = {};
};

// Loads the volume that path names, tried as the quorvex program tries it:
// a volume description (path itself, or path + ".txt" with the data in path
// + ".bin" unless it names another file), then a PNM image (P2, P3, P5, P6,
// P8), then a NIfTI-1 or NIfTI-2 image (".nii", ".nii.gz", ".hdr"/".img";
// every scalar type, scaled by the header's slope and intercept). Throws
// LoadError with the path and the reason when nothing can be loaded,
// std::bad_alloc when storage cannot be had or the element limit is
// reached.
[[nodiscard]] QUORVEX_API LoadedVolume load_volume(const std::string& path, const LoadOptions& options = {});

// A volume opened for reading plane by plane, with its affine as
// LoadedVolume has it.
struct OpenedVolume {
    std::unique_ptr<PlaneSource> source;
    bool has_affine = false;
    double affine[4][4] = {};
};

// Opens the volume path names as load_volume loads it, with the same checks
// and outcome, without reading its samples where it can: the raw data of a
// volume description is read at the offsets of the planes asked for, an
// uncompressed NIfTI image slab by slab and a gzipped one as one stream;
// other inputs (a PNM image, data in a pipe or device) are loaded whole. A
// file that fails after it was opened (cut short, a bad gzip stream) makes
// the source's read throw LoadError. Throws LoadError and std::bad_alloc as
// load_volume does.
[[nodiscard]] QUORVEX_API OpenedVolume open_volume(const std::string& path, const LoadOptions& options = {});

}  // namespace quorvex
