// Smoothing passes built for the baseline instruction set (SSE2 on x86-64, 4 float lanes).
#include "scalespace/smooth_kernels_impl.h"

namespace quorvex {

void smooth_plane_xy_baseline(const float* taps, int length, const float* source, float* out, int x, int y,
                              float* padded, float* plane)
{
    // 4 lanes: pass x sums 4 vectors (16 outputs) at a time, and pass y sums 4 vectors for 2
    // neighbouring rows. Block shape never changes results, because each output adds its taps in
    // tap order from +0.
    smooth_plane_xy_impl<4, 4, 4, 2>(taps, length, source, out, x, y, padded, plane);
}

void smooth_rows_x_baseline(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                        int y_end, float* padded)
{
    // Uses the same 4-lane, 4-vector blocks as the x pass of smooth_plane_xy_baseline.
    smooth_rows_x_impl<4, 4>(taps, length, source, plane, x, y_begin, y_end, padded);
}

void smooth_rows_y_baseline(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                        int y_end)
{
    // Groups 2 output rows where their whole window lies inside the plane; edge rows go one at a
    // time.
    smooth_rows_y_impl<4, 4, 2>(taps, length, plane, out, x, y, y_begin, y_end);
}

void smooth_planes_z_baseline(const float* taps, int length, const float* const* in, float* const* out, int n,
                              std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros)
{
    // Pass z makes 2 output planes per group, each block 4 vectors (16 floats) of a tile.
    smooth_planes_z_impl<4, 4, 2>(taps, length, in, out, n, begin, end, zeros);
}

}  // namespace quorvex
