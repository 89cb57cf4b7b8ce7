// Smoothing passes built for the avx2 instruction set (8 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_volume_avx2(const SmoothJob& job)
{
    smooth_volume_impl<8, 6>(job);
}

}  // namespace quorvex
