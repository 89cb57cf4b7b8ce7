// The PNM reader: P2, P3, P5, P6 and the float variant P8.

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "input/pnm_read.h"

namespace quorvex {
namespace {

// Header lines are read with a buffer of this size, as fgets fills it.
constexpr int LINE_BUFFER = 500;

// Reads one "%d" sample from the stream and returns its low 8 bits. The
// digits are taken modulo 256, so no value, however long, overflows.
bool read_ascii_sample(std::FILE* file, unsigned char& sample)
{
    int c = std::fgetc(file);
    while (c != EOF && is_blank(c)) c = std::fgetc(file);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(file);
    }
    if (c < '0' || c > '9') return false;
    unsigned int v = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(file)) v = (v * 10u + static_cast<unsigned int>(c - '0')) & 0xFFu;
    if (c != EOF) std::ungetc(c, file);
    if (negative) v = (256u - v) & 0xFFu;
    sample = static_cast<unsigned char>(v);
    return true;
}

}  // namespace

int raster_read_pnm(Raster& raster, const char* path)
{
    if (path == nullptr) return 0;
    File file(std::fopen(path, "rb"));
    if (!file) return 0;

    char line[LINE_BUFFER];
    if (std::fgets(line, LINE_BUFFER, file.get()) == nullptr || line[0] != 'P') return 0;
    raster.kind = line[1];
    switch (raster.kind) {
    case '2':
    case '5': raster.bits = 8; break;
    case '3':
    case '6': raster.bits = 24; break;
    case '8': raster.bits = 32; break;
    default: return 0;
    }

    // Comment lines may stand only between the magic line and the size line.
    // When the file ends first, the last line read serves as the size line.
    char size_line[LINE_BUFFER];
    size_line[0] = '\0';
    while (std::fgets(line, LINE_BUFFER, file.get()) != nullptr) {
        std::memcpy(size_line, line, sizeof line);
        if (std::strchr(line, '#') == nullptr) break;
    }
    const char* p = size_line;
    std::int32_t width = 0, height = 0;
    if (!scan_int(p, width) || !scan_int(p, height)) return 0;
    raster.width = width;
    raster.height = height;
    const std::int64_t stride = static_cast<std::int64_t>(raster.bits / 8) * width;
    if (stride > INT32_MAX || stride < INT32_MIN) return 0;
    raster.stride = static_cast<std::int32_t>(stride);

    if (std::fgets(line, LINE_BUFFER, file.get()) == nullptr) return 0;
    p = line;
    std::int32_t maxval = 0;
    if (!scan_int(p, maxval)) return 0;
    raster.maxval = maxval;
    if (maxval > 255) return 0;

    // A size that is not positive, or whose byte count does not fit, fails
    // here, before any storage is touched.
    if (width <= 0 || height <= 0) return 0;
    const std::int64_t bytes = stride * height;
    if (bytes > INT32_MAX) return 0;
    if (!raster_reserve(raster, bytes)) return 0;
    const auto n = static_cast<std::size_t>(bytes);

    switch (raster.kind) {
    case '5':
    case '6':
        if (std::fread(raster.pixels, 1, n, file.get()) != n) return 0;
        break;
    case '2':
    case '3':
        for (std::size_t i = 0; i < n; ++i)
            if (!read_ascii_sample(file.get(), raster.pixels[i])) return 0;
        break;
    default: {
        // Short rows are accepted; the bytes that are missing read as zero.
        const auto row_bytes = static_cast<std::size_t>(raster.stride);
        for (std::int32_t r = 0; r < height; ++r) {
            unsigned char* row = raster.pixels + static_cast<std::size_t>(r) * row_bytes;
            const std::size_t got = std::fread(row, 1, row_bytes, file.get());
            if (got < row_bytes) std::memset(row + got, 0, row_bytes - got);
        }
        break;
    }
    }
    return 1;
}

}  // namespace quorvex
