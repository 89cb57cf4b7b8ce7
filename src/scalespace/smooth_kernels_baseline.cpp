// Smoothing passes built for the baseline instruction set (SSE2 on x86-64, 4 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_volume_baseline(const SmoothJob& job)
{
    smooth_volume_impl<4, 4>(job);
}

}  // namespace quorvex
