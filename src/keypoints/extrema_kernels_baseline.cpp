// The in-level row scan built for the baseline instruction set (SSE2 on x86-64, 4 float lanes).
#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void scan_row_baseline(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out)
{
    scan_row_impl<4>(rows, x_size, row_stride, out);
}

}  // namespace quorvex
