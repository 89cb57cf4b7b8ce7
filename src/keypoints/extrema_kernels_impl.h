#pragma once
// The in-level scan's kernels, written once for a vector of Lanes floats and built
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
inline typename Vec<Lanes>::type larger(typename Vec<Lanes>::type a, typename Vec<Lanes>::type b)
{
    return a > b ? a : b;
}

template <int Lanes>
inline typename Vec<Lanes>::type smaller(typename Vec<Lanes>::type a, typename Vec<Lanes>::type b)
{
    return a < b ? a : b;
}

inline float larger(float a, float b) { return a > b ? a : b; }
inline float smaller(float a, float b) { return a < b ? a : b; }

// The bounds of x = 1 .. X - 2 of one row (see extrema_kernels.h): Lanes at a
// time, the last block ending at X - 2 (its overlap made twice, the same).
template <int Lanes>
void row_bounds_impl(const float* const* rows, int x_size, const quorvex::BoundsRow& out)
{
    typedef typename Vec<Lanes>::type V;
    const int end = x_size - 1;  // one past the last inner voxel
    auto block = [&](int x) {
        V hi[3], lo[3];
        for (int d = 0; d < 3; ++d) {
            const V a = load<Lanes>(rows[d] + x - 1), b = load<Lanes>(rows[d] + x), c = load<Lanes>(rows[d] + x + 1);
            hi[d] = larger<Lanes>(larger<Lanes>(a, b), c);
            lo[d] = smaller<Lanes>(smaller<Lanes>(a, b), c);
        }
        const V side_hi = larger<Lanes>(hi[0], hi[2]), side_lo = smaller<Lanes>(lo[0], lo[2]);
        std::memcpy(out.side_hi + x, &side_hi, sizeof side_hi);
        std::memcpy(out.side_lo + x, &side_lo, sizeof side_lo);
        const V all_hi = larger<Lanes>(side_hi, hi[1]), all_lo = smaller<Lanes>(side_lo, lo[1]);
        std::memcpy(out.all_hi + x, &all_hi, sizeof all_hi);
        std::memcpy(out.all_lo + x, &all_lo, sizeof all_lo);
    };
    if (end - 1 < Lanes) {
        for (int x = 1; x < end; ++x) {
            float hi[3], lo[3];
            for (int d = 0; d < 3; ++d) {
                hi[d] = larger(larger(rows[d][x - 1], rows[d][x]), rows[d][x + 1]);
                lo[d] = smaller(smaller(rows[d][x - 1], rows[d][x]), rows[d][x + 1]);
            }
            out.side_hi[x] = larger(hi[0], hi[2]);
            out.side_lo[x] = smaller(lo[0], lo[2]);
            out.all_hi[x] = larger(out.side_hi[x], hi[1]);
            out.all_lo[x] = smaller(out.side_lo[x], lo[1]);
        }
        return;
    }
    for (int x = 1; x + Lanes <= end; x += Lanes) block(x);
    if ((end - 1) % Lanes != 0) block(end - Lanes);
}

// The candidates of one row: the voxels that beat their neighbours' bounds,
// each then tested by the 26 comparisons of the plain scan.
template <int Lanes>
void scan_row_impl(const float* const* rows, int x_size, std::ptrdiff_t stride, const quorvex::RowBounds& b,
                   quorvex::RowCandidates& out)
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
    const float* centre = rows[1];
    for (int x = 1; x < end; x += Lanes) {
        int start = x;
        unsigned lanes = (1u << Lanes) - 1u;
        if (x + Lanes > end) {
            start = end - Lanes;
            lanes &= lanes << (x - start);
        }
        const V v = load<Lanes>(centre + start);
        const V left = load<Lanes>(centre + start - 1), right = load<Lanes>(centre + start + 1);
        const V hi = larger<Lanes>(larger<Lanes>(larger<Lanes>(load<Lanes>(b.above_hi + start), load<Lanes>(b.below_hi + start)),
                                                 larger<Lanes>(load<Lanes>(b.side_hi + start), left)),
                                   right);
        const V lo = smaller<Lanes>(smaller<Lanes>(smaller<Lanes>(load<Lanes>(b.above_lo + start), load<Lanes>(b.below_lo + start)),
                                                   smaller<Lanes>(load<Lanes>(b.side_lo + start), left)),
                                    right);
        const M passes = (v > hi) | (v < lo);
        unsigned bits = lane_bits<Lanes>(passes) & lanes;
        while (bits != 0) {
            const int i = __builtin_ctz(bits);
            bits &= bits - 1u;
            scan_voxel(rows, offsets, start + i, out);
        }
    }
}

}  // namespace
