#include "input/volume_nifti.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <nifti2_io.h>

namespace quorvex {
namespace {

struct ImageFree {
    void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using Image = std::unique_ptr<nifti_image, ImageFree>;

// znzclose takes the handle by reference to clear it.
struct DataFile {
    znzFile file = nullptr;
    ~DataFile()
    {
        if (file != nullptr) znzclose(file);
    }
};

// Bytes per sample of the scalar types we read; 0 for every other type.
int scalar_bytes(int datatype)
{
    switch (datatype) {
    case DT_INT8:
    case DT_UINT8:
        return 1;
    case DT_INT16:
    case DT_UINT16:
        return 2;
    case DT_INT32:
    case DT_UINT32:
    case DT_FLOAT32:
        return 4;
    case DT_INT64:
    case DT_UINT64:
    case DT_FLOAT64:
        return 8;
    case DT_FLOAT128:
        return 16;
    default:
        return 0;  // binary, complex, RGB, RGBA and unknown codes
    }
}

// An IEEE binary128 sample (host byte order) rounded to the nearest double,
// ties to even. The host's long double is not binary128 on x86-64, so the
// bits are taken apart by hand.
double quad_to_double(const unsigned char* p)
{
    std::uint64_t lo = 0, hi = 0;
    const std::uint32_t probe = 1;
    unsigned char little = 0;
    std::memcpy(&little, &probe, 1);
    std::memcpy(little ? &lo : &hi, p, 8);
    std::memcpy(little ? &hi : &lo, p + 8, 8);

    const bool negative = (hi >> 63) != 0;
    const int exponent = static_cast<int>((hi >> 48) & 0x7FFF);
    const std::uint64_t mant_hi = hi & 0xFFFFFFFFFFFFull;  // top 48 of 112 fraction bits
    double magnitude = 0.0;
    if (exponent == 0x7FFF) {
        magnitude = (mant_hi | lo) != 0 ? std::nan("") : HUGE_VAL;
    } else if (exponent != 0 || (mant_hi | lo) != 0) {
        // Significand as an integer of 113 bits (112 for subnormals), kept as
        // 53 leading bits plus round and sticky information.
        const std::uint64_t top = (exponent != 0 ? (std::uint64_t{1} << 48) : 0) | mant_hi;  // 49 bits
        // top:lo holds the significand; take its 53 leading bits of 113.
        std::uint64_t head = (top << 4) | (lo >> 60);      // 53 bits
        const std::uint64_t rest = lo & ((std::uint64_t{1} << 60) - 1);  // 60 dropped bits
        const std::uint64_t half = std::uint64_t{1} << 59;
        if (rest > half || (rest == half && (head & 1) != 0)) ++head;
        // value = head * 2^(e - 16383 - 52), with e = 1 for subnormals. ldexp
        // of a 53-bit (or 54-bit after rounding) integer is exact unless the
        // result is itself subnormal or overflows; that second rounding can
        // only matter below float's range, where it does not change the float.
        const int e = exponent != 0 ? exponent : 1;
        magnitude = std::ldexp(static_cast<double>(head), e - 16383 - 52);
    }
    return negative ? -magnitude : magnitude;
}

// The header's scaling: when `scaled`, a sample becomes raw*slope + intercept
// evaluated in double, else the raw value; either is rounded once to float.
struct Scaling {
    bool scaled;
    double slope;
    double intercept;
};

// Converts n samples of type T, in host order, to floats.
template <typename T>
void convert_samples(const unsigned char* in, std::int64_t n, float* out, const Scaling& scaling)
{
    for (std::int64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, in + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
        out[i] = scaling.scaled ? static_cast<float>(static_cast<double>(v) * scaling.slope + scaling.intercept)
                                : static_cast<float>(v);
    }
}

void convert_quads(const unsigned char* in, std::int64_t n, float* out, const Scaling& scaling)
{
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = quad_to_double(in + 16 * i);
        out[i] = static_cast<float>(scaling.scaled ? v * scaling.slope + scaling.intercept : v);
    }
}

// Converts n samples of the given scalar type, once per slice.
void convert_slice(int datatype, const unsigned char* in, std::int64_t n, float* out, const Scaling& scaling)
{
    switch (datatype) {
    case DT_INT8: convert_samples<std::int8_t>(in, n, out, scaling); break;
    case DT_UINT8: convert_samples<std::uint8_t>(in, n, out, scaling); break;
    case DT_INT16: convert_samples<std::int16_t>(in, n, out, scaling); break;
    case DT_UINT16: convert_samples<std::uint16_t>(in, n, out, scaling); break;
    case DT_INT32: convert_samples<std::int32_t>(in, n, out, scaling); break;
    case DT_UINT32: convert_samples<std::uint32_t>(in, n, out, scaling); break;
    case DT_INT64: convert_samples<std::int64_t>(in, n, out, scaling); break;
    case DT_UINT64: convert_samples<std::uint64_t>(in, n, out, scaling); break;
    case DT_FLOAT32: convert_samples<float>(in, n, out, scaling); break;
    case DT_FLOAT64: convert_samples<double>(in, n, out, scaling); break;
    default: convert_quads(in, n, out, scaling); break;
    }
}

template <typename T>
T header_field(const unsigned char* header, std::size_t offset, bool swapped)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, header + offset, sizeof(T));
    if (swapped) std::reverse(bytes, bytes + sizeof(T));
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// Why a data type is not read, or nullptr for the scalar types.
const char* type_fault(int datatype)
{
    if (scalar_bytes(datatype) != 0) return nullptr;
    switch (datatype) {
    case DT_COMPLEX64:
    case DT_COMPLEX128:
    case DT_COMPLEX256:
        return "complex data type";
    case DT_RGB24:
    case DT_RGBA32:
        return "colour data type";
    case DT_BINARY:
        return "binary data type";
    default:
        return "unknown data type";
    }
}

// Checks the binary header niftiio will read for path before niftiio turns
// it into an image: its size field, the number of axes, the extent of each
// axis in use and their product, a scalar data type and the voxel offset.
// Returns true, or false with the fault in reason. niftiio does not check
// the number of axes of a NIfTI-2 header before it uses it, and a crafted
// value overruns its stack. At debug level 0 it still prints an unknown
// data type, a number of axes outside 1..7 and a negative NIfTI-2 axis on
// stderr; those never reach it. The other faults it meets (no image file, a
// short or broken gzip stream, bad extensions) it keeps to itself at that
// level.
bool header_is_sound(const std::string& path, const char*& reason, bool& recognised)
{
    char* found = nifti_findhdrname(path.c_str());
    reason = "no NIfTI file of that name";
    if (found == nullptr) return false;
    const std::string header_path = found;
    std::free(found);

    DataFile file;
    file.file = znzopen(header_path.c_str(), "rb", nifti_is_gzfile(header_path.c_str()));
    reason = "header file cannot be opened";
    if (file.file == nullptr) return false;
    unsigned char header[540];
    const std::size_t got = znzread(header, 1, sizeof header, file.file);
    reason = "not a NIfTI image";
    if (got < 348) return false;

    const std::int32_t size = header_field<std::int32_t>(header, 0, false);
    const std::int32_t swapped_size = header_field<std::int32_t>(header, 0, true);
    const bool nifti2 = size == 540 || swapped_size == 540;
    if (!nifti2 && size != 348 && swapped_size != 348) return false;
    if (nifti2 && got < 540) return false;
    recognised = true;
    const bool swapped = size != 348 && size != 540;

    std::int64_t dim[8];
    int datatype = 0;
    for (std::size_t i = 0; i < 8; ++i)
        dim[i] = nifti2 ? header_field<std::int64_t>(header, 16 + 8 * i, swapped)
                        : header_field<std::int16_t>(header, 40 + 2 * i, swapped);
    datatype = nifti2 ? header_field<std::int16_t>(header, 12, swapped) : header_field<std::int16_t>(header, 70, swapped);
    reason = "number of axes outside 1..7";
    if (dim[0] < 1 || dim[0] > 7) return false;
    // niftiio multiplies the axes in use into a signed 64-bit voxel count,
    // and that by the bytes per sample, without looking for overflow.
    constexpr std::int64_t count_limit = INT64_MAX / 16;
    std::int64_t count = 1;
    for (std::int64_t i = 1; i <= dim[0]; ++i) {
        reason = "axis size below 1";
        if (dim[i] < 1) return false;
        reason = "too many voxels to count";
        if (dim[i] > count_limit / count) return false;
        count *= dim[i];
    }
    reason = type_fault(datatype);
    if (reason != nullptr) return false;

    // The voxel offset is a float in NIfTI-1 and ANALYZE headers, which
    // niftiio turns into an int by a plain cast: undefined for NaN, the
    // infinities and values beyond int, and in practice INT_MIN, which a
    // single file then reads as "just after the header". NIfTI-2 keeps an
    // int64. Offsets that are not numbers, negative or beyond int are refused
    // here for every container. A finite offset below the end of the header
    // of a single file stays niftiio's: the data starts right after the
    // header, the smallest offset a single file can have.
    reason = "voxel offset is not a usable number";
    if (nifti2) return header_field<std::int64_t>(header, 168, swapped) >= 0;
    const float offset = header_field<float>(header, 108, swapped);
    if (!std::isfinite(offset) || offset < 0.0f) return false;
    reason = "voxel offset too large";
    return offset < 2147483648.0f;
}

}  // namespace

