#pragma once
// NIfTI input (NIfTI-1 and NIfTI-2, ".nii", ".nii.gz" and ".hdr"/".img"
// pairs, also the older ANALYZE 7.5 pairs) through the niftiio library.

#include <cstdint>
#include <memory>
#include <string>

#include "volume/volume.h"

namespace quorvex {

// What load_volume_nifti tells besides the samples.
struct NiftiInfo {
    // Voxel index (i, j, k, 1) to world millimetres, row by row: the sform
    // when sform_code > 0, else the qform (niftiio's qto_xyz, which it makes
    // from the quaternion, or from the voxel sizes when qform_code is 0).
    double affine[4][4];
    // Whether path names a file with a NIfTI (or ANALYZE) header at all.
    bool recognised = false;
    // Why the load failed, in a few words ("not a NIfTI image", "complex
    // data type", "voxel offset is not a usable number", "data shorter than
    // the header says", ...), when it did; empty after a load.
    std::string reason;
};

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
// A voxel offset that is NaN, infinite or negative fails the load, and so
// does a NIfTI-1 or ANALYZE one beyond int (niftiio keeps it in an int); a
// single file whose offset points into its header is read from just after
// the header, as niftiio does.
// Returns 1 when the volume was loaded, 0 when path is no readable NIfTI
// image, has a non-scalar type (complex, RGB, ...), an unusable voxel
// offset, an axis longer than a volume can address, or its data is short;
// on 0 the record is unchanged. `volume` must hold no storage (a record
// without data; one with storage is refused); it receives storage from
// volume_allocate_within(volume, element_limit) (0: no limit of the
// element count). A volume of element_limit elements or more, or storage
// that cannot be had, throws std::bad_alloc. When info is given, it receives
// the affine after a load and the reason after a failure or a throw. The
// library prints nothing.
// A NIfTI image opened for reading its first 3-D volume slice by slice.
class NiftiSlices {
public:
    NiftiSlices();
    ~NiftiSlices();
    NiftiSlices(NiftiSlices&&) noexcept;
    NiftiSlices& operator=(NiftiSlices&&) noexcept;

    std::int64_t x = 0, y = 0, z = 0;
    // Whether the samples come through a gzip stream, whose length is known
    // only once it is read; an uncompressed file's size is checked at open.
    bool compressed = false;

    // The next count slices (x*y floats each, converted as load_volume_nifti
    // converts them) into out. Returns 1, or 0 when the data ends early or
    // cannot be read (what out holds then is undefined).
    [[nodiscard]] int read(std::int64_t count, float* out);

    struct Reader;

private:
    friend int open_volume_nifti(NiftiSlices&, const std::string&, std::int64_t, NiftiInfo*);
    std::unique_ptr<Reader> reader_;
};

// Opens the image as load_volume_nifti loads it, with every check it makes
// before reading samples (the header, the element limit, the size of an
// uncompressed data file), and positions slices at the first sample.
// Returns 1, or 0 with the reason in info; throws std::bad_alloc as
// load_volume_nifti does. info receives the affine on success.
[[nodiscard]] int open_volume_nifti(NiftiSlices& slices, const std::string& path, std::int64_t element_limit,
                                    NiftiInfo* info);

[[nodiscard]] int load_volume_nifti(Volume& volume, const std::string& path,
                                    std::int64_t element_limit = VOLUME_ELEMENTS_LIMIT, NiftiInfo* info = nullptr);

}  // namespace quorvex
