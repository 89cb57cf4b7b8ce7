#pragma once
// The in-level test of the extremum scan over one row, one build per
// instruction set: for x = 1 .. X - 2 of the row, the voxels strictly greater
// (maxima) or strictly less (minima) than every neighbour at the given
// offsets. Lanes test neighbouring voxels, each with the same comparisons as
// the reference, so the same voxels pass.

#include <cstddef>

namespace quorvex {

struct RowCandidates {
    int* maxima;  // room for X entries each
    int* minima;
    int maxima_count;
    int minima_count;
};

// row points at voxel 0 of the row in the centre level; offsets are the 26
// (or 8) neighbour index differences. Candidates are listed in ascending x.
void scan_row_scalar(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                     RowCandidates& out);
void scan_row_avx2(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                   RowCandidates& out);
void scan_row_avx512(const float* row, int x_size, const std::ptrdiff_t* offsets, int offset_count,
                     RowCandidates& out);

}  // namespace quorvex
