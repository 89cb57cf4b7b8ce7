#include "raster/slice.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quorvex {
namespace {

float sample_at(const Raster& raster, int column, int row, int per_pixel, int channel)
{
    float v = 0.0f;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(row) * raster.stride +
                              4 * (static_cast<std::ptrdiff_t>(column) * per_pixel + channel);
    std::memcpy(&v, raster.pixels + at, sizeof v);
    return v;
}

}  // namespace

int volume_slice_xy(const Volume& volume, int z, int f, float* buffer)
{
    const int plane = volume.z > 1 ? z : 0;
    const std::ptrdiff_t X = volume.x;
    for (int y = 0; y < volume.y; ++y)
        for (int x = 0; x < volume.x; ++x) buffer[y * X + x] = volume_voxel_at(volume, x, y, plane)[f];
    return 1;
}

int volume_slice_yz(const Volume& volume, int x, int f, float* buffer)
{
    if (volume.z <= 1) return -1;
    const std::ptrdiff_t Y = volume.y;
    for (int z = 0; z < volume.z; ++z)
        for (int y = 0; y < volume.y; ++y) buffer[z * Y + y] = volume_voxel_at(volume, x, y, z)[f];
    return 0;
}

void raster_min_max(const Raster& raster, PixelExtreme& minimum, PixelExtreme& maximum, int channel)
{
    float first = 0.0f;
    if (raster.pixels != nullptr) std::memcpy(&first, raster.pixels, sizeof first);
    minimum = PixelExtreme{0, 0, first};
    maximum = PixelExtreme{0, 0, first};
    const int per_pixel = raster.bits / 32;
    for (int r = 0; r < raster.height; ++r) {
        for (int c = 0; c < raster.width; ++c) {
            const float v = sample_at(raster, c, r, per_pixel, channel);
            if (v > maximum.value) maximum = PixelExtreme{r, c, v};
            if (v < minimum.value) minimum = PixelExtreme{r, c, v};
        }
    }
}

namespace {

// Samples of channel `channel` of row r, in order, into row.
void channel_row(const Raster& raster, int r, int per_pixel, int channel, std::vector<float>& row)
{
    const unsigned char* from = raster.pixels + static_cast<std::ptrdiff_t>(r) * raster.stride;
    if (per_pixel == 1) {
        std::memcpy(row.data(), from, sizeof(float) * row.size());
        return;
    }
    for (std::size_t c = 0; c < row.size(); ++c)
        std::memcpy(&row[c], from + 4 * (static_cast<std::ptrdiff_t>(c) * per_pixel + channel), sizeof(float));
}

}  // namespace

void output_float(const Raster& source, Raster& destination, int channel, const MessageSink& messages)
{
    if (!raster_define(destination, source.height, source.width, source.width, 8)) {
        report(messages, "Error: output_float() cannot allocate image.\n");
        return;
    }
    const int per_pixel = source.bits / 32;
    std::vector<float> row(static_cast<std::size_t>(std::max(source.width, 0)));
    // The extremes' values only (raster_min_max also says where they are):
    // several lanes of running extremes, each starting at the first float of
    // the storage; a NaN never becomes one, and of equal extremes only the
    // sign of a zero could differ, which maps onto the same byte.
    constexpr std::size_t LANES = 8;
    float first = 0.0f;
    if (source.pixels != nullptr) std::memcpy(&first, source.pixels, sizeof first);
    float low_lane[LANES], high_lane[LANES];
    for (std::size_t l = 0; l < LANES; ++l) low_lane[l] = high_lane[l] = first;
    for (int r = 0; r < source.height; ++r) {
        channel_row(source, r, per_pixel, channel, row);
        std::size_t c = 0;
        for (; c + LANES <= row.size(); c += LANES)
            for (std::size_t l = 0; l < LANES; ++l) {
                const float v = row[c + l];
                high_lane[l] = v > high_lane[l] ? v : high_lane[l];
                low_lane[l] = v < low_lane[l] ? v : low_lane[l];
            }
        for (; c < row.size(); ++c) {
            const float v = row[c];
            high_lane[0] = v > high_lane[0] ? v : high_lane[0];
            low_lane[0] = v < low_lane[0] ? v : low_lane[0];
        }
    }
    float lowest = first, highest = first;
    for (std::size_t l = 0; l < LANES; ++l) {
        if (high_lane[l] > highest) highest = high_lane[l];
        if (low_lane[l] < lowest) lowest = low_lane[l];
    }
    const double low = static_cast<double>(lowest);
    const double range = static_cast<double>(highest) - low;
    for (int r = 0; r < source.height; ++r) {
        unsigned char* bytes = destination.pixels + static_cast<std::ptrdiff_t>(r) * destination.stride;
        // A constant plane divides by zero; NaN samples and infinite
        // extremes give no defined truncation. All of them map to 0.
        if (range == 0.0) {
            std::memset(bytes, 0, row.size());
            continue;
        }
        channel_row(source, r, per_pixel, channel, row);
        for (std::size_t c = 0; c < row.size(); ++c) {
            const double q = (static_cast<double>(row[c]) - low) * 255.0 / range;
            const bool defined = q > -2147483649.0 && q < 2147483648.0;
            const auto i = static_cast<std::int32_t>(defined ? q : 0.0);
            bytes[c] = static_cast<unsigned char>(static_cast<std::uint32_t>(i) & 0xFFu);
        }
    }
}

void dump_slice(const Raster& source, const char* path, int channel, const MessageSink& messages)
{
    Raster image;
    raster_init(image);
    RasterOwner owner(image);
    output_float(source, image, channel, messages);
    if (image.pixels == nullptr) return;
    // The images are written again at every octave, so each is renamed into
    // place whole but not synced to disk: a sync per image would cost more
    // than the rest of a run on a small volume.
    (void)raster_write_pnm(image, path, AtomicFileSync::unsynced);  // a dump that cannot be written is skipped
}

}  // namespace quorvex
