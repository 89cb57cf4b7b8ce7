// Builds without x86 kernels run the portable kernels wherever a wider one
// would be asked for; isa_supported never reports those there.
#include "keypoints/extrema_kernels.h"

namespace quorvex {

void row_bounds_avx2(const float* const* rows, int x_size, const BoundsRow& out)
{
    row_bounds_baseline(rows, x_size, out);
}

void row_bounds_avx512(const float* const* rows, int x_size, const BoundsRow& out)
{
    row_bounds_baseline(rows, x_size, out);
}

void scan_row_avx2(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                   RowCandidates& out)
{
    scan_row_baseline(rows, x_size, row_stride, bounds, out);
}

void scan_row_avx512(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                     RowCandidates& out)
{
    scan_row_baseline(rows, x_size, row_stride, bounds, out);
}

}  // namespace quorvex
