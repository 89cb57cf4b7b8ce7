// The in-level row scan built for the avx512 instruction set (16 float lanes).
#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void scan_row_avx512(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out)
{
    scan_row_impl<16>(rows, x_size, row_stride, out);
}

}  // namespace quorvex
