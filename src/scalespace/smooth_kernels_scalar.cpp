// Smoothing passes built for the scalar instruction set (4 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_volume_scalar(const SmoothJob& job)
{
    smooth_volume_impl<4, 4>(job);
}

}  // namespace quorvex
