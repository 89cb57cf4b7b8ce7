#pragma once
// The in-level test of the extremum scan over one row, one build per
// instruction set: for x = 1 .. X - 2 of row y in slice z of a DoG level,
// the voxels strictly greater (maxima) or strictly less (minima) than all 26
// neighbours. Lanes test neighbouring voxels with the same comparisons as the
// reference scan; the order of the comparisons does not change which voxels
// pass, since a voxel passes only when every one of them holds.

#include <cstddef>

namespace quorvex {

struct RowCandidates {
    int* maxima;  // room for X entries each
    int* minima;
    int maxima_count;
    int minima_count;
};

// rows[0], rows[1], rows[2] point at voxel 0 of row y in slices z - 1, z and
// z + 1; the rows y - 1 and y + 1 of each lie row_stride floats before and
// after. Candidates are listed in ascending x.
void scan_row_baseline(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out);
void scan_row_avx2(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out);
void scan_row_avx512(const float* const* rows, int x_size, std::ptrdiff_t row_stride, RowCandidates& out);

}  // namespace quorvex
