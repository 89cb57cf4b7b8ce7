#pragma once
// One octave streamed plane by plane: the queues of planes of its levels and
// the steps that move them on. Every level is a queue of planes that grows
// at its end as soon as the planes it is made from are there, and loses
// planes at its front as soon as nothing needs them any more:
//   - G[i] plane z is the z pass over the x-y smoothed planes z - h .. z + h
//     of G[i - 1] (zero-padded at both ends), and is x-y smoothed for
//     G[i + 1] the moment it is made;
//   - the scan of centre plane z of triple t reads planes z - 1 .. z + 1 of
//     G[t] .. G[t + 3], and fits each peak there;
//   - a fitted peak is described once G[t + 1] holds every plane its frame
//     window and patch reach; planes are kept for the peaks still to come as
//     far as a description at twice the triple's top sigma reaches (a fit
//     lies between the outer sigmas, and the scale is twice the fit);
//   - G[0] plane k of the next octave is every second sample of G[3] plane 2k.
// The steps are functions of the stream and of the sweep's shared context;
// each does what the planes there allow and says whether it did anything.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/isa.h"
#include "base/parallel.h"
#include "keypoints/extrema.h"
#include "scalespace/octave_results.h"
#include "scalespace/plane_window.h"
#include "scalespace/run_progress.h"
#include "scalespace/smooth_kernels.h"
#include "scalespace/strip_plan.h"

namespace quorvex {

struct SmoothKernels {
    SmoothPlaneXy xy;
    SmoothRowsX rows_x;
    SmoothRowsY rows_y;
    SmoothPlanesZ z;
};

[[nodiscard]] SmoothKernels smooth_kernels_for(Isa isa);

// What the steps of one sweep share: the kernels, the blurs, the threads,
// the progress and each thread's working storage.
struct SweepContext {
    SmoothKernels kernels;
    RowScanKernels scan_row;
    StreamShape shape;
    std::vector<float> taps[GAUSSIAN_LEVELS];
    SigmaTable table;
    bool keep_patches = false;
    bool images = false;
    bool keep_all = false;  // keep every plane of the described levels
    ThreadTeam* team = nullptr;
    RunProgress* progress = nullptr;
    // The work done: samples of Gaussian planes made so far, of total in
    // the runs planned; a sweep started over goes on from started_at.
    double made = 0.0;
    double total = 0.0;
    double started_at = 0.0;
    [[nodiscard]] double fraction() const;

    // Each thread's storage, made for a run of streams and kept to its end:
    // a plane of the widest octave for the x-y pass and its padded row, a
    // tile of zeros for the z pass; and the x passes of planes shared out by
    // bands.
    std::vector<std::vector<float>> scratch, padded, zeros;
    std::vector<float> banded;

    // Runs body(item, thread) for n items on the team, polling the progress
    // between the calling thread's items; lead, when given, is the calling
    // thread's own work done meanwhile (see ThreadTeam::run).
    void parallel(std::int64_t n, const ThreadTeam::Body& body, const std::function<void()>& lead = {}) const;
};

// A fitted peak waiting for the planes of its description.
struct PendingPeak {
    PeakKey key;
    int list;
    float x, y, z, scale;
    std::int64_t lo, hi;  // the planes of G[t + 1] it reads
};

struct OctaveStream {
    int X, Y, Z;   // X: local columns
    int GX;        // the octave's columns
    int octave;
    Columns cols;
    std::size_t P;  // samples in a plane
    PlanePool pool;
    OctaveResults& out;
    PlaneQueue xy[GAUSSIAN_LEVELS];  // xy[i]: x-y smoothed planes of the level G[i] is made from
    PlaneQueue g[GAUSSIAN_LEVELS];
    PlaneQueue centre[DOG_TRIPLES];  // DoG level t + 1, the centre of triple t
    std::int64_t scanned[DOG_TRIPLES] = {1, 1, 1};  // the next centre plane
    std::vector<PendingPeak> pending[DOG_TRIPLES];

    OctaveStream(int index, const Columns& c, OctaveResults& o);
};

// G[0] of an octave kept whole (the octave after the strips), filled with
// the strips' own columns.
struct KeptLevel {
    Extent extent{0, 0, 0};
    std::vector<float> samples;
    int own_lo = 0, own_hi = 0;  // the columns the current strip fills
    std::int64_t made = 0;       // planes made so far by the current strip
};

// A description reaching beyond the planes kept (below the window, or into
// a strip's spoiled columns): the sweep must start again keeping them all.
enum class StepOutcome { idle, moved, beyond_window };

// Planes z0 .. of the input (whole planes, width X) into the first stream:
// through the x-y pass of the first blur when blur is set, else as G[0].
// lead, when given, is done by the calling thread while the team works on
// the planes (the next planes' read).
void stream_feed(SweepContext& c, OctaveStream& s, std::int64_t z0, const std::vector<const float*>& planes, int X,
                 bool blur, const std::function<void()>& lead = {});
// The z pass for the planes of G[i] whose x-y smoothed planes are there.
bool stream_smooth(SweepContext& c, OctaveStream& s, int i);
// The centre DoG planes of triple t, as far as its four levels reach.
bool stream_difference(SweepContext& c, OctaveStream& s, int t);
// The peaks of every centre plane of triple t whose neighbours are there,
// fitted; each waits for its description.
StepOutcome stream_scan(SweepContext& c, OctaveStream& s, int t);
// Describes the waiting peaks of triple t whose planes are all there.
bool stream_describe(SweepContext& c, OctaveStream& s, int t);
// G[0] planes of the next octave's stream, or of the kept level.
bool stream_subsample(SweepContext& c, OctaveStream& s, OctaveStream& next);
bool stream_subsample_kept(SweepContext& c, OctaveStream& s, KeptLevel& kept);
// Gives back the planes nothing needs any more; wanted is the next
// octave's next G[0] plane (none: the largest value).
void stream_trim(const SweepContext& c, OctaveStream& s, std::int64_t wanted);
// Every level made, every peak scanned and described.
[[nodiscard]] bool stream_finished(const OctaveStream& s);

}  // namespace quorvex
