#include "scalespace/gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quorvex {
namespace {

const float* taps_of(const Raster& kernel)
{
    return reinterpret_cast<const float*>(kernel.pixels);
}

// Smooths one line of n values read with stride `in_step` from `from` and
// writes result m to to[m * out_step]. The input buffer holds h zeros before
// the line and zeros after it, so the ends see zero padding.
struct LineSmoother {
    const float* taps;
    int length;
    int buffer_length;
    std::vector<float> input;
    std::vector<float> output;

    LineSmoother(const Raster& kernel, int longest_line)
        : taps(taps_of(kernel)),
          length(kernel.width),
          buffer_length(longest_line + kernel.width),
          input(static_cast<std::size_t>(buffer_length), 0.0f),
          output(static_cast<std::size_t>(buffer_length), 0.0f)
    {
    }

    void start_pass() { std::fill(input.begin(), input.end(), 0.0f); }

    void run(const float* from, std::ptrdiff_t in_step, int n, float* to, std::ptrdiff_t out_step)
    {
        const int h = length / 2;
        for (int m = 0; m < n; ++m) input[static_cast<std::size_t>(h + m)] = from[m * in_step];
        convolve_line(taps, input.data(), output.data(), length, buffer_length);
        for (int m = 0; m < n; ++m) to[m * out_step] = output[static_cast<std::size_t>(h + m)];
    }
};

}  // namespace

int gaussian_kernel_size(float sigma, float threshold)
{
    if (sigma == 0.0f) return 1;
    // Neither occurs in the pipeline: a sigma that is not a finite number
    // gets the single tap; a huge one a kernel of bounded length.
    if (!std::isfinite(sigma)) return 1;
    constexpr int longest_half = 1 << 24;
    const auto peak = static_cast<float>(std::exp(0.0));
    const double limit = static_cast<double>(threshold) * static_cast<double>(peak);
    if (limit > static_cast<double>(peak)) return 3;
    const double s = static_cast<double>(sigma);
    int m = 1;
    for (; m < longest_half; ++m) {
        const auto q = static_cast<float>(static_cast<double>(m) * m / (-2.0 * s * s));
        const auto g = static_cast<float>(std::exp(static_cast<double>(q)));
        if (static_cast<double>(g) < limit) break;
    }
    return 2 * m + 3;
}

int gaussian_kernel_fill(Raster& kernel, float sigma, float centre)
{
    constexpr double two_pi = 6.283185307179586;
    const double s = static_cast<double>(sigma);
    const auto s2 = static_cast<float>(s * s);
    const auto c = static_cast<float>(1.0 / (std::sqrt(two_pi) * s));
    auto* taps = reinterpret_cast<float*>(kernel.pixels);
    for (int i = 0; i < kernel.width; ++i) {
        const double d = static_cast<double>(static_cast<float>(i) - centre);
        const auto e = static_cast<float>(-0.5 * d * d / static_cast<double>(s2));
        const auto g = static_cast<float>(std::exp(static_cast<double>(e)));
        taps[i] = g * c;
    }
    return 1;
}

void convolve_line(const float* taps, const float* input, float* output, int length, int n)
{
    const int h = length / 2;
    for (int i = 0; i < n - length; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < length; ++j) sum = sum + taps[j] * input[i + j];
        output[h + i] = sum;
    }
}

int smooth_separable_3d(const Volume& source, Volume& scratch, Volume& destination, const Raster& kernel)
{
    const int X = source.x, Y = source.y, Z = source.z;
    const std::ptrdiff_t XY = static_cast<std::ptrdiff_t>(X) * Y;
    LineSmoother line(kernel, std::max({X, Y, Z}));

    // Along x; results land with y fastest, then x, per z plane.
    line.start_pass();
    for (int i = 0; i < Z; ++i)
        for (int j = 0; j < Y; ++j)
            line.run(source.data + (static_cast<std::ptrdiff_t>(i) * Y + j) * X, 1, X,
                     destination.data + i * XY + j, Y);

    // Along y; results land with z fastest, then y, then x.
    line.start_pass();
    for (int i = 0; i < Z; ++i)
        for (int k = 0; k < X; ++k)
            line.run(destination.data + i * XY + static_cast<std::ptrdiff_t>(k) * Y, 1, Y,
                     scratch.data + static_cast<std::ptrdiff_t>(k) * Y * Z + i, Z);

    // Along z, back to the normal layout.
    line.start_pass();
    for (int k = 0; k < X; ++k)
        for (int j = 0; j < Y; ++j)
            line.run(scratch.data + (static_cast<std::ptrdiff_t>(k) * Y + j) * Z, 1, Z,
                     destination.data + static_cast<std::ptrdiff_t>(j) * X + k, XY);
    return 1;
}

int smooth_separable_2d(const Volume& source, Volume& scratch, Volume& destination, const Raster& kernel)
{
    const int X = source.x, Y = source.y;
    LineSmoother line(kernel, std::max(X, Y));

    line.start_pass();
    for (int i = 0; i < Y; ++i)
        line.run(source.data + static_cast<std::ptrdiff_t>(i) * X, 1, X, scratch.data + i, Y);

    line.start_pass();
    for (int j = 0; j < X; ++j)
        line.run(scratch.data + static_cast<std::ptrdiff_t>(j) * Y, 1, Y, destination.data + j, X);
    return 1;
}

namespace {

// Makes the normalised kernel for sigma in kernel (a one-row float raster):
// the filled taps for sigma > 0, the single tap 1 otherwise, each divided by
// their single-precision sum taken from tap 0 up.
void make_kernel(Raster& kernel, float sigma, float threshold)
{
    const int length = gaussian_kernel_size(sigma, threshold);
    if (!raster_define(kernel, 1, length, 4 * length, 32)) throw std::bad_alloc();
    auto* taps = reinterpret_cast<float*>(kernel.pixels);
    if (sigma > 0.0f)
        gaussian_kernel_fill(kernel, sigma, static_cast<float>(length / 2));
    else
        taps[0] = 1.0f;
    float sum = 0.0f;
    for (int i = 0; i < length; ++i) sum = sum + taps[i];
    for (int i = 0; i < length; ++i) taps[i] = taps[i] / sum;
}

// No negative blur: a sigma below 0 or not a number smooths as 0, a plain copy.
float usable_sigma(float sigma)
{
    return sigma >= 0.0f && std::isfinite(sigma) ? sigma : 0.0f;
}

}  // namespace

std::vector<float> gaussian_taps(float sigma, float threshold)
{
    Raster kernel;
    raster_init(kernel);
    RasterOwner kernel_owner(kernel);
    make_kernel(kernel, usable_sigma(sigma), threshold);
    const float* taps = taps_of(kernel);
    return std::vector<float>(taps, taps + kernel.width);
}

int gaussian_smooth(const Volume& source, Volume& scratch, Volume& destination, float sigma, float threshold)
{
    Raster kernel;
    raster_init(kernel);
    RasterOwner kernel_owner(kernel);
    make_kernel(kernel, usable_sigma(sigma), threshold);
    if (source.z == 1) {
        if (kernel.width >= source.x || kernel.width >= source.y) return 0;
        return smooth_separable_2d(source, scratch, destination, kernel);
    }
    return smooth_separable_3d(source, scratch, destination, kernel);
}

}  // namespace quorvex
