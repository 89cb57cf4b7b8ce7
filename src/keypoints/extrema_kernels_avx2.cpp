// The in-level row scan built for the avx2 instruction set (8 float lanes).
#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void scan_row_avx2(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out)
{
    scan_row_impl<8>(rows, x_size, row_stride, out);
}

}  // namespace quorvex
