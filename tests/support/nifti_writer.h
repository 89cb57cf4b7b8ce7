#pragma once
// Writes NIfTI images for the tests: samples of any scalar type encoded from
// doubles, NIfTI-1 or NIfTI-2, single files or header/image pairs, plain or
// gzipped (by the name's extension, as niftiio decides), and byte-swapped
// NIfTI-1 files made by hand; header fields of a written file changed in
// place.

#include <nifti2_io.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvex_test {

struct NiftiImage {
    int datatype = DT_FLOAT32;
    int version = 1;                 // 1 or 2
    std::vector<std::int64_t> dims;  // nx, ny, nz, then further axes
    double slope = 0.0;
    double intercept = 0.0;
};

// An IEEE binary128 holding the integer-valued v exactly, little-endian.
inline void encode_quad(double v, unsigned char* out)
{
    std::uint64_t lo = 0, hi = 0;
    if (v != 0.0) {
        if (v < 0) hi |= std::uint64_t{1} << 63;
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(v), &exponent);  // in [0.5, 1)
        // 53 significant bits of the double, the leading one dropped.
        const auto bits = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        const std::uint64_t stored = bits & ((std::uint64_t{1} << 52) - 1);
        hi |= static_cast<std::uint64_t>(exponent - 1 + 16383) << 48;
        hi |= stored >> 4;         // 48 high fraction bits
        lo = (stored & 0xF) << 60;  // the remaining 4
    }
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
}

// Samples of the given type from doubles the type holds exactly.
inline std::vector<unsigned char> encode_samples(int datatype, const std::vector<double>& values)
{
    int bytes = 0, swap = 0;
    nifti_datatype_sizes(datatype, &bytes, &swap);
    if (bytes <= 0) throw std::invalid_argument("no samples of this type");
    std::vector<unsigned char> raw(values.size() * static_cast<std::size_t>(bytes));
    for (std::size_t i = 0; i < values.size(); ++i) {
        unsigned char* p = raw.data() + i * static_cast<std::size_t>(bytes);
        const double v = values[i];
        auto put = [p](auto sample) { std::memcpy(p, &sample, sizeof sample); };
        switch (datatype) {
        case DT_INT8: put(static_cast<std::int8_t>(v)); break;
        case DT_UINT8: put(static_cast<std::uint8_t>(v)); break;
        case DT_INT16: put(static_cast<std::int16_t>(v)); break;
        case DT_UINT16: put(static_cast<std::uint16_t>(v)); break;
        case DT_INT32: put(static_cast<std::int32_t>(v)); break;
        case DT_UINT32: put(static_cast<std::uint32_t>(v)); break;
        case DT_INT64: put(static_cast<std::int64_t>(v)); break;
        case DT_UINT64: put(static_cast<std::uint64_t>(v)); break;
        case DT_FLOAT32: put(static_cast<float>(v)); break;
        case DT_FLOAT64: put(v); break;
        case DT_FLOAT128: encode_quad(v, p); break;
        default: std::memset(p, 0, static_cast<std::size_t>(bytes)); break;  // complex, RGB: zeros
        }
    }
    return raw;
}

// Writes a NIfTI-1 image to path with niftiio; the name's extension picks
// single file or pair and compression. The raw samples are in host order.
inline void write_nifti(const std::string& path, const NiftiImage& image, const std::vector<unsigned char>& raw)
{
    if (image.version != 1) throw std::invalid_argument("niftiio writes NIfTI-1 here; use write_nifti_file");
    std::int64_t dims[8] = {static_cast<std::int64_t>(image.dims.size()), 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < image.dims.size(); ++i) dims[i + 1] = image.dims[i];
    nifti_set_debug_level(0);
    nifti_image* nim = nifti_make_new_nim(dims, image.datatype, 0);
    if (nim == nullptr) throw std::runtime_error("nifti_make_new_nim failed");
    nim->data = std::malloc(raw.size());
    std::memcpy(nim->data, raw.data(), raw.size());
    nim->scl_slope = image.slope;
    nim->scl_inter = image.intercept;
    if (nifti_set_filenames(nim, path.c_str(), 0, 1) != 0) {
        nifti_image_free(nim);
        throw std::runtime_error("bad NIfTI name " + path);
    }
    nifti_image_write(nim);
    nifti_image_free(nim);
}

