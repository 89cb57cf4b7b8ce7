// Smoothing passes built for the avx2 instruction set (8 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_volume_avx2(const SmoothJob& job)
{
    smooth_volume_impl<8, 6>(job);
}

void smooth_plane_xy_avx2(const float* taps, int length, const float* source, float* out, int x, int y,
                          float* padded, float* plane)
{
    smooth_plane_xy_impl<8, 6>(taps, length, source, out, x, y, padded, plane);
}

void smooth_planes_z_avx2(const float* taps, int length, const float* const* in, float* const* out, int n,
                          std::ptrdiff_t begin, std::ptrdiff_t end, float* block)
{
    smooth_planes_z_impl<8, 6>(taps, length, in, out, n, begin, end, block);
}

}  // namespace quorvex
