// The in-level row scan built for the scalar instruction set (4 float lanes).
#include "keypoints/extrema_kernels_impl.h"

namespace quorvex {

void scan_row_scalar(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                    RowCandidates& out)
{
    scan_row_impl<4>(row, x_size, offsets, offset_count, out);
}

}  // namespace quorvex