// The header of a single-file image of either version, as niftiio makes it
// for the image's sizes, type and scaling, followed by the 4 bytes that say
// "no extensions"; in the byte order opposite to the host's when swapped.
inline std::string nifti_header_bytes(const NiftiImage& image, bool swapped = false)
{
    std::int64_t dims[8] = {static_cast<std::int64_t>(image.dims.size()), 1, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < image.dims.size(); ++i) dims[i + 1] = image.dims[i];
    nifti_image* nim = nifti_make_new_nim(dims, image.datatype, 0);
    if (nim == nullptr) throw std::runtime_error("nifti_make_new_nim failed");
    nim->scl_slope = image.slope;
    nim->scl_inter = image.intercept;
    std::string header;
    int converted = 0;
    if (image.version == 2) {
        nim->nifti_type = NIFTI_FTYPE_NIFTI2_1;
        nifti_2_header h;
        converted = nifti_convert_nim2n2hdr(nim, &h);
        std::memcpy(h.magic, "n+2\0\r\n\032\n", 8);
        h.vox_offset = 544;
        if (swapped) swap_nifti_header(&h, 2);
        header.assign(reinterpret_cast<const char*>(&h), sizeof h);
    } else {
        nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
        nifti_1_header h;
        converted = nifti_convert_nim2n1hdr(nim, &h);
        std::strncpy(h.magic, "n+1", 4);
        h.vox_offset = 352.0f;
        if (swapped) swap_nifti_header(&h, 1);
        header.assign(reinterpret_cast<const char*>(&h), sizeof h);
    }
    nifti_image_free(nim);
    if (converted != 0) throw std::runtime_error("header conversion failed");
    return header.append(4, '\0');
}

inline bool gzipped_name(const std::string& path)
{
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

// Writes contents to path, gzipped when the name ends in ".gz".
inline void write_nifti_bytes(const std::string& path, const std::string& contents)
{
    znzFile file = znzopen(path.c_str(), "wb", gzipped_name(path) ? 1 : 0);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const bool ok = znzwrite(contents.data(), 1, contents.size(), file) == contents.size();
    znzclose(file);
    if (!ok) throw std::runtime_error("cannot write " + path);
}

// The bytes of the file at path, unpacked when the name ends in ".gz".
inline std::string read_nifti_bytes(const std::string& path)
{
    znzFile file = znzopen(path.c_str(), "rb", gzipped_name(path) ? 1 : 0);
    if (file == nullptr) throw std::runtime_error("cannot read " + path);
    std::string contents;
    char block[4096];
    std::size_t got = 0;
    while ((got = znzread(block, 1, sizeof block, file)) > 0) contents.append(block, got);
    znzclose(file);
    return contents;
}

// Changes the header (nifti_1_header, which also serves ANALYZE, or
// nifti_2_header) at the start of bytes in place: edit receives it in host
// order, as the writers here make it.
template <typename Header, typename Edit>
void edit_nifti_header(std::string& bytes, Edit edit)
{
    if (bytes.size() < sizeof(Header)) throw std::invalid_argument("shorter than a header");
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    edit(h);
    std::memcpy(&bytes[0], &h, sizeof h);
}

// The same on the header of the file at path (a single file or the ".hdr"
// of a pair), gzipped or not.
template <typename Header, typename Edit>
void edit_nifti_header_file(const std::string& path, Edit edit)
{
    std::string bytes = read_nifti_bytes(path);
    edit_nifti_header<Header>(bytes, edit);
    write_nifti_bytes(path, bytes);
}

// A single-file image (".nii", or ".nii.gz" gzipped) of either version put
// together from niftiio's header, optionally in the byte order opposite to
// the host's, header and samples alike, as made on a machine of the other
// order.
inline void write_nifti_file(const std::string& path, const NiftiImage& image, std::vector<unsigned char> raw,
                             bool swapped = false)
{
    const std::string header = nifti_header_bytes(image, swapped);
    int bytes = 0, swap_size = 0;
    nifti_datatype_sizes(image.datatype, &bytes, &swap_size);
    if (swapped) nifti_swap_Nbytes(static_cast<std::int64_t>(raw.size()) / bytes, bytes, raw.data());
    write_nifti_bytes(path, header + std::string(raw.begin(), raw.end()));
}

}  // namespace quorvex_test