struct NiftiSlices::Reader {
    Image image;
    DataFile data;
    int datatype = 0;
    int bytes = 0;
    Scaling scaling{};
    bool swap = false;
    std::vector<unsigned char> slice;
};

NiftiSlices::NiftiSlices() = default;
NiftiSlices::~NiftiSlices() = default;
NiftiSlices::NiftiSlices(NiftiSlices&&) noexcept = default;
NiftiSlices& NiftiSlices::operator=(NiftiSlices&&) noexcept = default;

int open_volume_nifti(NiftiSlices& slices, const std::string& path, std::int64_t element_limit, NiftiInfo* info)
{
    auto fail = [info](const char* reason) {
        if (info != nullptr) info->reason = reason;
        return 0;
    };

    // niftiio's status reports, which would go to stderr, stay off. niftiio
    // keeps its level in one process-wide variable without a lock; it is
    // written once, so loads on several threads never write it together.
    static std::once_flag quiet;
    std::call_once(quiet, [] { nifti_set_debug_level(0); });
    const char* fault = nullptr;
    bool recognised = false;
    const bool sound = header_is_sound(path, fault, recognised);
    if (info != nullptr) info->recognised = recognised;
    if (!sound) return fail(fault);
    auto reader = std::make_unique<NiftiSlices::Reader>();
    reader->image.reset(nifti_image_read(path.c_str(), 0));
    const Image& image = reader->image;
    if (!image || image->iname == nullptr) return fail("header niftiio cannot read");
    // ASCII NIfTI keeps its samples as text, which is not read here.
    if (image->nifti_type == NIFTI_FTYPE_ASCII) return fail("ASCII NIfTI");
    const int datatype = image->datatype;
    const int bytes = scalar_bytes(datatype);
    if (bytes == 0 || image->nbyper != bytes) return fail("data type and sample size disagree");

    // Axes beyond the third (time, vector components, ...) are read at index 0.
    const std::int64_t ndim = image->dim[0];
    if (ndim < 1 || ndim > 7) return fail("number of axes outside 1..7");
    std::int64_t size[3] = {1, 1, 1};
    for (int axis = 0; axis < 3; ++axis) {
        if (axis < ndim) size[axis] = image->dim[axis + 1];
        if (size[axis] < 1) return fail("axis size below 1");
    }
    // The caller's limit first, axis by axis and then the running product,
    // so a huge header is exhausted memory as for a description file. Each
    // size is below the limit before it is multiplied; without a limit the
    // sizes must still fit the record, and their product a voxel count.
    if (element_limit > 0) {
        for (int axis = 0; axis < 3; ++axis)
            if (size[axis] >= element_limit) {
                (void)fail("too many voxels");
                throw std::bad_alloc();
            }
        if (size[0] > (element_limit - 1) / size[1] || size[0] * size[1] > (element_limit - 1) / size[2]) {
            (void)fail("too many voxels");
            throw std::bad_alloc();
        }
    }
    for (int axis = 0; axis < 3; ++axis)
        if (size[axis] > INT32_MAX) return fail("an axis longer than a volume can address");
    if (size[0] * size[1] > INT64_MAX / 16 / size[2]) return fail("too many voxels to count");
    if (image->iname_offset < 0) return fail("voxel offset is not a usable number");

    reader->datatype = datatype;
    reader->bytes = bytes;
    reader->scaling = Scaling{image->scl_slope != 0.0 && !(image->scl_slope == 1.0 && image->scl_inter == 0.0),
                              image->scl_slope, image->scl_inter};
    reader->swap = image->byteorder != nifti_short_order() && bytes > 1;

    // An uncompressed file too short for the samples its header promises
    // fails here, before storage for them is taken: a small damaged file
    // reads as unreadable, not as a volume too big for memory. A NIfTI-2
    // offset may be anywhere up to 2^63, so it is compared with the file
    // size before anything is subtracted from it.
    const bool compressed = nifti_is_gzfile(image->iname) != 0;
    const std::int64_t slice_samples = size[0] * size[1];
    const std::int64_t sample_bytes = slice_samples * size[2] * bytes;  // below 2^63 (checked above)
    if (!compressed) {
        const std::int64_t file_size = nifti_get_filesize(image->iname);
        if (file_size < 0) return fail("data file cannot be opened");
        if (file_size < image->iname_offset) return fail("voxel offset beyond the end of the file");
        if (file_size - image->iname_offset < sample_bytes) return fail("data shorter than the header says");
    }

    reader->data.file = znzopen(image->iname, "rb", compressed ? 1 : 0);
    if (reader->data.file == nullptr) return fail("data file cannot be opened");
    if (znzseek(reader->data.file, static_cast<znz_off_t>(image->iname_offset), SEEK_SET) < 0)
        return fail("data shorter than the header says");
    try {
        reader->slice.resize(static_cast<std::size_t>(sample_bytes / size[2]));
    } catch (const std::bad_alloc&) {
        (void)fail("out of memory");
        throw;
    }

    if (info != nullptr) {
        const nifti_dmat44& affine = image->sform_code > 0 ? image->sto_xyz : image->qto_xyz;
        std::memcpy(info->affine, affine.m, sizeof info->affine);
        info->reason.clear();
    }
    slices.x = size[0];
    slices.y = size[1];
    slices.z = size[2];
    slices.compressed = compressed;
    slices.reader_ = std::move(reader);
    return 1;
}

