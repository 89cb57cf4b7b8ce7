#pragma once
// The accelerated smoothing passes, one build per instruction set. They give
// the same bits as the line-by-line reference: each output still sums its
// taps in tap order, every product and sum rounded to single precision; the
// lanes of a vector are independent outputs.

#include <cstddef>
#include <cstdint>

namespace quorvex {

// Passes x and y of one plane (X by Y) from source into out, zero-padded;
// padded (X + L floats, the first L / 2 and the last L - L / 2 zero) and
// plane (X*Y floats) are the calling thread's scratch.
using SmoothPlaneXy = void (*)(const float* taps, int length, const float* source, float* out, int x, int y,
                               float* padded, float* plane);
void smooth_plane_xy_baseline(const float* taps, int length, const float* source, float* out, int x, int y,
                              float* padded, float* plane);
void smooth_plane_xy_avx2(const float* taps, int length, const float* source, float* out, int x, int y,
                          float* padded, float* plane);
void smooth_plane_xy_avx512(const float* taps, int length, const float* source, float* out, int x, int y,
                            float* padded, float* plane);

// The x-y passes of a plane by bands of rows, so that several threads can
// share one plane: pass x of rows y_begin .. y_end - 1 from source into
// plane (padded as above), and, once every row is there, pass y of output
// rows y_begin .. y_end - 1 from plane into out. The same bits as
// SmoothPlaneXy.
using SmoothRowsX = void (*)(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                             int y_end, float* padded);
using SmoothRowsY = void (*)(const float* taps, int length, const float* plane, float* out, int x, int y,
                             int y_begin, int y_end);
void smooth_rows_x_baseline(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                            int y_end, float* padded);
void smooth_rows_x_avx2(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                        int y_end, float* padded);
void smooth_rows_x_avx512(const float* taps, int length, const float* source, float* plane, int x, int y_begin,
                          int y_end, float* padded);
void smooth_rows_y_baseline(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                            int y_end);
void smooth_rows_y_avx2(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                        int y_end);
void smooth_rows_y_avx512(const float* taps, int length, const float* plane, float* out, int x, int y, int y_begin,
                          int y_end);

// Pass z of n output planes over samples [begin, end) of each: out[o][i] is
// the sum over taps j of taps[j] * in[o + j][i] in tap order, where in[o + j]
// is the x-y smoothed plane o + j - length / 2 places from output o, null
// outside the volume (zero padding). At most 64 taps. zeros is the calling
// thread's scratch of SMOOTH_Z_TILE floats.
constexpr std::ptrdiff_t SMOOTH_Z_TILE = 1024;
using SmoothPlanesZ = void (*)(const float* taps, int length, const float* const* in, float* const* out, int n,
                               std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros);
void smooth_planes_z_baseline(const float* taps, int length, const float* const* in, float* const* out, int n,
                              std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros);
void smooth_planes_z_avx2(const float* taps, int length, const float* const* in, float* const* out, int n,
                          std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros);
void smooth_planes_z_avx512(const float* taps, int length, const float* const* in, float* const* out, int n,
                            std::ptrdiff_t begin, std::ptrdiff_t end, float* zeros);

}  // namespace quorvex
