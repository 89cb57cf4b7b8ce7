#pragma once
// The octave loop, the system's main loop: it runs the octaves of the
// Gaussian scale space, orders their steps, reports progress, writes the
// diagnostic images and hands on the keypoints. The work of each step is
// done by octave passes: the plain reference loops on the whole volume, or
// the streamed passes, which give the same bytes in every output.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/isa.h"
#include "base/messages.h"
#include "keypoints/extrema.h"
#include "keypoints/feature.h"
#include "quorvex/detect.h"
#include "quorvex/errors.h"
#include "quorvex/plane_source.h"
#include "quorvex/progress.h"
#include "scalespace/acceleration.h"
#include "scalespace/keypoint_pass.h"
#include "volume/volume.h"

namespace quorvex {

constexpr float BASE_SIGMA = 1.6f;
constexpr float SMOOTHING_CUTOFF = 0.01f;  // the threshold of every gaussian_smooth
constexpr int GAUSSIAN_LEVELS = 6;
constexpr int DOG_LEVELS = 5;
constexpr int DOG_TRIPLES = 3;

// The sigmas of the six levels of an octave and the blurs that make levels
// 1 .. 5 from the level before: blur[i] = sigma[i - 1] * sqrt(k^2 - 1) and
// sigma[i] = k * sigma[i - 1], with k = 2^(1/3); every step rounded once to
// single precision. blur[0] is 0 (level 0 is made otherwise).
struct SigmaTable {
    float sigma[GAUSSIAN_LEVELS];
    float blur[GAUSSIAN_LEVELS];
    SigmaTable();
};

// The blur that brings an input, assumed blurred by half a voxel of its own
// grid (0.5 / input_scale when input_scale > 0), to BASE_SIGMA.
[[nodiscard]] float initial_blur(float input_scale);

// The sizes of a volume or of an octave's levels.
struct Extent {
    int x, y, z;
};

// The work of the octave steps on Gaussian levels G[0] .. G[5] and DoG levels
// D[j] = G[j] - G[j + 1], all of the size the current octave has. The passes
// hold their input; the octave loop calls make_base once; then, per octave,
// make_level(1) .. make_level(5) in order, and after make_level(i) with
// i >= 3 the triple t = i - 3: find_extrema, gradient_plane_yz (only when
// images are written) and describe; then subsample, which makes the next
// octave's G[0]. The plane calls come only when images are written.
class OctavePasses {
public:
    virtual ~OctavePasses() = default;

    // The size of the current octave's levels (octave 0: the input's).
    [[nodiscard]] virtual Extent size() const = 0;

    // G[0] of octave 0: the input smoothed by sigma.
    virtual void make_base(float sigma) = 0;

    // The input's x-y plane at z = Z / 2 (z = 0 for a single slice) into
    // plane (X*Y floats, x fastest). Only when images are written.
    virtual void input_plane_xy(float* plane) = 0;

    // G[i] from G[i - 1], smoothed by blur. Returns 1, or 0 when the
    // smoothing refuses a single-slice level (no level of a run has one).
    [[nodiscard]] virtual int make_level(int i, float blur) = 0;

    // The x-y plane at z = Z / 2 of G[i] into plane, after make_level(i)
    // (make_base for G[0]).
    virtual void level_plane_xy(int i, float* plane) = 0;

    // The x-y plane at z = Z / 2 of D[j] into plane (X*Y floats, x fastest),
    // after make_level(j + 1).
    virtual void dog_plane_xy(int j, float* plane) = 0;

    // The peaks of the DoG triple (D[t], D[t + 1], D[t + 2]), as
    // find_dog_extrema lists them.
    virtual void find_extrema(int t, PeakList& minima, PeakList& maxima) = 0;

    // The y-z plane at x = X / 2 of the central differences of G[t + 1] along
    // axis 0, 1 or 2 (x, y, z) into plane (Y*Z floats, y fastest), after
    // find_extrema(t).
    virtual void gradient_plane_yz(int t, int axis, float* plane) = 0;

    // Refines and describes the peaks of triple t (sigma: the three sigmas
    // of its DoG levels) and hands the accepted records to accept, in
    // voxels of the octave, as assemble_keypoints_to does.
    virtual void describe(int t, const PeakList& minima, const PeakList& maxima, const float* sigma,
                          const RecordSink& accept, const MessageSink& messages) = 0;

    // The next octave's G[0]: every second voxel of G[3], sizes halved.
    virtual void subsample() = 0;

    // The share of the run's work done so far, 0 to 1.
    [[nodiscard]] virtual double work_done() const = 0;

    // Called once after the last octave, before the run's last step: the
    // passes finish whatever work they still have (reading the rest of
    // their input).
    virtual void finish() {}
};

class RunProgress;

// The plain reference loops on a stored working set (six Gaussian, five DoG
// and three gradient volumes and a scratch, at the input's size),
// single-threaded. Throws std::bad_alloc.
[[nodiscard]] std::unique_ptr<OctavePasses> make_reference_passes(const Volume& input);

struct EngineOptions {
    Acceleration acceleration = acceleration_fast();
    float input_scale = 1.0f;     // size of an input voxel in the units of the keypoints
    std::string diagnostics_dir;  // where the images go; empty: none are written
    bool keep_patches = true;     // records carry their patch samples
    int threads = 0;              // threads of the streamed passes; 0: default_threads()
    // Bytes of planes the streamed passes may hold before they split wide
    // planes into strips of columns (see StreamOptions).
    std::size_t memory_budget = DEFAULT_MEMORY_BUDGET;
};

// Where a run's results go, in the order of the run: progress steps,
// messages and keypoints interleaved as they happen.
struct EngineOutput {
    // Every step and message, and Stage::working during long steps;
    // returning false stops the run. May be empty.
    ProgressCallback progress;
    // Every accepted record, in input voxels, with its octave.
    std::function<void(const Feature& record, int octave)> keypoint;
};

// Builds the scale space of the volume source gives (at least two slices for
// any octave to run) octave by octave, and hands on the steps and keypoints.
// The one place the passes are chosen: with acceleration.reference the
// plain reference passes on the whole volume (read whole first unless it
// lies in memory), otherwise the streamed passes over the source. Throws
// Cancelled when progress returns false, std::bad_alloc, and whatever the
// callbacks and the source's read throw; nothing is left allocated then.
void detect_features(PlaneSource& source, const EngineOptions& options, const EngineOutput& output);

// detect_features on a volume in memory (one feature, t = 1).
void detect_features(const Volume& input, const EngineOptions& options, const EngineOutput& output);

// The octave loop with passes of the caller's on an input of the given size,
// reporting to progress.
void run_octaves(const Extent& input, OctavePasses& passes, const EngineOptions& options, RunProgress& progress,
                 const EngineOutput& output);

// run_octaves reporting to output.progress.
void run_octaves(const Extent& input, OctavePasses& passes, const EngineOptions& options,
                 const EngineOutput& output);

}  // namespace quorvex
