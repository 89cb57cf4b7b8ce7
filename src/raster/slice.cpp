#include "raster/slice.h"

#include <cstring>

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

void output_float(const Raster& source, Raster& destination, int channel, const MessageSink& messages)
{
    if (!raster_define(destination, source.height, source.width, source.width, 8)) {
        report(messages, "Error: output_float() cannot allocate image.\n");
        return;
    }
    PixelExtreme minimum{}, maximum{};
    raster_min_max(source, minimum, maximum, channel);
    const int per_pixel = source.bits / 32;
    const double low = static_cast<double>(minimum.value);
    const double range = static_cast<double>(maximum.value) - low;
    for (int r = 0; r < source.height; ++r) {
        unsigned char* row = destination.pixels + static_cast<std::ptrdiff_t>(r) * destination.stride;
        for (int c = 0; c < source.width; ++c) {
            const double v = static_cast<double>(sample_at(source, c, r, per_pixel, channel));
            const double q = (v - low) * 255.0 / range;
            // A constant plane divides by zero; NaN samples and infinite
            // extremes give no defined truncation. All of them map to 0.
            row[c] = range != 0.0 ? truncated_byte(q) : 0;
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
