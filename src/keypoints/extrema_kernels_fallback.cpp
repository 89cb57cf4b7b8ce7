// Builds without x86 kernels run the portable row scan wherever a wider one
// would be asked for; isa_supported never reports those there.
#include "keypoints/extrema_kernels.h"

namespace quorvex {

void scan_row_avx2(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                   RowCandidates& out)
{
    scan_row_scalar(row, x_size, offsets, offset_count, out);
}

void scan_row_avx512(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                     RowCandidates& out)
{
    scan_row_scalar(row, x_size, offsets, offset_count, out);
}

}  // namespace quorvex
