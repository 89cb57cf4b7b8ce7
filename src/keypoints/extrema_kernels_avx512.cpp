// The in-level row scan built for the avx512 instruction set (16 float lanes).
#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void scan_row_avx512(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                    RowCandidates& out)
{
    scan_row_impl<16>(row, x_size, offsets, offset_count, out);
}

}  // namespace quorvex
