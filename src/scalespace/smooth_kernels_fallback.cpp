// Builds without x86 kernels run the portable build wherever a wider one
// would be asked for; isa_supported never reports those there.
#include "scalespace/smooth_kernels.h"

namespace quorvex {

void smooth_plane_xy_avx2(const float* taps, int length, const float* source, float* out, int x, int y,
                          float* padded, float* plane)
{
    // Results stay bit-equal to a wider build, since every build sums each output's taps in tap
    // order from +0.
    smooth_plane_xy_baseline(taps, length, source, out, x, y, padded, plane);
}

void smooth_plane_xy_avx512(const float* taps, int length, const float* source, float* out, int x, int y,
                            float* padded, float* plane)
{
    // Keeps the same scratch contract: padded holds X + length floats and plane holds X*Y floats.
    smooth_plane_xy_baseline(taps, length, source, out, x, y, padded, plane);
}

void smooth_rows_x_avx2(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                        int y_end, float* padded)
{
    // This is the band form of pass x; every band must finish before any band of pass y reads the
    // plane.
    smooth_rows_x_baseline(taps, length, source, plane, x, y_begin, y_end, padded);
}

void smooth_rows_y_avx2(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                        int y_end)
{
    // A band reads rows up to length / 2 beyond its own, which is why it waits for all of pass x.
    smooth_rows_y_baseline(taps, length, plane, out, x, y, y_begin, y_end);
}

void smooth_rows_x_avx512(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                        int y_end, float* padded)
{
    // The avx512 bands forward to the same 4-lane code as the avx2 ones.
    smooth_rows_x_baseline(taps, length, source, plane, x, y_begin, y_end, padded);
}

void smooth_rows_y_avx512(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                        int y_end)
{
    // Rows near the top or bottom of the plane drop their out-of-range taps instead of reading
    // zeros.
    smooth_rows_y_baseline(taps, length, plane, out, x, y, y_begin, y_end);
}

void smooth_planes_z_avx2(const float* taps, int length, const float* const* in, float* const* out, int n,
                          std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros)
{
    // in holds n + length - 1 plane pointers; null ones are read as the zeros tile.
    smooth_planes_z_baseline(taps, length, in, out, n, begin, end, zeros);
}

void smooth_planes_z_avx512(const float* taps, int length, const float* const* in, float* const* out, int n,
                            std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros)
{
    // zeros must hold SMOOTH_Z_TILE floats; it is filled only when some input plane is null.
    smooth_planes_z_baseline(taps, length, in, out, n, begin, end, zeros);
}

}  // namespace quorvex
