#pragma once
// Keypoints of a volume: the Gaussian scale space built octave by octave,
// the strict extrema of its difference-of-Gaussians stack refined to a
// sub-voxel position and scale, each with its local frame and patch.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvex/errors.h"
#include "quorvex/export.h"
#include "quorvex/keypoint.h"
#include "quorvex/plane_source.h"
#include "quorvex/progress.h"
#include "quorvex/volume.h"

namespace quorvex {

// The bytes of planes the streamed passes hold before they split wide
// planes into strips (see DetectOptions::memory_budget).
constexpr std::size_t DEFAULT_MEMORY_BUDGET = std::size_t{3} << 30;

struct DetectOptions {
    // Threads of the accelerated passes; 0: as OpenMP decides
    // (OMP_NUM_THREADS or every core). The result never depends on it.
    int threads = 0;
    // Run the plain reference loops, single-threaded, instead of the
    // accelerated passes; both give the same bytes in every output.
    bool reference = false;
    // Keep each keypoint's PATCH_SIDE^3 samples of the blurred volume.
    bool keep_patches = false;
    // A folder to write the diagnostic images into ("image.pgm",
    // "blur00.pgm" .. "blur05.pgm", "dog00.pgm" .. "dog04.pgm",
    // "edge00.pgm" .. "edge02.pgm": the middle planes of the input and of the
    // last octave's levels); empty: none are written.
    std::string diagnostics_dir;
    // Called on the calling thread at every step and often during long
    // steps. Returning false stops the run: detect throws Cancelled.
    ProgressCallback progress;
    // Bytes the streamed passes' planes may take. They hold a window of
    // planes at every level (a few hundred planes of the input's size, fewer
    // for shallow volumes); when that would exceed the budget, planes are
    // split into strips of columns for the first two octaves, each strip
    // computed with a margin and the input read once per strip: the same
    // results, some more time. At 2048 x 2048 planes the default means three
    // strips.
    std::size_t memory_budget = DEFAULT_MEMORY_BUDGET;
};

// The keypoints of a run in the order the keypoint file lists them: octave
// by octave; in an octave by triple of difference-of-Gaussians levels;
// there minima before maxima, each in raster order (z slowest).
struct Detection {
    std::vector<Keypoint> keypoints;
    // PATCH_SIZE samples per keypoint, keypoint by keypoint, when
    // keep_patches is set; otherwise empty.
    std::vector<float> patches;
};

// Receives each keypoint as soon as its octave step hands it on, in the
// order of Detection; patch is its PATCH_SIZE samples when keep_patches is
// set, else nullptr.
using KeypointSink = std::function<void(const Keypoint& keypoint, const float* patch)>;

// The keypoints of `volume`, which the call only reads. Throws
// std::invalid_argument for a view without samples, with an axis below 1
// sample or above 2^31 - 1, or with fewer than 2 slices (z < 2);
// std::bad_alloc when storage cannot be had; Cancelled when the progress
// callback stops the run. Two threads may run it on different volumes at
// once.
[[nodiscard]] QUORVEX_API Detection detect(const VolumeView& volume, const DetectOptions& options = {});

// detect handing each keypoint to sink instead of collecting them. What the
// sink throws ends the run and reaches the caller.
QUORVEX_API void detect(const VolumeView& volume, const DetectOptions& options, const KeypointSink& sink);

// The keypoints of the volume source gives, as detect on the whole volume
// would find them, with memory that grows with the size of a plane and not
// with the depth: the source is read once, from plane 0 to its last (once
// per strip when planes are split; with options.reference it is read whole
// first). Throws what detect throws, and
// whatever the source's read throws.
[[nodiscard]] QUORVEX_API Detection detect(PlaneSource& source, const DetectOptions& options = {});
QUORVEX_API void detect(PlaneSource& source, const DetectOptions& options, const KeypointSink& sink);

}  // namespace quorvex
