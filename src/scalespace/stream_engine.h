#pragma once
// The octave passes streamed through the volume plane by plane: every
// octave at once, each Gaussian level holding only the window of planes that
// its next blur, the DoG triples, the fits and the descriptions still need.
// Memory grows with the size of a plane, not with the depth.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/isa.h"
#include "quorvex/plane_source.h"
#include "scalespace/pyramid.h"

namespace quorvex {

// What a run did, for those who ask.
struct StreamReport {
    int strips = 1;             // the strips of its first octaves
    bool started_over = false;  // a description reached beyond the planes kept
};

struct StreamOptions {
    Isa isa = Isa::baseline;
    bool keep_patches = false;  // keep each record's patch samples
    bool images = false;        // keep the planes the diagnostic images show
    // Called on the calling thread between slabs of the source; it may throw
    // to stop the run.
    std::function<void()> tick;
    // Planes of a described level are kept for the peaks still to come as
    // far as a scale of this many times the triple's top sigma reaches. A
    // fit lies between the outer sigmas and the scale is twice the fit, so 2
    // keeps what every peak needs; with less, a run starts over keeping
    // every plane (the same results, read twice).
    double scale_reach = 2.0;
    // Planes wider than the memory allows are split into strips of columns
    // (strips: 0 lets the budget choose, 1 never splits): the first two
    // octaves run strip after strip, each over its columns and a margin on
    // either side wide enough for every result of its own columns to come
    // out exact; the later octaves run whole from the third octave's first
    // level, kept whole meanwhile. Every strip reads the source once more.
    int strips = 0;
    std::size_t memory_budget = std::size_t{3} << 30;  // bytes of planes
    StreamReport* report = nullptr;  // filled in by make_base when given
};

// Passes over source for run_octaves: make_base reads the source once, from
// plane 0 to its last, and does the work of every octave as the planes pass
// (in the rare case of a keypoint reaching farther than the planes kept, it
// reads the source once more, keeping every plane of the levels described);
// the later calls hand on what that sweep found, in the order and with the
// bytes of the whole-volume passes. Throws std::bad_alloc, and whatever the
// source's read or the tick throws.
[[nodiscard]] std::unique_ptr<OctavePasses> make_streamed_passes(PlaneSource& source, const StreamOptions& options);

}  // namespace quorvex
