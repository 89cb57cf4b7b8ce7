// The in-level row scan built for the avx512 instruction set (16 float lanes):
// comparisons straight into mask registers, each neighbour's test masked by
// the lanes still alive, so no lane's result has to be turned into a vector
// and back. The same candidates, in the same order, as the generic form.
#include <immintrin.h>

#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void scan_row_avx512(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out)
{
    std::ptrdiff_t offsets[26];
    const float* neighbour[26];
    for (int k = 0; k < 26; ++k) {
        offsets[k] = NEIGHBOURS[k].dy * row_stride + NEIGHBOURS[k].dx;
        neighbour[k] = rows[NEIGHBOURS[k].slice] + offsets[k];
    }
    // Blocks of 16 voxels from x = 1; the last block ends at the row's last
    // inner voxel, its lanes already tested left out.
    const int end = x_size - 1;  // one past the last inner voxel
    if (end - 1 < 16) {
        for (int x = 1; x < end; ++x) scan_voxel(rows, offsets, x, out);
        return;
    }
    for (int x = 1; x < end; x += 16) {
        int start = x;
        __mmask16 lanes = 0xFFFF;
        if (x + 16 > end) {
            start = end - 16;
            lanes = static_cast<__mmask16>(0xFFFFu << (x - start));
        }
        const __m512 v = _mm512_loadu_ps(rows[1] + start);
        // Every lane but NaN, which is never an extremum; the comparisons
        // are ordered, so a NaN neighbour settles nothing either way.
        __mmask16 greater = _mm512_mask_cmp_ps_mask(lanes, v, v, _CMP_EQ_OQ);
        __mmask16 less = greater;
        // The in-slice neighbours settle most blocks.
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m512 n = _mm512_loadu_ps(neighbour[k] + start);
            greater = _mm512_mask_cmp_ps_mask(greater, n, v, _CMP_LT_OQ);
            less = _mm512_mask_cmp_ps_mask(less, n, v, _CMP_GT_OQ);
        }
        if ((greater | less) == 0) continue;
#pragma GCC unroll 18
        for (int k = 8; k < 26; ++k) {
            const __m512 n = _mm512_loadu_ps(neighbour[k] + start);
            greater = _mm512_mask_cmp_ps_mask(greater, n, v, _CMP_LT_OQ);
            less = _mm512_mask_cmp_ps_mask(less, n, v, _CMP_GT_OQ);
        }
        const unsigned max_bits = greater, min_bits = less;
        if ((max_bits | min_bits) == 0) continue;
        for (int i = 0; i < 16; ++i) {
            if ((max_bits >> i) & 1u) out.maxima[out.maxima_count++] = start + i;
            if ((min_bits >> i) & 1u) out.minima[out.minima_count++] = start + i;
        }
    }
}

}  // namespace quorvex
