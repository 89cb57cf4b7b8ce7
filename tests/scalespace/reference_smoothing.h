#pragma once
// A deliberately plain Gaussian smoother for the tests: the kernel worked out
// step by step, then one pass per axis over a dense array, every output a sum
// over all taps with the line counted as zero outside its ends. It shares no
// code with the library; its only job is to define the expected bits.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/volume_fixture.h"

namespace quorvex_test {

// Kernel length: 1 for sigma 0, 3 for a cut-off above 1, else one tap beyond
// the first distance m at which exp(m^2 / (-2 sigma^2)) drops below the
// cut-off. q and the exponential are each rounded to single precision.
inline int reference_kernel_length(float sigma, float threshold)
{
    if (sigma == 0.0f) return 1;
    const double limit = static_cast<double>(threshold);  // times the peak, exp(0) = 1
    if (limit > 1.0) return 3;
    const double s = static_cast<double>(sigma);
    int m = 1;
    while (true) {
        const double m_squared = static_cast<double>(m) * static_cast<double>(m);
        const auto q = static_cast<float>(m_squared / (-2.0 * (s * s)));
        const auto g = static_cast<float>(std::exp(static_cast<double>(q)));
        if (static_cast<double>(g) < limit) break;
        ++m;
    }
    return 2 * m + 3;
}

// The raw taps before normalisation: exp(-0.5 d^2 / sigma^2) / (sqrt(2 pi) sigma),
// with sigma^2, the constant factor, the exponent and the exponential each
// rounded to single precision, and the final product rounded once more.
inline std::vector<float> reference_raw_taps(float sigma, int length)
{
    const double s = static_cast<double>(sigma);
    const auto s2 = static_cast<float>(s * s);
    const auto c = static_cast<float>(1.0 / (std::sqrt(6.283185307179586) * s));
    const int h = length / 2;
    std::vector<float> taps(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        const double d = static_cast<double>(i - h);
        const auto e = static_cast<float>(-0.5 * d * d / static_cast<double>(s2));
        const auto g = static_cast<float>(std::exp(static_cast<double>(e)));
        taps[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<double>(g) * static_cast<double>(c));
    }
    return taps;
}

// The normalised kernel the smoother applies: raw taps divided by their sum,
// the sum accumulated in single precision from tap 0 upwards. Sigma 0 is the
// single tap 1.
inline std::vector<float> reference_taps(float sigma, float threshold)
{
    const int length = reference_kernel_length(sigma, threshold);
    if (sigma == 0.0f) return {1.0f};
    std::vector<float> taps = reference_raw_taps(sigma, length);
    float sum = 0.0f;
    for (float t : taps) sum = sum + t;
    for (float& t : taps) t = t / sum;
    return taps;
}

// One zero-padded pass along axis 0 (x), 1 (y) or 2 (z): out[p] = sum over j
// of taps[j] * v[p + j - h], in tap order from 0, each product and each
// partial sum in single precision.
inline Grid reference_pass(const Grid& in, const std::vector<float>& taps, int axis)
{
    Grid out(in.x, in.y, in.z);
    const int length = static_cast<int>(taps.size());
    const int h = length / 2;
    const int n = axis == 0 ? in.x : axis == 1 ? in.y : in.z;
    for (int k = 0; k < in.z; ++k)
        for (int j = 0; j < in.y; ++j)
            for (int i = 0; i < in.x; ++i) {
                const int p = axis == 0 ? i : axis == 1 ? j : k;
                float sum = 0.0f;
                for (int t = 0; t < length; ++t) {
                    const int q = p + t - h;
                    float v = 0.0f;
                    if (q >= 0 && q < n)
                        v = axis == 0 ? in.at(q, j, k) : axis == 1 ? in.at(i, q, k) : in.at(i, j, q);
                    const float product = taps[static_cast<std::size_t>(t)] * v;
                    sum = sum + product;
                }
                out.at(i, j, k) = sum;
            }
    return out;
}

// Smoothing along x, then y, then z (z only for volumes of more than one
// slice), with the cut-off the octave loop uses unless told otherwise.
inline Grid reference_smooth(const Grid& in, float sigma, float threshold = 0.01f)
{
    const std::vector<float> taps = reference_taps(sigma, threshold);
    Grid out = reference_pass(in, taps, 0);
    out = reference_pass(out, taps, 1);
    if (in.z > 1) out = reference_pass(out, taps, 2);
    return out;
}

// A reproducible spread of values with all mantissa bits in use, so that
// any change of rounding order shows.
inline Grid random_grid(int x, int y, int z, unsigned seed)
{
    Grid g(x, y, z);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (float& v : g.values) {
        state = state * 1664525u + 1013904223u;
        const auto mantissa = static_cast<double>(state >> 8) / 16777216.0;  // [0, 1)
        v = static_cast<float>((mantissa - 0.3) * 37.0);
    }
    return g;
}

}  // namespace quorvex_test
