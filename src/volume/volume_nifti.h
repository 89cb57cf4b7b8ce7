#pragma once
// NIfTI input (NIfTI-1 and NIfTI-2, ".nii", ".nii.gz" and ".hdr"/".img"
// pairs, also the older ANALYZE 7.5 pairs) through the niftiio library.

#include <string>

#include "volume/volume.h"

namespace quorvex {

// Loads the first 3-D volume of the NIfTI image named by path (a stem also
// finds NAME.nii, NAME.nii.gz, NAME.hdr, ... as niftiio looks them up) into
// volume as one float feature per voxel: voxel index i, j, k is x, y, z. Every
// scalar data type is read; when the header's scale slope is neither 0 nor
// the identity pair (1, 0), each sample becomes raw*slope + intercept,
// evaluated in double and rounded once to float, otherwise the raw value
// rounded once to float (binary128 samples go through double first).
// Samples are kept as stored: NaN and infinities stay, where niftiio's own
// loader would make them 0, so a float32 image gives the very floats of the
// same data read from a raw file.
// Returns 1 when the volume was loaded, 0 when path is no readable NIfTI
// image, has a non-scalar type (complex, RGB, ...) or its data is short. A
// volume of 2^30 elements or more, or storage that cannot be had, throws
// std::bad_alloc. The library prints nothing.
[[nodiscard]] int load_volume_nifti(Volume& volume, const std::string& path);

}  // namespace quorvex
