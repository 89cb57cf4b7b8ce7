#pragma once
// The in-level test of the extremum scan, one build per instruction set: for
// x = 1 .. X - 2 of row y in slice z of a DoG level, the voxels strictly
// greater (maxima) or strictly less (minima) than all 26 neighbours.
//
// It goes in two steps. First, for every row r, the bounds of its
// neighbourhoods: the largest and the smallest sample over x - 1 .. x + 1 of
// row r in slices z - 1 and z + 1 (side), and in all three slices (all).
// Then a voxel of row y can be an extremum only when it beats the bounds of
// its 26 neighbours, made of all(y - 1), all(y + 1), side(y) and its two
// neighbours in the row: a few vector operations a voxel instead of 26
// comparisons. Only the voxels that pass go through the 26 ordered
// comparisons of the plain scan, which alone decide, so NaN and ties are
// settled exactly as there (a true extremum's neighbours are all below or
// all above it, never NaN, and so are its bounds).

#include <cstddef>

namespace quorvex {

struct RowCandidates {
    int* maxima;  // room for X entries each
    int* minima;
    int maxima_count;
    int minima_count;
};

// The bounds of one row, each X floats (entries 1 .. X - 2 are set).
struct BoundsRow {
    float* side_hi;
    float* side_lo;
    float* all_hi;
    float* all_lo;
};

// The bounds a row's voxels are tested against: all(y - 1), all(y + 1) and
// side(y).
struct RowBounds {
    const float* above_hi;
    const float* above_lo;
    const float* below_hi;
    const float* below_lo;
    const float* side_hi;
    const float* side_lo;
};

// rows[0], rows[1], rows[2] point at voxel 0 of row r in slices z - 1, z and
// z + 1.
using RowBoundsFill = void (*)(const float* const* rows, int x_size, const BoundsRow& out);
void row_bounds_baseline(const float* const* rows, int x_size, const BoundsRow& out);
void row_bounds_avx2(const float* const* rows, int x_size, const BoundsRow& out);
void row_bounds_avx512(const float* const* rows, int x_size, const BoundsRow& out);

// rows[0], rows[1], rows[2] point at voxel 0 of row y in slices z - 1, z and
// z + 1; the rows y - 1 and y + 1 of each lie row_stride floats before and
// after. Candidates are listed in ascending x.
using RowScan = void (*)(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                         RowCandidates& out);
void scan_row_baseline(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                       RowCandidates& out);
void scan_row_avx2(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                   RowCandidates& out);
void scan_row_avx512(const float* const* rows, int x_size, std::ptrdiff_t row_stride, const RowBounds& bounds,
                     RowCandidates& out);

}  // namespace quorvex
