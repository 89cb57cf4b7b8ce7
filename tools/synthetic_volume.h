#pragma once
// Synthetic test volumes: Gaussian blobs, a sphere, a ramp, a constant or
// plain noise, with the same samples for the same options on every machine.
// make_volume writes them to files, and the tests and the benchmark make
// their inputs with them. A volume is made one z-slice at a time, in order,
// so that a large one can be written without being held; the slices are the
// same whether a caller asks for them one by one or all at once.
//
// Each sample is computed in double: the blobs reaching a voxel are summed
// in the order they were drawn, starting from 0.0, and then the voxel's
// noise is added. The noise draws follow the blob draws on one generator, in
// voxel order, x fastest, then y, then z.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex_tools {

enum class SyntheticKind {
    blobs,     // `count` Gaussian blobs (random centre, sigma 1.5..4, amplitude +-1) plus noise
    sphere,    // a solid sphere of value 1, radius a third of the smallest axis, plus noise
    ramp,      // x + 2y + 3z, scaled to 0..1
    constant,  // every voxel equal to `value`
    noise      // uniform noise only
};

struct SyntheticOptions {
    SyntheticKind kind = SyntheticKind::blobs;
    long x = 0, y = 0, z = 0;  // voxels along each axis, all positive
    std::uint64_t seed = 1;
    long count = 8;       // blobs: how many
    double noise = 0.05;  // blobs, sphere, noise: the noise is uniform in -noise..noise
    double value = 1.0;   // constant: the value of every voxel
};

// splitmix64: a small generator with the same sequence everywhere.
struct SyntheticRandom {
    std::uint64_t state;
};

// One Gaussian blob, and the voxels it adds to: x0 <= x < x1, y0 <= y < y1,
// z0 <= z < z1, each range its centre -+ 4 sigma truncated to whole voxels
// and clipped to the volume.
struct SyntheticBlob {
    double x, y, z, sigma, amplitude;
    long x0, x1, y0, y1, z0, z1;
};

// A volume being made: its blobs, the generator at the noise of slice
// `next_z`, and a slice of sums to work in.
struct SyntheticVolume {
    SyntheticOptions options;
    std::vector<SyntheticBlob> blobs;
    SyntheticRandom random;
    long next_z;
    std::vector<double> plane;
};

// The next value of `random`, and the same in [0, 1) with 53 random bits.
std::uint64_t synthetic_random_next(SyntheticRandom& random);
double synthetic_random_uniform(SyntheticRandom& random);

// The kind called `name` ("blobs", "sphere", "ramp", "constant", "noise").
// Returns 1, or 0 for any other name (then `kind` is untouched).
[[nodiscard]] int synthetic_kind_from_name(const std::string& name, SyntheticKind& kind);

// Starts the volume `options` describes, at slice 0. The sizes must be
// positive. Throws std::bad_alloc.
SyntheticVolume synthetic_volume_start(const SyntheticOptions& options);

// Writes slice `next_z` of `volume` to `samples` (x * y values, x fastest)
// and moves on to the next. At most z slices may be asked for.
void synthetic_volume_next_slice(SyntheticVolume& volume, double* samples);

// The same slice rounded to float, as the files hold it.
void synthetic_volume_next_slice(SyntheticVolume& volume, float* samples);

// The whole volume `options` describes, rounded to float, into `samples`
// (x * y * z values, x fastest, then y, then z). Throws std::bad_alloc.
void synthetic_volume_fill(const SyntheticOptions& options, float* samples);

// Writes the volume `options` describes as STEM.bin, little-endian float32
// samples written slice by slice, and then STEM.txt, its description
// ("Features: 1", "x:", "y:", "z:", and "data:" with STEM.bin's base name).
// Returns 1, or 0 when a file cannot be written; then `failed_path` names
// it and the files may be incomplete. Throws std::bad_alloc.
[[nodiscard]] int write_synthetic_volume(const SyntheticOptions& options, const std::string& stem,
                                         std::string& failed_path);

}  // namespace quorvex_tools
