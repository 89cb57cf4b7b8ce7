#pragma once
// Candidate keypoints: strict extrema of a DoG level among their neighbours
// in the level and in the two adjacent levels.

#include <cstdint>
#include <vector>

#include "base/isa.h"
#include "keypoints/extrema_kernels.h"
#include "volume/volume.h"

namespace quorvex {

struct Peak {
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;
    float value;
};
static_assert(sizeof(Peak) == 16);

// Peaks of one scan, in raster order. `items` is owned by the caller; with
// none the list only counts. A scan writes items[count] while the array has
// room and grows it beyond that, so no peak is lost.
struct PeakList {
    std::vector<Peak>* items;
    std::int32_t count;
};

// What an acceptance test sees of a voxel that passed the in-level test.
struct PeakCandidate {
    const Volume* below;
    const Volume* above;
    std::int32_t x;
    std::int32_t y;
    std::int32_t z;
    float value;
    std::int32_t index;               // z*Y*X + y*X + x in the centre level
    const std::ptrdiff_t* offsets;    // neighbour index differences
    std::int32_t offset_count;        // 26, or 8 for a single-slice level
};

using PeakTest = int (*)(const PeakCandidate&);

// Lists the strict minima and then the strict maxima of centre against its
// own neighbours and both adjacent levels. Returns 1, or 0 when the three
// levels differ in size or features (the lists are then untouched).
[[nodiscard]] int find_dog_extrema(const Volume& below, const Volume& centre, const Volume& above,
                                   PeakList& minima, PeakList& maxima);

// The kernels of the in-level test for one instruction set, and the ones
// this processor runs for isa.
struct RowScanKernels {
    RowBoundsFill bounds;
    RowScan scan;
};
[[nodiscard]] RowScanKernels row_scan_for(Isa isa);

// The Gaussian planes the scan of one centre plane z of a DoG triple reads:
// g[l][d] is level l (0 .. 3) at plane z - 1 + d. The DoG levels are
// g[0] - g[1] (below), g[1] - g[2] (centre) and g[2] - g[3] (above).
struct TriplePlanes {
    const float* g[4][3];
};

// The peaks find_dog_extrema lists for rows y_begin .. y_end - 1 of centre
// plane z (1 <= z, z + 1 < the level's slices) of an X by Y level, with the
// DoG levels taken as differences of the Gaussian planes: minima and maxima
// each in ascending y, then x, appended to the two vectors (rows 0 and
// Y - 1 have no peaks). centre[d] is the centre DoG plane z - 1 + d (g[1] -
// g[2], made by the caller); xs is scratch of 2X ints, bounds of 12X floats.
void scan_triple_rows(const TriplePlanes& planes, const float* const* centre, int X, int Y, int z,
                      const RowScanKernels& kernels, int y_begin, int y_end, std::vector<Peak>& minima,
                      std::vector<Peak>& maxima, int* xs, float* bounds);

// Scans the interior of centre in raster order for voxels strictly greater
// (scan_minima: strictly less) than their in-level neighbours and accepted by
// test (every such voxel when test is absent). Always returns 1.
int scan_maxima(PeakList& list, const Volume& centre, PeakTest test, PeakCandidate& candidate);
int scan_minima(PeakList& list, const Volume& centre, PeakTest test, PeakCandidate& candidate);

// 1 when value is strictly greater (less) than the same voxel and each of its
// neighbours in both adjacent levels, else 0.
[[nodiscard]] int is_max_across_levels(const PeakCandidate& candidate);
[[nodiscard]] int is_min_across_levels(const PeakCandidate& candidate);

}  // namespace quorvex
