// Smoothing passes built for the avx2 instruction set (8 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_plane_xy_avx2(const float* taps, int length, const float* source, float* out, int x, int y,
                          float* padded, float* plane)
{
    // 8 lanes: pass x sums 6 vectors (48 outputs) at a time, and pass y sums 2 vectors for 4
    // neighbouring rows together.
    smooth_plane_xy_impl<8, 6, 2, 4>(taps, length, source, out, x, y, padded, plane);
}

void smooth_rows_x_avx2(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                        int y_end, float* padded)
{
    // Uses the same 8-lane, 6-vector blocks as the x pass of smooth_plane_xy_avx2.
    smooth_rows_x_impl<8, 6>(taps, length, source, plane, x, y_begin, y_end, padded);
}

void smooth_rows_y_avx2(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                        int y_end)
{
    // Uses the y-pass shape of smooth_plane_xy_avx2: 2 vectors wide, 4 rows per group.
    smooth_rows_y_impl<8, 2, 4>(taps, length, plane, out, x, y, y_begin, y_end);
}

void smooth_planes_z_avx2(const float* taps, int length, const float* const* in, float* const* out, int n,
                          std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros)
{
    // Pass z makes 4 output planes per group, in blocks of 2 vectors (16 floats) within each tile.
    smooth_planes_z_impl<8, 2, 4>(taps, length, in, out, n, begin, end, zeros);
}

}  // namespace quorvex
