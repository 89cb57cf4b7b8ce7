#pragma once
// The in-level row scan, written once for a vector of Lanes floats and built
// in one translation unit per instruction set; internal linkage only, and no
// standard-library templates, so no wider build leaks into another unit.

#include <cstddef>
#include <cstring>

#include "keypoints/extrema_kernels.h"

namespace {

template <int Lanes>
struct Vec {
    typedef float type __attribute__((vector_size(Lanes * sizeof(float))));
    typedef float unaligned __attribute__((vector_size(Lanes * sizeof(float)), aligned(4), may_alias));
    typedef int mask __attribute__((vector_size(Lanes * sizeof(int))));
};

template <int Lanes>
inline typename Vec<Lanes>::type load(const float* p)
{
    return *reinterpret_cast<const typename Vec<Lanes>::unaligned*>(p);
}

template <int Lanes>
inline bool any(typename Vec<Lanes>::mask m)
{
    int bits[static_cast<std::size_t>(Lanes)];
    std::memcpy(bits, &m, sizeof bits);
    int all = 0;
    for (int i = 0; i < Lanes; ++i) all |= bits[i];
    return all != 0;
}

// The reference test of one voxel: stops at the first neighbour that fails.
inline void scan_voxel(const float* row, int x, const std::ptrdiff_t* offsets, int offset_count,
                       quorvex::RowCandidates& out)
{
    const float v = row[x];
    bool maximum = true, minimum = true;
    for (int k = 0; k < offset_count && (maximum || minimum); ++k) {
        const float n = row[x + offsets[k]];
        maximum = maximum && n < v;
        minimum = minimum && n > v;
    }
    if (maximum) out.maxima[out.maxima_count++] = x;
    if (minimum) out.minima[out.minima_count++] = x;
}

template <int Lanes>
void scan_row_impl(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                   quorvex::RowCandidates& out)
{
    typedef typename Vec<Lanes>::type V;
    typedef typename Vec<Lanes>::mask M;
    int x = 1;
    for (; x + Lanes <= x_size - 1; x += Lanes) {
        const V v = load<Lanes>(row + x);
        M greater = v == v;  // all lanes set, except NaN, which is never an extremum
        M less = greater;
        for (int k = 0; k < offset_count; ++k) {
            const V n = load<Lanes>(row + x + offsets[k]);
            greater &= n < v;
            less &= n > v;
            // Most blocks are settled after a few neighbours.
            if ((k & 7) == 7 && !any<Lanes>(greater | less)) break;
        }
        if (!any<Lanes>(greater | less)) continue;
        int g[static_cast<std::size_t>(Lanes)], l[static_cast<std::size_t>(Lanes)];
        std::memcpy(g, &greater, sizeof g);
        std::memcpy(l, &less, sizeof l);
        for (int i = 0; i < Lanes; ++i) {
            if (g[i] != 0) out.maxima[out.maxima_count++] = x + i;
            if (l[i] != 0) out.minima[out.minima_count++] = x + i;
        }
    }
    for (; x <= x_size - 2; ++x) scan_voxel(row, x, offsets, offset_count, out);
}

}  // namespace