int NiftiSlices::read(std::int64_t count, float* out)
{
    if (!reader_) return 0;
    const std::int64_t slice_samples = x * y;
    for (std::int64_t k = 0; k < count; ++k) {
        if (znzread(reader_->slice.data(), 1, reader_->slice.size(), reader_->data.file) != reader_->slice.size())
            return 0;
        if (reader_->swap) nifti_swap_Nbytes(slice_samples, reader_->bytes, reader_->slice.data());
        convert_slice(reader_->datatype, reader_->slice.data(), slice_samples, out, reader_->scaling);
        out += slice_samples;
    }
    return 1;
}

int load_volume_nifti(Volume& volume, const std::string& path, std::int64_t element_limit, NiftiInfo* info)
{
    auto fail = [info](const char* reason) {
        if (info != nullptr) info->reason = reason;
        return 0;
    };
    if (volume.data != nullptr) return fail("the record already holds storage");
    NiftiInfo opened;
    NiftiSlices slices;
    try {
        if (!open_volume_nifti(slices, path, element_limit, &opened)) {
            if (info != nullptr) {
                info->recognised = opened.recognised;
                info->reason = opened.reason;
            }
            return 0;
        }
    } catch (const std::bad_alloc&) {
        if (info != nullptr) {
            info->recognised = opened.recognised;
            info->reason = opened.reason;
        }
        throw;
    }
    if (info != nullptr) info->recognised = opened.recognised;

    // The samples go into a record of our own, handed to the caller only
    // when all are read; a failure leaves the caller's record as it was.
    Volume loaded = volume;
    loaded.x = static_cast<std::int32_t>(slices.x);
    loaded.y = static_cast<std::int32_t>(slices.y);
    loaded.z = static_cast<std::int32_t>(slices.z);
    loaded.t = 1;
    loaded.features = 1;
    try {
        if (!volume_allocate_within(loaded, element_limit)) return fail("axis size below 1");
    } catch (const std::bad_alloc&) {
        (void)fail("out of memory");
        throw;
    }
    // Nothing below throws, so the one failure gives the storage back itself.
    if (!slices.read(slices.z, loaded.data)) {
        volume_release(loaded);
        return fail("data shorter than the header says");
    }
    if (info != nullptr) {
        std::memcpy(info->affine, opened.affine, sizeof info->affine);
        info->reason.clear();
    }
    volume = loaded;
    return 1;
}

}  // namespace quorvex
