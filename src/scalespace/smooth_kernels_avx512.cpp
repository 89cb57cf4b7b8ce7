// Smoothing passes built for the avx512 instruction set (16 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_volume_avx512(const SmoothJob& job)
{
    smooth_volume_impl<16, 8>(job);
}

}  // namespace quorvex
