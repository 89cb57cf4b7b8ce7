/*
 * Finds the strict extrema of a DoG level in two ways. The plain scan walks the interior of one
 * stored level, tests each voxel against the offsets from neighbour_offsets, and hands survivors
 * to an optional PeakTest through a reused PeakCandidate; find_dog_extrema uses it with the
 * across-level tests. The row path, scan_triple_rows, takes DoG values as differences of Gaussian
 * planes. It lets the dispatched row kernels pick in-level candidates from neighbourhood bounds,
 * then settles each one against the adjacent levels with beats_adjacent.
 */
#include "keypoints/extrema.h"

#include <algorithm>

#include "keypoints/extrema_kernels.h"

#include <initializer_list>

namespace quorvex {
namespace {

// Room for the largest neighbourhood; count tells how many entries are valid, 26 or 8.
struct OffsetTable {
    std::ptrdiff_t entries[26];
    int count;
};

// Index differences to the neighbours: 26 for a level with two or more
// slices (dz slowest, dx fastest, the centre left out), else the 8 in-plane.
OffsetTable neighbour_offsets(const Volume& level)
{
    // Value-initialised so count starts at 0 for the increments below.
    OffsetTable table{};
    const std::ptrdiff_t X = level.x;
    const std::ptrdiff_t XY = X * level.y;
    if (level.z >= 2) {
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dz != 0 || dy != 0 || dx != 0) table.entries[table.count++] = dz * XY + dy * X + dx;
    } else {
        // A single-slice level has no neighbours in z, so only the eight in-plane index
        // differences are listed.
        for (std::ptrdiff_t o : {-X - 1, -X, -X + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1}, X - 1, X, X + 1})
            table.entries[table.count++] = o;
    }
    return table;
}

// Without items, only count advances. Entries past count left from an earlier, longer scan stay in
// the vector, so count, not size, tells how many belong to the current scan.
void append_peak(PeakList& list, const Peak& peak)
{
    if (list.items != nullptr) {
        std::vector<Peak>& items = *list.items;
        if (static_cast<std::size_t>(list.count) < items.size())
            items[static_cast<std::size_t>(list.count)] = peak;
        else
            items.push_back(peak);
    }
    ++list.count;
}

template <bool Maxima>
int scan(PeakList& list, const Volume& centre, PeakTest test, PeakCandidate& candidate)
{
    const OffsetTable table = neighbour_offsets(centre);
    // Reset so the list holds this scan alone; a scan that finds nothing leaves count at 0.
    list.count = 0;
    const int X = centre.x, Y = centre.y, Z = centre.z;
    const bool three_d = Z >= 2;
    // With slices, z runs 1 .. Z - 2 so every voxel has a slice on each side; for example Z = 2
    // gives z_first 1 and z_last 0, so nothing is scanned. A single slice scans only z = 0.
    const int z_first = three_d ? 1 : 0;
    const int z_last = three_d ? Z - 2 : 0;
    const float* data = centre.data;
    const std::ptrdiff_t F = centre.features;
    for (int z = z_first; z <= z_last; ++z) {
        for (int y = 1; y <= Y - 2; ++y) {
            for (int x = 1; x <= X - 2; ++x) {
                const std::ptrdiff_t index = (static_cast<std::ptrdiff_t>(z) * Y + y) * X + x;
                // Samples are spaced features floats apart, so only the first feature of each
                // voxel is read.
                const float v = data[index * F];
                bool extreme = true;
                for (int k = 0; k < table.count; ++k) {
                    const float n = data[(index + table.entries[k]) * F];
                    // Ordered comparisons: a tie or a NaN neighbour rejects the voxel, and a NaN v
                    // is rejected by its first neighbour.
                    if (Maxima ? !(n < v) : !(n > v)) {
                        extreme = false;
                        break;
                    }
                }
                if (!extreme) continue;
                // The candidate's offsets point into this frame's table, so a test may use them
                // only during the call.
                if (test != nullptr) {
                    candidate.x = x;
                    candidate.y = y;
                    candidate.z = z;
                    candidate.value = v;
                    candidate.index = static_cast<std::int32_t>(index);
                    candidate.offsets = table.entries;
                    candidate.offset_count = table.count;
                    if (test(candidate) == 0) continue;
                }
                append_peak(list, Peak{x, y, z, v});
            }
        }
    }
    return 1;
}

// Indexes below and above with the centre's voxel index, so the levels must share its sizes, as
// find_dog_extrema checks; each level's own feature stride is used.
template <bool Maxima>
int across_levels(const PeakCandidate& c)
{
    const std::ptrdiff_t i = c.index;
    const float v = c.value;
    auto beats = [v](float sample) { return Maxima ? v > sample : v < sample; };
    const float* below = c.below->data;
    const float* above = c.above->data;
    const std::ptrdiff_t fb = c.below->features;
    const std::ptrdiff_t fa = c.above->features;
    if (!beats(below[i * fb]) || !beats(above[i * fa])) return 0;
    for (int k = 0; k < c.offset_count; ++k)
        if (!beats(below[(i + c.offsets[k]) * fb])) return 0;
    for (int k = 0; k < c.offset_count; ++k)
        if (!beats(above[(i + c.offsets[k]) * fa])) return 0;
    return 1;
}

}  // namespace

int scan_maxima(PeakList& list, const Volume& centre, PeakTest test, PeakCandidate& candidate)
{
    return scan<true>(list, centre, test, candidate);
}

int scan_minima(PeakList& list, const Volume& centre, PeakTest test, PeakCandidate& candidate)
{
    return scan<false>(list, centre, test, candidate);
}

