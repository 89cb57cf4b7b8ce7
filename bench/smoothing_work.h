#pragma once
// The arithmetic a run's Gaussian smoothing must do, counted from the
// kernels the octave loop smooths with: in octave 0 the base blur and the
// five level blurs, in every later octave (half the size on each axis, as
// long as every axis is longer than 2) the five level blurs; each kernel
// runs along three axes, and each tap is one multiply and one add per voxel.

#include <cstdint>
#include <vector>

#include "scalespace/gaussian.h"
#include "scalespace/octave_loop.h"

namespace quorvex_bench {

struct SmoothingWork {
    int octaves = 0;
    int base_taps = 0;          // taps per voxel of the base blur, three axes
    int level_taps = 0;         // taps per voxel of levels 1 .. 5, three axes
    double multiply_adds = 0.0;  // pairs of one multiply and one add in the run
};

inline SmoothingWork smoothing_work(std::int64_t x, std::int64_t y, std::int64_t z)
{
    using namespace quorvex;
    const SigmaTable table;
    SmoothingWork work;
    work.base_taps = 3 * static_cast<int>(gaussian_taps(initial_blur(1.0f), SMOOTHING_CUTOFF).size());
    for (int i = 1; i < GAUSSIAN_LEVELS; ++i)
        work.level_taps += 3 * static_cast<int>(gaussian_taps(table.blur[i], SMOOTHING_CUTOFF).size());
    for (int octave = 0; x > 2 && y > 2 && z > 2; ++octave, x /= 2, y /= 2, z /= 2) {
        const double voxels = static_cast<double>(x) * static_cast<double>(y) * static_cast<double>(z);
        work.multiply_adds += voxels * (work.level_taps + (octave == 0 ? work.base_taps : 0));
        work.octaves = octave + 1;
    }
    return work;
}

}  // namespace quorvex_bench
