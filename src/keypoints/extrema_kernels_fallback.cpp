// Builds without x86 kernels run the portable row scan wherever a wider one
// would be asked for; isa_supported never reports those there.
#include "keypoints/extrema_kernels.h"

namespace quorvex {

void scan_row_avx2(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out)
{
    scan_row_baseline(rows, x_size, row_stride, out);
}

void scan_row_avx512(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out)
{
    scan_row_baseline(rows, x_size, row_stride, out);
}

}  // namespace quorvex
