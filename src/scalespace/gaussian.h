#pragma once
// Separable Gaussian smoothing with zero padding at both ends of every line.

#include <vector>

#include "raster/raster.h"
#include "base/isa.h"
#include "volume/volume.h"

namespace quorvex {

// Kernel length for sigma and a relative cut-off: 1 for sigma 0, 3 for a
// threshold above 1, else 2m + 3 for the first m at which the Gaussian falls
// below threshold times its peak.
[[nodiscard]] int gaussian_kernel_size(float sigma, float threshold);

// Writes the kernel.width taps exp(-d^2 / 2 sigma^2) / (sqrt(2 pi) sigma),
// d = i - centre, each step rounded to single precision. Always returns 1.
int gaussian_kernel_fill(Raster& kernel, float sigma, float centre);

// output[h + i] = sum over j of taps[j] * input[i + j] for i = 0 .. n - length - 1,
// accumulated from 0 in tap order with every product and sum rounded to
// single precision (h = length / 2). Writes nothing when n <= length.
void convolve_line(const float* taps, const float* input, float* output, int length, int n);

// The three passes x, y, z, each storing its lines transposed so that the
// next pass reads contiguous memory; the last restores the normal layout in
// destination. Always returns 1.
int smooth_separable_3d(const Volume& source, Volume& scratch, Volume& destination, const Raster& kernel);

// The passes x and y of a single-slice volume. Always returns 1.
int smooth_separable_2d(const Volume& source, Volume& scratch, Volume& destination, const Raster& kernel);

// The normalised taps gaussian_smooth smooths with for sigma and threshold.
[[nodiscard]] std::vector<float> gaussian_taps(float sigma, float threshold);

// Smooths source by an isotropic Gaussian of sigma voxels, zero-padded.
// scratch is overwritten and destination receives the result; the three
// volumes are distinct and of equal size, with one feature. Returns 1, or 0
// when a single-slice volume is not wider and higher than the kernel (then
// nothing is written).
[[nodiscard]] int gaussian_smooth(const Volume& source, Volume& scratch, Volume& destination,
                                  float sigma, float threshold);

}  // namespace quorvex
