// The in-level scan's kernels built for the baseline instruction set (SSE2 on x86-64, 4 float lanes).
#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void row_bounds_baseline(const float* const* rows, int x_size, const BoundsRow& out)
{
    row_bounds_impl<4>(rows, x_size, out);
}

void scan_row_baseline(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                       RowCandidates& out)
{
    scan_row_impl<4>(rows, x_size, row_stride, bounds, out);
}

}  // namespace quorvex
