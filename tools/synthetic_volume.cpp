/*
 * Makes synthetic volumes slice by slice from a SyntheticVolume. synthetic_volume_start draws
 * every blob from the seeded generator first, and each synthetic_volume_next_slice call computes
 * slice next_z in double, then adds that slice's noise from the same generator, so slices must be
 * taken in order from 0 for the draws to line up. The float overload, synthetic_volume_fill and
 * write_synthetic_volume all go through that double path, so files, tests and the benchmark see
 * the same values. write_synthetic_volume streams little-endian bytes to STEM.bin and writes
 * STEM.txt only after the data file has closed without error.
 */
#include "synthetic_volume.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorvex_tools {

namespace {

std::size_t plane_size(const SyntheticOptions& o)
{
    // The product is taken in std::size_t rather than long.
    return static_cast<std::size_t>(o.x) * static_cast<std::size_t>(o.y);
}

// The blobs' contributions to slice z, added to `sums` blob by blob. Each
// voxel thus receives them in the order they were drawn, as a loop over the
// whole volume blob by blob would give it.
void add_blobs(const std::vector<SyntheticBlob>& blobs, long x_size, long z, double* sums)
{
    for (const SyntheticBlob& b : blobs) {
        // A blob whose clipped z range misses this slice adds nothing, and the x and y loops stay
        // inside its clipped box, so every index falls within the plane.
        if (z < b.z0 || z >= b.z1) continue;
        const double dz = static_cast<double>(z) - b.z;
        for (long y = b.y0; y < b.y1; ++y) {
            const double dy = static_cast<double>(y) - b.y;
            double* row = sums + y * x_size;
            for (long x = b.x0; x < b.x1; ++x) {
                const double dx = static_cast<double>(x) - b.x;
                row[x] += b.amplitude * std::exp(-(dx * dx + dy * dy + dz * dz) / (2.0 * b.sigma * b.sigma));
            }
        }
    }
}

}  // namespace

std::uint64_t synthetic_random_next(SyntheticRandom& random)
{
    // The state moves by a fixed step before mixing, and unsigned 64-bit arithmetic wraps the same
    // way everywhere, so the sequence depends only on the seed.
    std::uint64_t r = (random.state += 0x9E3779B97F4A7C15ull);
    r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ull;
    r = (r ^ (r >> 27)) * 0x94D049BB133111EBull;
    return r ^ (r >> 31);
}

double synthetic_random_uniform(SyntheticRandom& random)
{
    // The shift keeps 53 bits, as many as a double holds exactly, and the scale maps them onto [0,
    // 1), so 1 is never returned.
    return static_cast<double>(synthetic_random_next(random) >> 11) * (1.0 / 9007199254740992.0);
}

int synthetic_kind_from_name(const std::string& name, SyntheticKind& kind)
{
    struct Named {
        const char* name;
        SyntheticKind kind;
    };
    constexpr Named KINDS[] = {{"blobs", SyntheticKind::blobs},
                               {"sphere", SyntheticKind::sphere},
                               {"ramp", SyntheticKind::ramp},
                               {"constant", SyntheticKind::constant},
                               {"noise", SyntheticKind::noise}};
    // Matching is exact and case-sensitive, and `kind` is written only on a match.
    for (const Named& k : KINDS) {
        if (name == k.name) {
            kind = k.kind;
            return 1;
        }
    }
    return 0;
}

SyntheticVolume synthetic_volume_start(const SyntheticOptions& options)
{
    // The generator is seeded from options.seed alone; plane is sized once here as scratch for the
    // float overload of next_slice.
    SyntheticVolume volume{options, {}, SyntheticRandom{options.seed * 0x2545F4914F6CDD1Dull + 1}, 0,
                           std::vector<double>(plane_size(options))};
    // Only blobs draws here; for sphere and noise the first draws are slice 0's noise, and ramp
    // and constant never draw.
    if (options.kind != SyntheticKind::blobs) return volume;
    for (long i = 0; i < options.count; ++i) {
        SyntheticBlob b{};
        b.x = synthetic_random_uniform(volume.random) * static_cast<double>(options.x);
        b.y = synthetic_random_uniform(volume.random) * static_cast<double>(options.y);
        b.z = synthetic_random_uniform(volume.random) * static_cast<double>(options.z);
        b.sigma = 1.5 + 2.5 * synthetic_random_uniform(volume.random);
        // Five draws per blob in a fixed order (centre x, y, z, sigma, sign); reordering them
        // changes every later blob and all the noise.
        b.amplitude = synthetic_random_uniform(volume.random) < 0.5 ? -1.0 : 1.0;
        // The conversions truncate towards zero, so a reach that starts
        // less than a voxel before 0 still starts at 0.
        const double reach = 4.0 * b.sigma;
        // Example: centre 2.3 with sigma 1.5 gives reach 6, so -3.7 truncates to -3 and clips to
        // 0, while 8.3 truncates to 8 for an end of 9 unless the axis is shorter.
        b.x0 = std::max(0L, static_cast<long>(b.x - reach));
        b.x1 = std::min(options.x, static_cast<long>(b.x + reach) + 1);
        b.y0 = std::max(0L, static_cast<long>(b.y - reach));
        b.y1 = std::min(options.y, static_cast<long>(b.y + reach) + 1);
        b.z0 = std::max(0L, static_cast<long>(b.z - reach));
        b.z1 = std::min(options.z, static_cast<long>(b.z + reach) + 1);
        volume.blobs.push_back(b);
    }
    return volume;
}

