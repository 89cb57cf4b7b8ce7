#pragma once
// The in-level row scan, written once for a vector of Lanes floats and built
// in one translation unit per instruction set; internal linkage only, and no
// standard-library templates, so no wider build leaks into another unit.

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

// One bit per lane of a comparison result, lane 0 lowest.
template <int Lanes>
inline unsigned lane_bits(typename Vec<Lanes>::mask m)
{
#if defined(__AVX512F__)
    if constexpr (Lanes == 16) return _mm512_test_epi32_mask((__m512i)m, (__m512i)m);
#endif
#if defined(__AVX__)
    if constexpr (Lanes == 8) return static_cast<unsigned>(_mm256_movemask_ps((__m256)m));
#endif
#if defined(__SSE2__)
    if constexpr (Lanes == 4) return static_cast<unsigned>(_mm_movemask_ps((__m128)m));
#endif
    int lanes[static_cast<std::size_t>(Lanes)];
    std::memcpy(lanes, &m, sizeof lanes);
    unsigned bits = 0;
    for (int i = 0; i < Lanes; ++i)
        if (lanes[i] != 0) bits |= 1u << i;
    return bits;
}

// The 26 neighbours as (slice 0..2, row offset -1..1, column offset -1..1),
// the in-slice ones first: they settle most voxels soonest.
struct Neighbour {
    int slice, dy, dx;
};
constexpr Neighbour NEIGHBOURS[26] = {
    {1, 0, -1}, {1, 0, 1}, {1, -1, 0}, {1, 1, 0}, {1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1},
    {0, 0, 0}, {2, 0, 0}, {0, -1, -1}, {0, -1, 0}, {0, -1, 1}, {0, 0, -1}, {0, 0, 1}, {0, 1, -1},
    {0, 1, 0}, {0, 1, 1}, {2, -1, -1}, {2, -1, 0}, {2, -1, 1}, {2, 0, -1}, {2, 0, 1}, {2, 1, -1},
    {2, 1, 0}, {2, 1, 1}};

// One voxel tested in plain scalar code, for the voxels at the end of a row
// that do not fill a whole vector.
inline void scan_voxel(const float* const* rows, const std::ptrdiff_t* offsets, int x, quorvex::RowCandidates& out)
{
    const float v = rows[1][x];
    bool maximum = true, minimum = true;
    for (int k = 0; k < 26 && (maximum || minimum); ++k) {
        const float n = rows[NEIGHBOURS[k].slice][x + offsets[k]];
        maximum = maximum && n < v;
        minimum = minimum && n > v;
    }
    if (maximum) out.maxima[out.maxima_count++] = x;
    if (minimum) out.minima[out.minima_count++] = x;
}

template <int Lanes>
void scan_row_impl(const float* const* rows, int x_size, std::ptrdiff_t stride, quorvex::RowCandidates& out)
{
    typedef typename Vec<Lanes>::type V;
    typedef typename Vec<Lanes>::mask M;
    std::ptrdiff_t offsets[26];
    for (int k = 0; k < 26; ++k) offsets[k] = NEIGHBOURS[k].dy * stride + NEIGHBOURS[k].dx;

    // Blocks of Lanes voxels from x = 1; the last block ends at the row's
    // last inner voxel, its lanes already tested left out.
    const int end = x_size - 1;  // one past the last inner voxel
    if (end - 1 < Lanes) {
        for (int x = 1; x < end; ++x) scan_voxel(rows, offsets, x, out);
        return;
    }
    for (int x = 1; x < end; x += Lanes) {
        int start = x;
        unsigned lanes = (1u << Lanes) - 1u;
        if (x + Lanes > end) {
            start = end - Lanes;
            lanes &= lanes << (x - start);
        }
        const V v = load<Lanes>(rows[1] + start);
        M greater = v == v;  // every lane, except NaN, which is never an extremum
        M less = greater;
        unsigned alive = 0;
        for (int k = 0; k < 26; ++k) {
            const V n = load<Lanes>(rows[NEIGHBOURS[k].slice] + start + offsets[k]);
            greater &= n < v;
            less &= n > v;
            // Most blocks are settled by their first neighbours.
            if (k == 1 || k == 7 || k == 16 || k == 25) {
                alive = lane_bits<Lanes>(greater | less) & lanes;
                if (alive == 0) break;
            }
        }
        if (alive == 0) continue;
        const unsigned max_bits = lane_bits<Lanes>(greater) & lanes;
        const unsigned min_bits = lane_bits<Lanes>(less) & lanes;
        for (int i = 0; i < Lanes; ++i) {
            if ((max_bits >> i) & 1u) out.maxima[out.maxima_count++] = start + i;
            if ((min_bits >> i) & 1u) out.minima[out.minima_count++] = start + i;
        }
    }
}

}  // namespace
