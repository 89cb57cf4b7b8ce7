#pragma once
// The octave passes streamed through the volume plane by plane: every
// octave at once, each Gaussian level holding only the window of planes that
// its next blur, the DoG triples, the fits and the descriptions still need.
// Memory grows with the size of a plane, not with the depth.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/isa.h"
#include "quorvex/plane_source.h"
#include "scalespace/octave_loop.h"
#include "scalespace/run_progress.h"
#include "scalespace/strip_plan.h"

namespace quorvex {

// What a run did, for those who ask.
struct StreamReport {
    int strips = 1;             // the strips of its first octaves
    bool started_over = false;  // a description reached beyond the planes kept
    // The most planes each octave's stream held at once (of its widest
    // strip), octave by octave.
    std::vector<std::int64_t> planes;
};

struct StreamOptions {
    Isa isa = Isa::baseline;
    int threads = 0;            // 0: default_threads()
    bool keep_patches = false;  // keep each record's patch samples
    bool images = false;        // keep the planes the diagnostic images show
    // Planes of a described level are kept for the peaks still to come as
    // far as a description at this many times the triple's top sigma
    // reaches. A fit lies between the outer sigmas and the scale is twice
    // the fit, so 2 keeps what every peak needs; with less, a run starts
    // over keeping every plane (the same results, read twice).
    double scale_reach = 2.0;
    // Planes wider than the memory allows are split into strips of columns
    // (strips: 0 lets the budget choose, 1 never splits, more asks for that
    // many); every strip reads the source once more.
    int strips = 0;
    std::size_t memory_budget = DEFAULT_MEMORY_BUDGET;  // bytes of planes
    // Planes of the input fed at a time and made at a time by each z pass;
    // 0: as the plan chooses for the plane's size and the budget.
    std::int64_t slab = 0;
    StreamReport* report = nullptr;  // filled in as the run goes, when given
};

// The shape the streamed passes give an input of the given size whose
// first blur is input_sigma (see StreamOptions::scale_reach).
[[nodiscard]] StreamShape streamed_shape(const Extent& input, float input_sigma, double scale_reach = 2.0);

// Passes over source for run_octaves. The sweep through the source is done
// as the octave loop asks for each octave's results: make_base reads as far
// as the input's middle plane when images are kept, make_level(1) of an
// octave goes on until that octave's work is done, and the later calls of
// the octave hand on what it found, in the order and with the bytes of the
// whole-volume passes. The source is read once from plane 0 to its last
// (once per strip; once more, keeping every plane of the described levels,
// in the rare case of a description reaching beyond the planes kept). A
// source that cannot be read again is read once, and its planes kept while
// they may be needed again. Progress is reported to progress as the work
// goes. Throws std::bad_alloc, Cancelled, and whatever the source's read
// throws.
[[nodiscard]] std::unique_ptr<OctavePasses> make_streamed_passes(PlaneSource& source, const StreamOptions& options,
                                                                 RunProgress& progress);

}  // namespace quorvex