void synthetic_volume_next_slice(SyntheticVolume& volume, double* samples)
{
    const SyntheticOptions& o = volume.options;
    const long z = volume.next_z++;
    // For an even size the centre lies between voxels: an axis of 30 has centre 14.5.
    const double cx = static_cast<double>(o.x - 1) / 2.0;
    const double cy = static_cast<double>(o.y - 1) / 2.0;
    const double cz = static_cast<double>(o.z - 1) / 2.0;
    switch (o.kind) {
    case SyntheticKind::blobs:
        std::fill(samples, samples + plane_size(o), 0.0);
        add_blobs(volume.blobs, o.x, z, samples);
        break;
    case SyntheticKind::sphere: {
        // For 30 by 30 by 30 the radius is 10, so voxels within 10 of (14.5, 14.5, 14.5) get 1.
        const double radius = static_cast<double>(std::min(o.x, std::min(o.y, o.z))) / 3.0;
        const double dz = static_cast<double>(z) - cz;
        for (long y = 0; y < o.y; ++y) {
            const double dy = static_cast<double>(y) - cy;
            for (long x = 0; x < o.x; ++x) {
                const double dx = static_cast<double>(x) - cx;
                samples[y * o.x + x] = dx * dx + dy * dy + dz * dz <= radius * radius ? 1.0 : 0.0;
            }
        }
        break;
    }
    case SyntheticKind::ramp: {
        // The far corner's value, so the ramp spans 0..1: 2 by 2 by 2 gives top 6, and voxel
        // (1,1,1) gets 6/6 = 1. top is 0 only when every axis has one voxel, and then each sample
        // is 0.
        const double top = static_cast<double>((o.x - 1) + 2 * (o.y - 1) + 3 * (o.z - 1));
        for (long y = 0; y < o.y; ++y)
            for (long x = 0; x < o.x; ++x)
                samples[y * o.x + x] = top > 0.0 ? static_cast<double>(x + 2 * y + 3 * z) / top : 0.0;
        break;
    }
    case SyntheticKind::constant:
        std::fill(samples, samples + plane_size(o), o.value);
        break;
    case SyntheticKind::noise:
        std::fill(samples, samples + plane_size(o), 0.0);
        break;
    }
    // Noise is drawn per voxel in x-fastest order after the base values; ramp and constant skip it
    // and leave the generator untouched.
    if (o.kind == SyntheticKind::blobs || o.kind == SyntheticKind::sphere || o.kind == SyntheticKind::noise)
        for (std::size_t i = 0; i < plane_size(o); ++i)
            samples[i] += o.noise * (2.0 * synthetic_random_uniform(volume.random) - 1.0);
}

void synthetic_volume_next_slice(SyntheticVolume& volume, float* samples)
{
    // The double overload fills the volume's own plane before rounding, so float and double
    // callers consume the same draws.
    synthetic_volume_next_slice(volume, volume.plane.data());
    for (std::size_t i = 0; i < volume.plane.size(); ++i) samples[i] = static_cast<float>(volume.plane[i]);
}

void synthetic_volume_fill(const SyntheticOptions& options, float* samples)
{
    SyntheticVolume volume = synthetic_volume_start(options);
    for (long z = 0; z < options.z; ++z)
        synthetic_volume_next_slice(volume, samples + static_cast<std::size_t>(z) * plane_size(options));
}

int write_synthetic_volume(const SyntheticOptions& options, const std::string& stem, std::string& failed_path)
{
    const std::string data_path = stem + ".bin";
    std::FILE* data = std::fopen(data_path.c_str(), "wb");
    if (data == nullptr) {
        failed_path = data_path;
        return 0;
    }
    SyntheticVolume volume = synthetic_volume_start(options);
    std::vector<float> slice(plane_size(options));
    std::vector<unsigned char> bytes(4 * slice.size());
    bool data_ok = true;
    // The loop stops at the first short write; the file is still closed below and the data path
    // reported.
    for (long z = 0; z < options.z && data_ok; ++z) {
        synthetic_volume_next_slice(volume, slice.data());
        // Little-endian whatever the machine's order.
        for (std::size_t i = 0; i < slice.size(); ++i) {
            std::uint32_t u = 0;
            std::memcpy(&u, &slice[i], sizeof u);
            // Byte b takes bits 8b..8b+7 of the float's bit pattern, so the lowest byte comes
            // first whatever the host order.
            for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(u >> (8 * b));
        }
        data_ok = std::fwrite(bytes.data(), 1, bytes.size(), data) == bytes.size();
    }
    // fclose is checked as well, since buffered bytes reach the file only when it is flushed.
    if (std::fclose(data) != 0 || !data_ok) {
        failed_path = data_path;
        return 0;
    }

    const std::string text_path = stem + ".txt";
    std::FILE* text = std::fopen(text_path.c_str(), "w");
    if (text == nullptr) {
        failed_path = text_path;
        return 0;
    }
    // STEM.txt names the data file by what follows the last '/', so it refers to its neighbour
    // without the folder.
    const std::size_t cut = data_path.find_last_of('/');
    const std::string data_name = cut == std::string::npos ? data_path : data_path.substr(cut + 1);
    std::fprintf(text, "Features: 1\nx: %ld\ny: %ld\nz: %ld\ndata: %s\n", options.x, options.y, options.z,
                 data_name.c_str());
    if (std::fclose(text) != 0) {
        failed_path = text_path;
        return 0;
    }
    return 1;
}

}  // namespace quorvex_tools