int is_max_across_levels(const PeakCandidate& candidate)
{
    return across_levels<true>(candidate);
}

int is_min_across_levels(const PeakCandidate& candidate)
{
    return across_levels<false>(candidate);
}

int find_dog_extrema(const Volume& below, const Volume& centre, const Volume& above, PeakList& minima,
                     PeakList& maxima)
{
    // A mismatch returns before either list is touched.
    for (const Volume* level : {&below, &above})
        if (level->x != centre.x || level->y != centre.y || level->z != centre.z ||
            level->features != centre.features)
            return 0;
    PeakCandidate candidate{};
    candidate.below = &below;
    candidate.above = &above;
    // Both scans share one candidate; only the test's inputs change between them.
    scan_minima(minima, centre, is_min_across_levels, candidate);
    scan_maxima(maxima, centre, is_max_across_levels, candidate);
    return 1;
}

namespace {

// The adjacent-level test on DoG values taken as differences of Gaussian
// planes: below is g[0] - g[1], above g[2] - g[3], each at the three planes
// around the centre; i is the voxel's index in its plane.
template <bool Maxima>
bool beats_adjacent(const TriplePlanes& planes, std::ptrdiff_t i, float v, std::ptrdiff_t X)
{
    auto beats = [v](float sample) { return Maxima ? v > sample : v < sample; };
    // The DoG sample of adjacent level pair (lower, lower + 1) at plane z - 1 + d, index j in the
    // plane.
    auto dog = [&planes](int lower, int d, std::ptrdiff_t j) {
        return planes.g[lower][d][j] - planes.g[lower + 1][d][j];
    };
    // The same voxel in both adjacent levels is tried first, then its 26 neighbours in each.
    if (!beats(dog(0, 1, i)) || !beats(dog(2, 1, i))) return false;
    for (int lower : {0, 2})
        for (int dz = -1; dz <= 1; ++dz)
            for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
                for (std::ptrdiff_t dx = -1; dx <= 1; ++dx)
                    if ((dz != 0 || dy != 0 || dx != 0) && !beats(dog(lower, dz + 1, i + dy * X + dx))) return false;
    return true;
}

}  // namespace

RowScanKernels row_scan_for(Isa isa)
{
    // An instruction set this processor lacks falls back to the baseline kernels.
    switch (isa_supported(isa) ? isa : Isa::baseline) {
    case Isa::avx512: return {row_bounds_avx512, scan_row_avx512};
    case Isa::avx2: return {row_bounds_avx2, scan_row_avx2};
    case Isa::baseline: break;
    }
    return {row_bounds_baseline, scan_row_baseline};
}

void scan_triple_rows(const TriplePlanes& planes, const float* const* centre, int X, int Y, int z,
                      const RowScanKernels& kernels, int y_begin, int y_end, std::vector<Peak>& minima,
                      std::vector<Peak>& maxima, int* xs, float* bounds)
{
    // Rows 0 and Y - 1 are left out; for example Y = 5 with y_begin 0 and y_end 5 scans rows 1 ..
    // 3.
    const int first = std::max(1, y_begin), end = std::min(Y - 1, y_end);
    if (first >= end) return;
    // The bounds of rows first - 1 .. end, three rows' in turn.
    const std::size_t width = static_cast<std::size_t>(X);
    // A ring of three slots of 4X floats each (12X in all): row r uses slot r % 3, so filling row
    // y + 1 overwrites row y - 2, which no row still needs.
    auto bounds_of = [bounds, width](int r) {
        float* b = bounds + static_cast<std::size_t>(r % 3) * 4 * width;
        return BoundsRow{b, b + width, b + 2 * width, b + 3 * width};
    };
    auto rows_of = [centre, X](int r, const float** rows) {
        const std::ptrdiff_t in_plane = static_cast<std::ptrdiff_t>(r) * X;
        for (int d = 0; d < 3; ++d) rows[d] = centre[d] + in_plane;
    };
    const float* rows[3];
    // Rows first - 1 and first are filled ahead, so each step fills only the row below.
    for (int r = first - 1; r <= first; ++r) {
        rows_of(r, rows);
        kernels.bounds(rows, X, bounds_of(r));
    }
    for (int y = first; y < end; ++y) {
        rows_of(y + 1, rows);
        kernels.bounds(rows, X, bounds_of(y + 1));
        const BoundsRow above = bounds_of(y - 1), here = bounds_of(y), below = bounds_of(y + 1);
        const RowBounds around{above.all_hi, above.all_lo, below.all_hi, below.all_lo, here.side_hi, here.side_lo};
        rows_of(y, rows);
        const std::ptrdiff_t in_plane = static_cast<std::ptrdiff_t>(y) * X;
        // The first X ints of xs take maxima, the next X minima.
        RowCandidates found{xs, xs + X, 0, 0};
        kernels.scan(rows, X, X, around, found);
        for (int i = 0; i < found.minima_count; ++i) {
            // The kernel has settled only the in-level test; the adjacent levels decide here.
            const float v = rows[1][found.minima[i]];
            if (beats_adjacent<false>(planes, in_plane + found.minima[i], v, X))
                minima.push_back(Peak{found.minima[i], y, z, v});
        }
        for (int i = 0; i < found.maxima_count; ++i) {
            const float v = rows[1][found.maxima[i]];
            if (beats_adjacent<true>(planes, in_plane + found.maxima[i], v, X))
                maxima.push_back(Peak{found.maxima[i], y, z, v});
        }
    }
}

}  // namespace quorvex
