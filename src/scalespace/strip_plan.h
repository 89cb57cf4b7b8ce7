#pragma once
// How the streamed passes split planes too wide for their memory budget into
// strips of columns, and how many planes a streamed octave holds: arithmetic
// on the octaves' extents, the blurs' radii and the descriptions' reach.
//
// A strip is computed over its own columns and a margin on either side: the
// x pass pads the strip's ends with zeros, which spoils the margin's samples
// inward by the radius of each blur, so the margin is as wide as every blur
// of the chain up to the highest level and the farthest description reach
// together; then every sample of the strip's own columns, every peak there
// and every description of it is the whole plane's, bit for bit. Only the
// first two octaves are split; the third octave's G[0] is kept whole from
// the strips' own columns, and the later octaves run from it over whole
// planes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scalespace/octave_loop.h"

namespace quorvex {

// What the plan is made from.
struct StreamShape {
    std::vector<Extent> extents;        // every octave that runs, and the one after the last
    int radius[GAUSSIAN_LEVELS] = {};   // of the blur that makes each level (level 0: from the input)
    int reach[3] = {};                  // planes (and columns) kept around a triple's scan for descriptions
    std::int64_t slab = 1;              // planes of the input read at a time
    [[nodiscard]] int octaves() const { return static_cast<int>(extents.size()) - 1; }
};

// The planes of level l of an octave of depth Z kept behind the scan of the
// triples that read it, for the descriptions of the peaks still to come:
// what the trimming of a stream keeps, and what the plan assumes.
[[nodiscard]] std::int64_t planes_behind_scan(const StreamShape& shape, int level);

// The planes a streamed octave of depth Z holds at most, every level and
// the x-y smoothed planes between them counted.
[[nodiscard]] std::int64_t stream_planes(const StreamShape& shape, int Z);

// The columns of an octave a stream computes, x0 .. x0 + width - 1 (local
// column i is the octave's column x0 + i), those it answers for, and those
// where each level comes out exact.
struct Columns {
    int x0 = 0;
    int width = 0;
    int own_lo = 0, own_hi = 0;
    int exact_lo[GAUSSIAN_LEVELS] = {};
    int exact_hi[GAUSSIAN_LEVELS] = {};
    [[nodiscard]] bool whole(int X) const { return own_lo == 0 && own_hi == X; }
};

[[nodiscard]] Columns whole_columns(int X);

// Strip s answers for the columns bounds[s] .. bounds[s + 1] - 1 of octave 0
// and computes halo more on either side (within the plane); bounds are
// multiples of 2^octaves, so that the strips of every split octave start on
// a sample of it.
struct StripPlan {
    int octaves = 0;  // split octaves; the others run whole
    int halo = 0;
    std::vector<int> bounds;
    [[nodiscard]] int count() const { return bounds.empty() ? 1 : static_cast<int>(bounds.size()) - 1; }
};

// The plan for a budget of bytes of planes: none when the planes of every
// octave fit it or splitting saves nothing; else the fewest strips that fit,
// failing that the fewest that need the least (of those whose own columns
// are at least as many as their margin). strips > 1 asks for that many, 1
// for none, 0 lets the budget choose.
[[nodiscard]] StripPlan plan_strips(const StreamShape& shape, std::size_t budget, int strips = 0);

// The slab and the strips of a run: shape.slab, as streamed_shape sets it
// (the input's planes of about 8 MB at a time), is raised to eight planes
// when that takes no more strips and no more memory than the budget allows
// (or than the smaller slab needs anyway): pass z reads its window of
// planes once for every slab it makes, so slabs of one or two wide planes
// would read each plane a dozen times. Returns the plan for the slab set.
[[nodiscard]] StripPlan plan_stream(StreamShape& shape, std::size_t budget, int strips = 0);

// The bytes of planes a run holds at most with plan.
[[nodiscard]] double planned_bytes(const StreamShape& shape, const StripPlan& plan);

// Columns of level l of octave o that the zero padding of a strip's ends
// spoils, counted from either end: each blur's radius, halved (rounded up)
// from one octave to the next.
void spoiled_columns(const StreamShape& shape, int o, int* spoiled);

// The columns strip s of plan computes in octave o.
[[nodiscard]] Columns strip_columns(const StreamShape& shape, const StripPlan& plan, int s, int o);

}  // namespace quorvex
