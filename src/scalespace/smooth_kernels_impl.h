#pragma once
// The blocked smoothing passes, written once for a vector of Lanes floats and
// compiled in one translation unit per instruction set. Everything here has
// internal linkage, so no code built for a wider instruction set can be
// picked by the linker for another unit; for the same reason it uses no
// standard-library templates.
//
// Why the results equal the reference bit for bit: an output of the
// reference is sum_j taps[j] * line[p + j - h] over all taps, from +0, with
// zeros outside the line. Lanes compute distinct outputs with the same
// operations in the same order. The zero terms may be left out or added: a
// product taps[j] * 0 is +0 or -0, and a sum that starts at +0 is never -0,
// so adding either never changes it.

#include <cstddef>
#include <cstring>

#include "scalespace/smooth_kernels.h"

namespace {

template <int Lanes>
struct Vec {
    typedef float type __attribute__((vector_size(Lanes * sizeof(float))));
    typedef float unaligned __attribute__((vector_size(Lanes * sizeof(float)), aligned(4), may_alias));
};

template <int Lanes>
inline typename Vec<Lanes>::type load(const float* p)
{
    return *reinterpret_cast<const typename Vec<Lanes>::unaligned*>(p);
}

template <int Lanes>
inline void store(float* p, typename Vec<Lanes>::type v)
{
    *reinterpret_cast<typename Vec<Lanes>::unaligned*>(p) = v;
}

inline int lower(int a, int b) { return a < b ? a : b; }
inline int upper(int a, int b) { return a > b ? a : b; }

// out[i] = sum over j = first .. last of taps[j] * rows[(j - first) * stride + i],
// for i = 0 .. n - 1. Blocks of Blocks vectors keep enough independent sums
// in flight to hide the latency of the additions.
template <int Lanes, std::size_t Blocks>
void convolve_strided(const float* taps, int first, int last, const float* rows, std::ptrdiff_t stride,
                      float* out, int n)
{
    typedef typename Vec<Lanes>::type V;
    int i = 0;
    constexpr int step = static_cast<int>(Blocks) * Lanes;
    for (; i + step <= n; i += step) {
        V acc[Blocks];
        for (std::size_t b = 0; b < Blocks; ++b) acc[b] = V{};
        const float* row = rows + i;
        for (int j = first; j <= last; ++j, row += stride) {
            const V t = V{} + taps[j];
            for (std::size_t b = 0; b < Blocks; ++b) acc[b] = acc[b] + t * load<Lanes>(row + b * Lanes);
        }
        for (std::size_t b = 0; b < Blocks; ++b) store<Lanes>(out + i + b * Lanes, acc[b]);
    }
    for (; i + Lanes <= n; i += Lanes) {
        V acc = V{};
        const float* row = rows + i;
        for (int j = first; j <= last; ++j, row += stride) acc = acc + (V{} + taps[j]) * load<Lanes>(row);
        store<Lanes>(out + i, acc);
    }
    for (; i < n; ++i) {
        float acc = 0.0f;
        const float* row = rows + i;
        for (int j = first; j <= last; ++j, row += stride) acc = acc + taps[j] * *row;
        out[i] = acc;
    }
}

// Pass x of rows y_begin .. y_end - 1 of a plane (X wide) from source into
// plane, zero-padded. padded holds X + L floats whose first h and last
// L - h stay zero, the calling thread's.
template <int Lanes, std::size_t Blocks>
void smooth_rows_x_impl(const float* taps, int L, const float* source, float* plane, int X, int y_begin, int y_end,
                        float* padded)
{
    const int h = L / 2;
    for (int y = y_begin; y < y_end; ++y) {
        std::memcpy(padded + h, source + static_cast<std::ptrdiff_t>(y) * X, sizeof(float) * static_cast<std::size_t>(X));
        convolve_strided<Lanes, Blocks>(taps, 0, L - 1, padded, 1, plane + static_cast<std::ptrdiff_t>(y) * X, X);
    }
}

// out[i] = sum over j = first .. last of taps[j] * rows[j - first][i], for
// i = 0 .. n - 1: pass z with the planes of the window given one by one.
template <int Lanes, std::size_t Blocks>
void convolve_rows(const float* taps, int first, int last, const float* const* rows, float* out, int n)
{
    typedef typename Vec<Lanes>::type V;
    int i = 0;
    constexpr int step = static_cast<int>(Blocks) * Lanes;
    for (; i + step <= n; i += step) {
        V acc[Blocks];
        for (std::size_t b = 0; b < Blocks; ++b) acc[b] = V{};
        for (int j = first; j <= last; ++j) {
            const V t = V{} + taps[j];
            const float* row = rows[j - first] + i;
            for (std::size_t b = 0; b < Blocks; ++b) acc[b] = acc[b] + t * load<Lanes>(row + b * Lanes);
        }
        for (std::size_t b = 0; b < Blocks; ++b) store<Lanes>(out + i + b * Lanes, acc[b]);
    }
    for (; i + Lanes <= n; i += Lanes) {
        V acc = V{};
        for (int j = first; j <= last; ++j) acc = acc + (V{} + taps[j]) * load<Lanes>(rows[j - first] + i);
        store<Lanes>(out + i, acc);
    }
    for (; i < n; ++i) {
        float acc = 0.0f;
        for (int j = first; j <= last; ++j) acc = acc + taps[j] * rows[j - first][i];
        out[i] = acc;
    }
}

// Outs neighbouring outputs of pass y or z at once: out[q][i] = sum over
// j = 0 .. L - 1 of taps[j] * rows[q + j][i], for i = 0 .. n - 1. Every
// input row is loaded once for all the outputs that read it; each output
// still adds its own taps in tap order from +0, so each equals what
// convolve_rows makes of it alone.
template <int Lanes, std::size_t Blocks, int Outs>
void convolve_rows_together(const float* taps, int L, const float* const* rows, float* const* out, int n)
{
    typedef typename Vec<Lanes>::type V;
    int i = 0;
    constexpr int step = static_cast<int>(Blocks) * Lanes;
    for (; i + step <= n; i += step) {
        V acc[static_cast<std::size_t>(Outs)][Blocks];
        for (int q = 0; q < Outs; ++q)
            for (std::size_t b = 0; b < Blocks; ++b) acc[q][b] = V{};
        for (int k = 0; k < L + Outs - 1; ++k) {
            const float* row = rows[k] + i;
            V x[Blocks];
            for (std::size_t b = 0; b < Blocks; ++b) x[b] = load<Lanes>(row + b * Lanes);
            for (int q = 0; q < Outs; ++q) {
                const int j = k - q;  // the tap of output q that reads row k
                if (j < 0 || j >= L) continue;
                const V t = V{} + taps[j];
                for (std::size_t b = 0; b < Blocks; ++b) acc[q][b] = acc[q][b] + t * x[b];
            }
        }
        for (int q = 0; q < Outs; ++q)
            for (std::size_t b = 0; b < Blocks; ++b) store<Lanes>(out[q] + i + b * Lanes, acc[q][b]);
    }
    if (i == n) return;
    const float* rest[64 + static_cast<std::size_t>(Outs)];
    for (int k = 0; k < L + Outs - 1; ++k) rest[k] = rows[k] + i;
    for (int q = 0; q < Outs; ++q) convolve_rows<Lanes, Blocks>(taps, 0, L - 1, rest + q, out[q] + i, n - i);
}

// Pass y of output rows y_begin .. y_end - 1 of an X by Y plane whose rows
// have all been through pass x (in plane), into out, zero-padded: Outs rows
// together where all the rows they read are inside the plane.
template <int Lanes, std::size_t Blocks, int Outs>
void smooth_rows_y_impl(const float* taps, int L, const float* plane, float* out, int X, int Y, int y_begin,
                        int y_end)
{
    const int h = L / 2;
    const std::ptrdiff_t stride = X;
    const float* rows[64 + static_cast<std::size_t>(Outs)];  // L is at most 2 * 31 + 3 here
    float* targets[static_cast<std::size_t>(Outs)];
    int y = y_begin;
    while (y < y_end) {
        if (y - h >= 0 && y + Outs - 1 + h <= Y - 1 && y + Outs <= y_end) {
            for (int k = 0; k < L + Outs - 1; ++k) rows[k] = plane + (y - h + k) * stride;
            for (int q = 0; q < Outs; ++q) targets[q] = out + (y + q) * stride;
            convolve_rows_together<Lanes, Blocks, Outs>(taps, L, rows, targets, X);
            y += Outs;
            continue;
        }
        const int first = upper(0, h - y), last = lower(L - 1, h + Y - 1 - y);
        convolve_strided<Lanes, Blocks>(taps, first, last, plane + static_cast<std::ptrdiff_t>(y + first - h) * X, X,
                                        out + static_cast<std::ptrdiff_t>(y) * X, X);
        ++y;
    }
}

// Passes x and y of one plane (X by Y) from source into out, zero-padded.
// padded holds X + L floats whose first h and last L - h stay zero; plane
// holds X*Y floats for the x-pass result. Both are the calling thread's.
template <int Lanes, std::size_t BlocksX, std::size_t BlocksY, int Outs>
void smooth_plane_xy_impl(const float* taps, int L, const float* source, float* out, int X, int Y, float* padded,
                          float* plane)
{
    smooth_rows_x_impl<Lanes, BlocksX>(taps, L, source, plane, X, 0, Y, padded);
    smooth_rows_y_impl<Lanes, BlocksY, Outs>(taps, L, plane, out, X, Y, 0, Y);
}

// Pass z of n output planes over the samples [begin, end) of each plane:
// out[o][i] = sum over taps j of taps[j] * in[o + j][i], where in[o + j] is
// the x-y smoothed plane z0 + o + j - h, null outside the volume (zero
// padding: read as a tile of zeros, whose products +0 or -0 leave every sum
// as it is). Outs neighbouring outputs are made together, a tile of samples
// at a time, reading the input planes in place: with every row loaded once
// for Outs outputs, that beats copying the tiles out first.
template <int Lanes, std::size_t Blocks, int Outs>
void smooth_planes_z_impl(const float* taps, int L, const float* const* in, float* const* out, int n,
                          std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros)
{
    constexpr std::ptrdiff_t tile = quorvex::SMOOTH_Z_TILE;
    const float* rows[64 + static_cast<std::size_t>(Outs)];  // L is at most 2 * 31 + 3 here; longer kernels go by the reference
    float* targets[static_cast<std::size_t>(Outs)];
    for (int k = 0; k < n + L - 1; ++k)
        if (in[k] == nullptr) {
            for (std::ptrdiff_t i = 0; i < tile; ++i) zeros[i] = 0.0f;
            break;
        }
    for (std::ptrdiff_t start = begin; start < end; start += tile) {
        const int count = static_cast<int>(end - start < tile ? end - start : tile);
        auto window = [&](int o, int outputs) {  // the rows that outputs o .. o + outputs - 1 read
            for (int k = 0; k < outputs + L - 1; ++k) rows[k] = in[o + k] != nullptr ? in[o + k] + start : zeros;
            return rows;
        };
        int o = 0;
        for (; o + Outs <= n; o += Outs) {
            for (int q = 0; q < Outs; ++q) targets[q] = out[o + q] + start;
            convolve_rows_together<Lanes, Blocks, Outs>(taps, L, window(o, Outs), targets, count);
        }
        for (; o < n; ++o) convolve_rows<Lanes, Blocks>(taps, 0, L - 1, window(o, 1), out[o] + start, count);
    }
}

}  // namespace
