// The streamed octave passes. The source's planes go one slab at a time
// through the x-y pass of the first blur; from there every level of every
// octave is a queue of planes that grows at its end as soon as the planes it
// is made from are there, and loses planes at its front as soon as nothing
// needs them any more:
//   - G[i] plane z is the z pass over the x-y smoothed planes z - h .. z + h of
//     G[i - 1] (zero-padded at both ends), and is x-y smoothed for G[i + 1] the
//     moment it is made;
//   - the scan of centre plane z of triple t reads planes z - 1 .. z + 1 of
//     G[t] .. G[t + 3], and fits each peak there;
//   - a fitted peak is described once G[t + 1] holds every plane its frame
//     window and patch reach; planes are kept for the peaks still to come
//     as far as a scale of twice the triple's top sigma reaches (a fit lies
//     between the outer sigmas, and the scale is twice the fit);
//   - G[0] plane k of the next octave is every second sample of G[3] plane 2k.
// The records, their fit notes and the planes of the diagnostic images are
// kept per triple and handed on afterwards in the order and with the bytes
// of the whole-volume passes.
//
// Wide planes are split into strips of columns for the first two octaves.
// A strip is computed over its own columns and a margin on either side: the
// x pass pads the strip's ends with zeros, which spoils the margin's samples
// inward by the radius of each blur, so the margin is as wide as every blur
// of the chain up to the highest level and the farthest description reach
// together; then every sample of the strip's own columns, every peak there
// and every description of it is the whole plane's, bit for bit. The third
// octave's G[0] is kept whole from the strips' own columns, and the later
// octaves run from it over whole planes.

#include "scalespace/stream_engine.h"

#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keypoints/describe.h"
#include "keypoints/extrema.h"
#include "keypoints/local_frame.h"
#include "scalespace/gaussian.h"
#include "scalespace/keypoint_pass.h"
#include "scalespace/smooth_kernels.h"

namespace quorvex {
namespace {

using Plane = std::unique_ptr<float[]>;

// Planes of one size, handed out again once given back.
class PlanePool {
public:
    explicit PlanePool(std::size_t floats) : floats_(floats) {}
    Plane take()
    {
        if (free_.empty()) return Plane(new float[floats_]);
        Plane plane = std::move(free_.back());
        free_.pop_back();
        return plane;
    }
    void give(Plane plane) { free_.push_back(std::move(plane)); }

private:
    std::size_t floats_;
    std::vector<Plane> free_;
};

// The planes first .. end() - 1 of a level.
struct Ring {
    std::deque<Plane> planes;
    std::int64_t first = 0;

    [[nodiscard]] std::int64_t end() const { return first + static_cast<std::int64_t>(planes.size()); }
    [[nodiscard]] const float* at(std::int64_t z) const { return planes[static_cast<std::size_t>(z - first)].get(); }
    void push(Plane plane) { planes.push_back(std::move(plane)); }
    void drop_below(std::int64_t z, PlanePool& pool)
    {
        while (!planes.empty() && first < z) {
            pool.give(std::move(planes.front()));
            planes.pop_front();
            ++first;
        }
    }
};

// Runs body(i) for i = 0 .. n - 1 on every core. Exhausted memory inside is
// raised again on the calling thread (an exception cannot leave the region).
template <class Body>
void parallel_for(std::int64_t n, const Body& body)
{
    bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) if (n > 1)
    for (std::int64_t i = 0; i < n; ++i) {
        try {
            body(i);
        } catch (...) {
#pragma omp atomic write
            failed = true;
        }
    }
    if (failed) throw std::bad_alloc();
}

struct SmoothKernels {
    SmoothPlaneXy xy;
    SmoothRowsX rows_x;
    SmoothRowsY rows_y;
    SmoothPlanesZ z;
};

SmoothKernels kernels_for(Isa isa)
{
    switch (isa_supported(isa) ? isa : Isa::baseline) {
    case Isa::avx512: return {smooth_plane_xy_avx512, smooth_rows_x_avx512, smooth_rows_y_avx512, smooth_planes_z_avx512};
    case Isa::avx2: return {smooth_plane_xy_avx2, smooth_rows_x_avx2, smooth_rows_y_avx2, smooth_planes_z_avx2};
    case Isa::baseline: break;
    }
    return {smooth_plane_xy_baseline, smooth_rows_x_baseline, smooth_rows_y_baseline, smooth_planes_z_baseline};
}

// Bands of rows each of a few planes is split into, so that the threads
// share the work evenly: about four pieces per thread in all, none under
// eight rows.
int bands_for(std::int64_t planes, int rows)
{
    const std::int64_t threads = omp_get_max_threads();
    if (threads < 2 || planes >= 4 * threads) return 1;
    const std::int64_t bands = (4 * threads + planes - 1) / planes;
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(bands, rows / 8)));
}

constexpr int LISTS = 2;  // minima, then maxima
constexpr int TRIPLES = 3;

// Peaks, records and notes are known by their peak's place in the octave,
// (z * Y + y) * X + x: the order the scan of the whole volume lists them in.
using Key = std::int64_t;

// A fitted peak waiting for the planes of its description.
struct Pending {
    Key index;
    int list;
    float x, y, z, scale;
    std::int64_t lo, hi;  // the planes of G[t + 1] it reads
};

// An accepted record without its patch.
struct Stored {
    Key index;
    float x, y, z, scale;
    float frame[9];
    float eigenvalues[3];
    std::size_t patch;  // its samples in the triple's patches, when kept

    static Stored of(const Feature& record, Key index)
    {
        Stored s{index, record.x, record.y, record.z, record.scale, {}, {}, 0};
        std::memcpy(s.frame, record.frame, sizeof s.frame);
        std::memcpy(s.eigenvalues, record.eigenvalues, sizeof s.eigenvalues);
        return s;
    }
    // Into record, but for its patch and kind.
    void put(Feature& record) const
    {
        record.x = x;
        record.y = y;
        record.z = z;
        record.scale = scale;
        std::memcpy(record.frame, frame, sizeof record.frame);
        std::memcpy(record.eigenvalues, eigenvalues, sizeof record.eigenvalues);
    }
};

struct Note {
    Key index;
    std::string text;
};

// A triple's results until they are handed on. Deques grow without
// copying what they hold, so a run with many keypoints never needs room for
// them twice.
struct TripleResults {
    std::deque<Key> found[LISTS];  // every peak listed
    std::deque<Stored> stored[LISTS];
    std::deque<Note> notes[LISTS];
    std::deque<float> patches;
};

// A description reaching below the planes kept: the sweep starts again,
// keeping them all.
struct WindowExceeded {};

// What a run hands on of one octave: the results of its triples and the
// planes of the diagnostic images, over the whole octave.
struct OctaveOutput {
    int X, Y, Z;
    TripleResults results[TRIPLES];
    // The middle x-y plane of every level, and columns x = X/2 - 1 .. X/2 + 1
    // of G[t + 1] for the gradients.
    std::vector<float> middle[GAUSSIAN_LEVELS];
    std::vector<float> columns[TRIPLES];

    OctaveOutput(const Extent& e, bool images) : X(e.x), Y(e.y), Z(e.z)
    {
        if (!images) return;
        for (auto& m : middle) m.resize(static_cast<std::size_t>(X) * static_cast<std::size_t>(Y));
        for (auto& c : columns) c.resize(3 * static_cast<std::size_t>(Y) * static_cast<std::size_t>(Z));
    }
};

// The columns of an octave a stream computes, x0 .. x0 + width - 1 (local
// column i is the octave's column x0 + i), those it answers for, and those
// where each level comes out exact.
struct Columns {
    int x0 = 0;
    int width = 0;
    int own_lo = 0, own_hi = 0;
    int exact_lo[GAUSSIAN_LEVELS] = {};
    int exact_hi[GAUSSIAN_LEVELS] = {};
};

Columns whole_columns(int X)
{
    Columns c;
    c.width = X;
    c.own_hi = X;
    for (int l = 0; l < GAUSSIAN_LEVELS; ++l) c.exact_hi[l] = X;
    return c;
}

struct OctaveStream {
    int X, Y, Z;    // X: local columns
    int GX;         // the octave's columns
    int octave;
    Columns cols;
    std::size_t P;  // samples in a plane
    PlanePool pool;
    OctaveOutput& out;
    Ring xy[GAUSSIAN_LEVELS];  // xy[i]: x-y smoothed planes of the level G[i] is made from
    Ring g[GAUSSIAN_LEVELS];
    Ring centre[TRIPLES];      // DoG level t + 1, the centre of triple t
    std::int64_t scanned[TRIPLES] = {1, 1, 1};  // the next centre plane
    std::vector<Pending> pending[TRIPLES];

    OctaveStream(int index, const Columns& c, OctaveOutput& o)
        : X(c.width), Y(o.Y), Z(o.Z), GX(o.X), octave(index), cols(c),
          P(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(o.Y)),
          pool(P), out(o)
    {
    }
};

bool fits(const Extent& e)
{
    return e.x > 2 && e.y > 2 && e.z > 2;
}

// The radius of a blur's taps.
int radius(const std::vector<float>& taps)
{
    return static_cast<int>(taps.size() / 2);
}

// How the first octaves are split: strip s answers for the columns
// bounds[s] .. bounds[s + 1] - 1 of octave 0 and computes halo more on either
// side (within the plane); bounds are multiples of 2^octaves, so that the
// strips of every split octave start on a sample of it.
struct StripPlan {
    int octaves = 0;  // split octaves; the others run whole
    int halo = 0;
    std::vector<int> bounds;
    [[nodiscard]] int count() const { return bounds.empty() ? 1 : static_cast<int>(bounds.size()) - 1; }
};

class StreamedPasses final : public OctavePasses {
public:
    StreamedPasses(PlaneSource& source, const StreamOptions& options)
        : source_(source), options_(options), kernels_(kernels_for(options.isa))
    {
        Extent e{static_cast<int>(source.x()), static_cast<int>(source.y()), static_cast<int>(source.z())};
        extents_.push_back(e);
        while (fits(e)) {
            e = Extent{e.x / 2, e.y / 2, e.z / 2};
            extents_.push_back(e);
        }
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i) taps_[i] = gaussian_taps(table_.blur[i], SMOOTHING_CUTOFF);
        for (int t = 0; t < TRIPLES; ++t)
            margin_[t] = static_cast<std::int64_t>(
                             std::ceil(2.0 * options.scale_reach * static_cast<double>(table_.sigma[t + 2]))) + 4;
    }

    // The planes of a run go back to the heap as it ends, and most of them
    // stay with the process there (glibc maps large blocks apart only until
    // one of that size has been freed): hand the free pages back to the
    // system, so that a process running volume after volume holds no more
    // than one run needs while it runs.
    ~StreamedPasses() override
    {
        octaves_.clear();
        outputs_.clear();
        base_ = std::vector<float>();
        scratch_.clear();
        blocks_.clear();
        banded_ = std::vector<float>();
#if defined(__GLIBC__)
        (void)malloc_trim(0);
#endif
    }

    Extent size() const override { return extents_[static_cast<std::size_t>(replay_)]; }

    void make_base(float sigma) override
    {
        taps_[0] = gaussian_taps(sigma, SMOOTHING_CUTOFF);
        const StripPlan plan = plan_strips();
        StreamReport report;
        report.strips = plan.count();
        try {
            sweep(false, plan);
        } catch (const WindowExceeded&) {
            report.started_over = true;
            report.strips = 1;
            sweep(true, StripPlan{});
        }
        if (options_.report != nullptr) *options_.report = report;
    }

    void input_plane_xy(float* plane) override { std::copy(input_middle_.begin(), input_middle_.end(), plane); }

    int make_level(int, float) override { return 1; }

    void level_plane_xy(int i, float* plane) override
    {
        const std::vector<float>& m = octave().middle[i];
        std::copy(m.begin(), m.end(), plane);
    }

    void dog_plane_xy(int j, float* plane) override
    {
        const OctaveOutput& s = octave();
        const std::size_t n = s.middle[j].size();
        for (std::size_t k = 0; k < n; ++k) plane[k] = s.middle[j][k] - s.middle[j + 1][k];
    }

    void find_extrema(int, PeakList& minima, PeakList& maxima) override
    {
        minima.count = 0;
        maxima.count = 0;
    }

    // The central differences at x = X/2, zero on the faces, from the three
    // columns kept around it.
    void gradient_plane_yz(int t, int axis, float* plane) override
    {
        const OctaveOutput& s = octave();
        const std::vector<float>& c = s.columns[t];
        const std::ptrdiff_t Y = s.Y;
        auto at = [&c, Y](std::ptrdiff_t z, std::ptrdiff_t y, int column) { return c[static_cast<std::size_t>((z * Y + y) * 3 + column)]; };
        for (std::ptrdiff_t z = 0; z < s.Z; ++z) {
            for (std::ptrdiff_t y = 0; y < Y; ++y) {
                float g = 0.0f;
                if (y > 0 && z > 0 && y < Y - 1 && z < s.Z - 1) {
                    if (axis == 0) g = at(z, y, 2) - at(z, y, 0);
                    if (axis == 1) g = at(z, y + 1, 1) - at(z, y - 1, 1);
                    if (axis == 2) g = at(z + 1, y, 1) - at(z - 1, y, 1);
                }
                plane[z * Y + y] = g;
            }
        }
    }

    // The records in list order, in batches as the whole-volume passes hand
    // them on: the fit notes of a batch of peaks, then its accepted records.
    // (Strips list their peaks strip by strip: they are put in the octave's
    // order first.)
    void describe(int t, const PeakList&, const PeakList&, const float*, const RecordSink& accept,
                  const MessageSink& messages) override
    {
        TripleResults& r = octave().results[t];
        constexpr std::size_t BATCH = 256;
        Feature record;
        std::memset(&record, 0, sizeof record);
        for (int list = 0; list < LISTS; ++list) {
            std::deque<Key>& found = r.found[list];
            std::deque<Stored>& stored = r.stored[list];
            std::deque<Note>& notes = r.notes[list];
            std::sort(found.begin(), found.end());
            std::sort(stored.begin(), stored.end(),
                      [](const Stored& a, const Stored& b) { return a.index < b.index; });
            // A peak's notes stay in the order its fits gave them.
            std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.index < b.index; });
            std::size_t next_note = 0, next_record = 0;
            for (std::size_t start = 0; start < found.size(); start += BATCH) {
                const Key end = start + BATCH < found.size() ? found[start + BATCH] : std::numeric_limits<Key>::max();
                for (; next_note < notes.size() && notes[next_note].index < end; ++next_note)
                    report(messages, notes[next_note].text);
                for (; next_record < stored.size() && stored[next_record].index < end; ++next_record) {
                    const Stored& s = stored[next_record];
                    s.put(record);
                    if (options_.keep_patches)
                        std::copy_n(r.patches.begin() + static_cast<std::ptrdiff_t>(s.patch), PATCH_SIZE, record.patch);
                    mark_kind(record, list == 1);
                    accept(record);
                }
            }
        }
        r = TripleResults{};
    }

    void subsample() override { ++replay_; }

private:
    OctaveOutput& octave() { return *outputs_[static_cast<std::size_t>(replay_)]; }
    const OctaveOutput& octave() const { return *outputs_[static_cast<std::size_t>(replay_)]; }

    [[nodiscard]] int octave_count() const { return static_cast<int>(extents_.size()) - 1; }

    // Columns of level l of octave o that the zero padding of a strip's ends
    // spoils, counted from either end: each blur's radius, halved (rounded
    // up) from one octave to the next.
    void spoiled_columns(int o, int* spoiled) const
    {
        int base = radius(taps_[0]);
        for (int k = 0; k <= o; ++k) {
            spoiled[0] = base;
            for (int l = 1; l < GAUSSIAN_LEVELS; ++l) spoiled[l] = spoiled[l - 1] + radius(taps_[l]);
            base = (spoiled[3] + 1) / 2;
        }
    }

    // The columns a peak's description reads on either side of its own, for
    // the largest scale planes are kept for (see margin_).
    [[nodiscard]] int description_reach(int t) const
    {
        const double scale = options_.scale_reach * static_cast<double>(table_.sigma[t + 2]);
        return static_cast<int>(std::ceil(std::max(scale + 0.5, 2.0 + 2.0 * scale) + 1.0)) + 1;
    }

    // The strips of this run (none when the planes of every octave fit the
    // budget, or splitting saves nothing).
    StripPlan plan_strips() const
    {
        const int octaves = std::min(2, octave_count());
        if (options_.strips == 1 || octaves == 0) return {};
        // Planes a level keeps at most: the window of every ring, or the
        // depth when that is smaller.
        auto planes = [](const Extent& e) { return std::min<double>(250.0, 15.0 * e.z); };
        auto bytes = [&](int o, double width) {
            const Extent& e = extents_[static_cast<std::size_t>(o)];
            return planes(e) * width * static_cast<double>(e.y) * 4.0;
        };
        double whole = 0.0;
        for (int o = 0; o < octave_count(); ++o) whole += bytes(o, extents_[static_cast<std::size_t>(o)].x);
        const auto budget = static_cast<double>(options_.memory_budget);
        if (options_.strips == 0 && whole <= budget) return {};

        StripPlan plan;
        plan.octaves = octaves;
        int need = 0;
        for (int o = 0; o < octaves; ++o) {
            int spoiled[GAUSSIAN_LEVELS];
            spoiled_columns(o, spoiled);
            int n = spoiled[GAUSSIAN_LEVELS - 1] + 2;
            for (int t = 0; t < TRIPLES; ++t) n = std::max(n, spoiled[t + 1] + description_reach(t) + 1);
            need = std::max(need, n << o);
        }
        const int align = 1 << octaves;
        plan.halo = (need + align - 1) / align * align;
        const int X = extents_[0].x;
        auto split = [&](int count) {
            std::vector<int> bounds{0};
            for (int s = 1; s < count; ++s)
                bounds.push_back(static_cast<int>(static_cast<std::int64_t>(X) * s / count) / align * align);
            bounds.push_back(X);
            return bounds;
        };
        auto widest = [&](const std::vector<int>& bounds) {
            int w = 0;
            for (std::size_t s = 0; s + 1 < bounds.size(); ++s)
                w = std::max(w, std::min(X, bounds[s + 1] + plan.halo) - std::max(0, bounds[s] - plan.halo));
            return w;
        };
        auto estimate = [&](const std::vector<int>& bounds) {
            const double w = widest(bounds);
            double first = 0.0, rest = 0.0;
            for (int o = 0; o < octaves; ++o) first += bytes(o, w / (1 << o));
            for (int o = octaves; o < octave_count(); ++o) rest += bytes(o, extents_[static_cast<std::size_t>(o)].x);
            const Extent& k = extents_[static_cast<std::size_t>(octaves)];
            const double base = octaves < octave_count() ? 4.0 * k.x * static_cast<double>(k.y) * k.z : 0.0;
            return base + std::max(first, rest);
        };
        auto distinct = [&](const std::vector<int>& bounds) {
            for (std::size_t s = 0; s + 1 < bounds.size(); ++s)
                if (bounds[s + 1] <= bounds[s]) return false;
            return true;
        };
        if (options_.strips > 1) {
            plan.bounds = split(std::min(options_.strips, std::max(1, X / align)));
            if (!distinct(plan.bounds)) return {};
            return plan;
        }
        // The fewest strips that fit the budget; failing that, the fewest
        // that need the least, of those whose own columns are at least as
        // many as their margin (so that no run does more than three times
        // the work of whole planes).
        double best = whole;
        for (int count = 2; count <= 64 && X / count >= std::max(align, plan.halo); ++count) {
            std::vector<int> bounds = split(count);
            if (!distinct(bounds) || widest(bounds) >= X) continue;
            const double e = estimate(bounds);
            if (e < best) {
                best = e;
                plan.bounds = bounds;
            }
            if (e <= budget) break;
        }
        if (plan.bounds.empty()) return {};
        return plan;
    }

    // The columns strip s of plan computes in octave o.
    Columns strip_columns(const StripPlan& plan, int s, int o) const
    {
        const int GX = extents_[static_cast<std::size_t>(o)].x;
        const int last = plan.count() - 1;
        const int xa = std::max(0, plan.bounds[static_cast<std::size_t>(s)] - plan.halo);
        const int xb = std::min(extents_[0].x, plan.bounds[static_cast<std::size_t>(s) + 1] + plan.halo);
        Columns c;
        c.x0 = xa >> o;
        c.width = o == 0 ? xb - xa : std::min(strip_columns(plan, s, o - 1).width / 2, GX - c.x0);
        c.own_lo = plan.bounds[static_cast<std::size_t>(s)] >> o;
        c.own_hi = s == last ? GX : plan.bounds[static_cast<std::size_t>(s) + 1] >> o;
        int spoiled[GAUSSIAN_LEVELS];
        spoiled_columns(o, spoiled);
        for (int l = 0; l < GAUSSIAN_LEVELS; ++l) {
            c.exact_lo[l] = c.x0 == 0 ? 0 : c.x0 + spoiled[l];
            c.exact_hi[l] = c.x0 + c.width == GX ? GX : c.x0 + c.width - spoiled[l];
        }
        return c;
    }

    // Working storage of each thread, made before a pass and kept to its
    // end: a plane of the largest octave for the x-y pass, and a block for
    // the z pass of a slab of planes with the longest kernel.
    float* thread_scratch(int thread) { return scratch_[static_cast<std::size_t>(thread)].data(); }
    float* thread_block(int thread) { return blocks_[static_cast<std::size_t>(thread)].data(); }

    void make_thread_storage()
    {
        const auto threads = static_cast<std::size_t>(omp_get_max_threads());
        std::size_t plane = 0;
        for (const auto& o : octaves_) plane = std::max(plane, o->P);
        std::size_t longest = 1;
        for (const auto& taps : taps_) longest = std::max(longest, taps.size());
        const std::size_t block = (static_cast<std::size_t>(slab_) + longest - 1) * static_cast<std::size_t>(SMOOTH_Z_TILE);
        scratch_.assign(threads, std::vector<float>(plane));
        blocks_.assign(threads, std::vector<float>(block));
    }

    // Does the work of every octave, reading the source once for each strip
    // of plan (once when there are none).
    void sweep(bool keep_all, const StripPlan& plan)
    {
        keep_all_ = keep_all;
        octaves_.clear();
        base_ = std::vector<float>();
        outputs_.clear();
        for (int o = 0; o < octave_count(); ++o)
            outputs_.push_back(std::make_unique<OctaveOutput>(extents_[static_cast<std::size_t>(o)], options_.images));
        if (options_.images)
            input_middle_.assign(static_cast<std::size_t>(extents_[0].x) * static_cast<std::size_t>(extents_[0].y), 0.0f);
        if (plan.count() == 1) {
            std::vector<Columns> columns;
            for (int o = 0; o < octave_count(); ++o) columns.push_back(whole_columns(extents_[static_cast<std::size_t>(o)].x));
            run(source_, 0, columns, false);
            return;
        }
        const int k = plan.octaves;
        const bool rest = k < octave_count();
        if (rest) {
            const Extent& e = extents_[static_cast<std::size_t>(k)];
            base_.assign(static_cast<std::size_t>(e.x) * static_cast<std::size_t>(e.y) * static_cast<std::size_t>(e.z), 0.0f);
        }
        for (int s = 0; s < plan.count(); ++s) {
            std::vector<Columns> columns;
            for (int o = 0; o < k; ++o) columns.push_back(strip_columns(plan, s, o));
            run(source_, 0, columns, rest);
        }
        if (!rest) return;
        const Extent& e = extents_[static_cast<std::size_t>(k)];
        const std::unique_ptr<PlaneSource> base = make_plane_source(VolumeView{base_.data(), e.x, e.y, e.z});
        std::vector<Columns> columns;
        for (int o = k; o < octave_count(); ++o) columns.push_back(whole_columns(extents_[static_cast<std::size_t>(o)].x));
        run(*base, k, columns, false);
        base_ = std::vector<float>();
    }

    // Streams octaves first .. first + columns.size() - 1 over the columns
    // given, reading source from plane 0 to its last: the input when first
    // is 0, else G[0] of octave first. With to_base, the last of them feeds
    // its own columns of the next octave's G[0] into base_.
    void run(PlaneSource& source, int first, const std::vector<Columns>& columns, bool to_base)
    {
        feeds_input_ = first == 0;
        to_base_ = to_base;
        based_ = 0;
        octaves_.clear();
        for (std::size_t o = 0; o < columns.size(); ++o)
            octaves_.push_back(std::make_unique<OctaveStream>(first + static_cast<int>(o), columns[o],
                                                              *outputs_[static_cast<std::size_t>(first) + o]));
        if (to_base) {
            const OctaveStream& last = *octaves_.back();
            const Extent& next = extents_[static_cast<std::size_t>(first) + columns.size()];
            base_columns_ = Columns{};
            base_columns_.own_lo = last.cols.own_lo / 2;
            base_columns_.own_hi = last.cols.own_hi == last.GX ? next.x : last.cols.own_hi / 2;
        }

        const Extent in = extents_[static_cast<std::size_t>(first)];
        const std::size_t P = static_cast<std::size_t>(in.x) * static_cast<std::size_t>(in.y);
        const std::int64_t middle = in.z > 1 ? in.z / 2 : 0;
        // Slabs of about 8 MB, from 1 to 16 planes.
        const std::int64_t slab =
            std::clamp<std::int64_t>(static_cast<std::int64_t>((std::size_t{8} << 20) / (4 * P)), 1, 16);
        slab_ = slab;
        make_thread_storage();
        std::vector<float> buffer;
        std::vector<const float*> planes;
        for (std::int64_t z0 = 0; z0 < in.z; z0 += slab) {
            const std::int64_t count = std::min(slab, in.z - z0);
            planes.assign(static_cast<std::size_t>(count), nullptr);
            bool in_memory = true;
            for (std::int64_t k = 0; k < count && in_memory; ++k)
                in_memory = (planes[static_cast<std::size_t>(k)] = source.plane_in_memory(z0 + k)) != nullptr;
            if (!in_memory) {
                buffer.resize(static_cast<std::size_t>(count) * P);
                source.read(z0, count, buffer.data());
                for (std::int64_t k = 0; k < count; ++k)
                    planes[static_cast<std::size_t>(k)] = buffer.data() + static_cast<std::size_t>(k) * P;
            }
            if (feeds_input_ && options_.images && middle >= z0 && middle < z0 + count) {
                const float* plane = planes[static_cast<std::size_t>(middle - z0)];
                if (octaves_.empty())
                    std::copy(plane, plane + P, input_middle_.begin());
                else
                    copy_own(*octaves_[0], plane, in.x, 0, input_middle_);
            }
            if (!octaves_.empty()) {
                OctaveStream& s = *octaves_[0];
                feed(s, z0, planes, in.x);
                pump();
            }
            if (options_.tick) options_.tick();
        }
        for (const auto& s : octaves_) {
            bool done = true;
            for (int t = 0; t < TRIPLES; ++t) done = done && s->scanned[t] > s->Z - 2 && s->pending[t].empty();
            if (!done) throw std::logic_error("the streamed passes left work undone");
        }
        if (to_base && based_ < extents_[static_cast<std::size_t>(first) + columns.size()].z) throw std::logic_error("the streamed passes left work undone");
        octaves_.clear();
        scratch_.clear();
        blocks_.clear();
        banded_ = std::vector<float>();
    }

    // The stream's own columns of an x-y plane of the stream's octave, X
    // wide from column x0, into the same columns of a whole plane.
    static void copy_own(const OctaveStream& s, const float* plane, std::ptrdiff_t X, std::ptrdiff_t x0,
                         std::vector<float>& to)
    {
        const std::ptrdiff_t lo = s.cols.own_lo, n = s.cols.own_hi - s.cols.own_lo;
        for (std::ptrdiff_t y = 0; y < s.Y; ++y)
            std::copy_n(plane + y * X + (lo - x0), n, to.begin() + y * s.GX + lo);
    }

    // Planes z0 .. of the source, whole planes of width X, into the first
    // stream: through the x-y pass of the first blur, or as G[0].
    void feed(OctaveStream& s, std::int64_t z0, const std::vector<const float*>& planes, int X)
    {
        const auto count = static_cast<std::int64_t>(planes.size());
        std::vector<const float*> in = planes;
        std::vector<Plane> columns;
        if (s.X != X || !feeds_input_) {
            columns = take(s, count);
            parallel_for(count, [&](std::int64_t k) {
                const float* from = planes[static_cast<std::size_t>(k)] + s.cols.x0;
                float* to = columns[static_cast<std::size_t>(k)].get();
                for (std::ptrdiff_t y = 0; y < s.Y; ++y)
                    std::copy_n(from + y * static_cast<std::ptrdiff_t>(X), s.X, to + y * static_cast<std::ptrdiff_t>(s.X));
            });
            for (std::int64_t k = 0; k < count; ++k) in[static_cast<std::size_t>(k)] = columns[static_cast<std::size_t>(k)].get();
        }
        if (!feeds_input_) {
            add_level_planes(s, 0, z0, columns);
            return;
        }
        std::vector<Plane> out = take(s, count);
        xy_pass(0, in, out, s);
        for (Plane& p : out) s.xy[0].push(std::move(p));
        for (Plane& p : columns) s.pool.give(std::move(p));
    }

    static std::vector<Plane> take(OctaveStream& s, std::int64_t n)
    {
        std::vector<Plane> out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) out.push_back(s.pool.take());
        return out;
    }

    // The x-y pass of the blur that makes level i, of each plane of in: the
    // planes shared out among the threads, or, when there are only a few,
    // bands of their rows (pass x of every band, then pass y).
    void xy_pass(int i, const std::vector<const float*>& in, std::vector<Plane>& out, const OctaveStream& s)
    {
        const std::vector<float>& taps = taps_[i];
        const int L = static_cast<int>(taps.size());
        const auto n = static_cast<std::int64_t>(in.size());
        const int bands = bands_for(n, s.Y);
        if (bands > 1 && banded_.size() < static_cast<std::size_t>(n) * s.P) banded_.resize(static_cast<std::size_t>(n) * s.P);
        auto rows = [&s, bands](std::int64_t b) { return static_cast<int>(static_cast<std::int64_t>(s.Y) * b / bands); };
        bool failed = false;
#pragma omp parallel if (n > 1 || bands > 1)
        {
            std::vector<float> padded;
            bool ready = true;
            try {
                padded.assign(static_cast<std::size_t>(s.X) + static_cast<std::size_t>(L), 0.0f);
            } catch (...) {
                ready = false;
#pragma omp atomic write
                failed = true;
            }
            if (bands == 1) {
                float* scratch = thread_scratch(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t k = 0; k < n; ++k)
                    if (ready)
                        kernels_.xy(taps.data(), L, in[static_cast<std::size_t>(k)], out[static_cast<std::size_t>(k)].get(),
                                    s.X, s.Y, padded.data(), scratch);
            } else {
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t item = 0; item < n * bands; ++item) {
                    const std::int64_t k = item / bands, b = item % bands;
                    if (ready)
                        kernels_.rows_x(taps.data(), L, in[static_cast<std::size_t>(k)],
                                        banded_.data() + static_cast<std::size_t>(k) * s.P, s.X, rows(b), rows(b + 1),
                                        padded.data());
                }
#pragma omp for schedule(dynamic, 1)
                for (std::int64_t item = 0; item < n * bands; ++item) {
                    const std::int64_t k = item / bands, b = item % bands;
                    if (!failed)
                        kernels_.rows_y(taps.data(), L, banded_.data() + static_cast<std::size_t>(k) * s.P,
                                        out[static_cast<std::size_t>(k)].get(), s.X, s.Y, rows(b), rows(b + 1));
                }
            }
        }
        if (failed) throw std::bad_alloc();
    }

    // Does whatever the planes there allow, octave after octave, until
    // nothing more can be done.
    void pump()
    {
        bool moved = true;
        while (moved) {
            moved = false;
            for (std::size_t o = 0; o < octaves_.size(); ++o) {
                OctaveStream& s = *octaves_[o];
                for (int i = o == 0 && feeds_input_ ? 0 : 1; i < GAUSSIAN_LEVELS; ++i) moved = smooth(s, i) || moved;
                for (int t = 0; t < TRIPLES; ++t) {
                    moved = difference(s, t) || moved;
                    moved = scan(s, t) || moved;
                    moved = describe_ready(s, t) || moved;
                }
                std::int64_t wanted = std::numeric_limits<std::int64_t>::max();  // the next G[0] plane to make
                if (o + 1 < octaves_.size()) {
                    moved = subsample_into(s, *octaves_[o + 1]) || moved;
                    if (octaves_[o + 1]->g[0].end() < octaves_[o + 1]->Z) wanted = octaves_[o + 1]->g[0].end();
                } else if (to_base_) {
                    moved = subsample_into_base(s) || moved;
                    if (based_ < s.Z / 2) wanted = based_;
                }
                trim(s, wanted);
            }
        }
    }

    // New planes first .. first + n - 1 of G[i]: kept for the images, and
    // x-y smoothed for G[i + 1].
    void add_level_planes(OctaveStream& s, int i, std::int64_t first, std::vector<Plane>& planes)
    {
        const auto n = static_cast<std::int64_t>(planes.size());
        if (options_.images) {
            const std::int64_t middle = s.Z / 2;
            if (middle >= first && middle < first + n)
                copy_own(s, planes[static_cast<std::size_t>(middle - first)].get(), s.X, s.cols.x0, s.out.middle[i]);
            if (i >= 1 && i <= TRIPLES) {
                std::vector<float>& c = s.out.columns[i - 1];
                const std::ptrdiff_t X = s.X;
                for (int column = 0; column < 3; ++column) {
                    const int x = s.GX / 2 - 1 + column;
                    if (x < s.cols.own_lo || x >= s.cols.own_hi) continue;
                    for (std::int64_t k = 0; k < n; ++k) {
                        const float* p = planes[static_cast<std::size_t>(k)].get() + (x - s.cols.x0);
                        for (std::ptrdiff_t y = 0; y < s.Y; ++y)
                            c[static_cast<std::size_t>(((first + k) * s.Y + y) * 3 + column)] = p[y * X];
                    }
                }
            }
        }
        if (i + 1 < GAUSSIAN_LEVELS) {
            std::vector<const float*> in;
            for (const Plane& p : planes) in.push_back(p.get());
            std::vector<Plane> out = take(s, n);
            xy_pass(i + 1, in, out, s);
            for (Plane& p : out) s.xy[i + 1].push(std::move(p));
        }
        for (Plane& p : planes) s.g[i].push(std::move(p));
    }

    // The z pass for every plane of G[i] whose x-y smoothed planes are there.
    bool smooth(OctaveStream& s, int i)
    {
        const std::vector<float>& taps = taps_[i];
        const int L = static_cast<int>(taps.size()), h = L / 2;
        Ring& from = s.xy[i];
        const std::int64_t z = s.g[i].end();
        if (z >= s.Z) return false;
        const std::int64_t last = from.end() >= s.Z ? s.Z - 1 : from.end() - 1 - h;
        if (last < z) return false;
        // A few planes at a time, so that the levels after this one take
        // them and free what they no longer need before more are made.
        const std::int64_t n = std::min(last - z + 1, slab_);
        std::vector<const float*> in(static_cast<std::size_t>(n + L - 1));
        for (std::int64_t k = 0; k < n + L - 1; ++k) {
            const std::int64_t p = z - h + k;
            in[static_cast<std::size_t>(k)] = p < 0 || p >= s.Z ? nullptr : from.at(p);
        }
        std::vector<Plane> out = take(s, n);
        std::vector<float*> targets;
        for (Plane& p : out) targets.push_back(p.get());
        // Runs of samples, every output plane made from the same run.
        constexpr std::int64_t RUN = 4096;
        const auto samples = static_cast<std::int64_t>(s.P);
        const std::int64_t runs = (samples + RUN - 1) / RUN;
        parallel_for(runs, [&](std::int64_t r) {
            kernels_.z(taps.data(), L, in.data(), targets.data(), static_cast<int>(n), r * RUN,
                       std::min(samples, (r + 1) * RUN), thread_block(omp_get_thread_num()));
        });
        add_level_planes(s, i, z, out);
        from.drop_below(s.g[i].end() - h, s.pool);
        return true;
    }

    // The centre DoG planes of triple t, G[t + 1] - G[t + 2], as far as the
    // four levels of the triple reach.
    bool difference(OctaveStream& s, int t)
    {
        Ring& c = s.centre[t];
        const std::int64_t first = c.end();
        std::int64_t end = s.g[t].end();
        for (int l = t + 1; l <= t + 3; ++l) end = std::min(end, s.g[l].end());
        if (first >= end) return false;
        std::vector<Plane> out = take(s, end - first);
        // Runs of samples of every plane, so that a few planes are shared
        // by every thread too.
        constexpr std::size_t RUN = 16384;
        const auto runs = static_cast<std::int64_t>((s.P + RUN - 1) / RUN);
        parallel_for((end - first) * runs, [&](std::int64_t item) {
            const std::int64_t k = item / runs;
            const std::size_t begin = static_cast<std::size_t>(item % runs) * RUN, stop = std::min(s.P, begin + RUN);
            const float* a = s.g[t + 1].at(first + k);
            const float* b = s.g[t + 2].at(first + k);
            float* d = out[static_cast<std::size_t>(k)].get();
            for (std::size_t i = begin; i < stop; ++i) d[i] = a[i] - b[i];
        });
        for (Plane& p : out) c.push(std::move(p));
        return true;
    }

    // The peaks of every centre plane of triple t whose neighbours are there,
    // fitted at once; each goes on to wait for its description.
    bool scan(OctaveStream& s, int t)
    {
        const std::int64_t z = s.scanned[t];
        if (z > s.Z - 2) return false;
        std::int64_t end = s.centre[t].end();
        for (int l = t; l <= t + 3; ++l) end = std::min(end, s.g[l].end());
        const std::int64_t last = std::min(end - 2, static_cast<std::int64_t>(s.Z) - 2);
        if (last < z) return false;
        const std::int64_t n = last - z + 1;

        struct Found {
            std::vector<Peak> peaks[LISTS];
            std::vector<Feature> fitted[LISTS];  // only x, y, z, scale are used
            std::vector<Note> notes[LISTS];      // index: in this plane's list
            std::vector<Key> keys[LISTS];
        };
        // Every plane, or when there are fewer planes than threads, every
        // band of rows of each, found apart and taken in order.
        const int bands = bands_for(n, s.Y);
        std::vector<Found> found(static_cast<std::size_t>(n * bands));
        const RowScan scan_row = row_scan_for(options_.isa);
        const float* sigma = table_.sigma + t;
        parallel_for(n * bands, [&](std::int64_t item) {
            const std::int64_t k = item / bands;
            const auto band = static_cast<int>(item % bands);
            const std::int64_t zc = z + k;
            Found& f = found[static_cast<std::size_t>(item)];
            TriplePlanes planes{};
            for (int l = 0; l < 4; ++l)
                for (int d = 0; d < 3; ++d) planes.g[l][d] = s.g[t + l].at(zc - 1 + d);
            const float* centre[3] = {s.centre[t].at(zc - 1), s.centre[t].at(zc), s.centre[t].at(zc + 1)};
            std::vector<int> xs(2 * static_cast<std::size_t>(s.X));
            scan_triple_rows(planes, centre, s.X, s.Y, static_cast<int>(zc), scan_row,
                             static_cast<int>(static_cast<std::int64_t>(s.Y) * band / bands),
                             static_cast<int>(static_cast<std::int64_t>(s.Y) * (band + 1) / bands), f.peaks[0],
                             f.peaks[1], xs.data());
            // A strip answers for its own columns, at their places in the octave.
            const int x0 = s.cols.x0;
            if (s.cols.own_lo > 0 || s.cols.own_hi < s.GX)
                for (std::vector<Peak>& peaks : f.peaks) {
                    peaks.erase(std::remove_if(peaks.begin(), peaks.end(),
                                               [&s, x0](const Peak& p) {
                                                   return p.x + x0 < s.cols.own_lo || p.x + x0 >= s.cols.own_hi;
                                               }),
                                peaks.end());
                    for (Peak& p : peaks) p.x += x0;
                }
            const std::ptrdiff_t X = s.X;
            for (int list = 0; list < LISTS; ++list) {
                for (const Peak& peak : f.peaks[list]) {
                    Feature record;
                    const auto index = static_cast<std::int64_t>(f.fitted[list].size());
                    const MessageSink notes = [&f, list, index](const std::string& text) {
                        f.notes[list].push_back(Note{index, text});
                    };
                    auto value = [&planes, X, x0, zc](int d, int x, int y, int zz) {
                        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * X + (x - x0);
                        const auto at = static_cast<std::size_t>(zz - zc + 1);
                        return planes.g[d][at][i] - planes.g[d + 1][at][i];
                    };
                    refine_peak(record, peak, value, sigma, notes);
                    f.fitted[list].push_back(record);
                    f.keys[list].push_back((static_cast<Key>(zc) * s.Y + peak.y) * s.GX + peak.x);
                }
            }
        });

        for (Found& f : found) {
            for (int list = 0; list < LISTS; ++list) {
                TripleResults& results = s.out.results[t];
                for (Note& note : f.notes[list])
                    results.notes[list].push_back(Note{f.keys[list][static_cast<std::size_t>(note.index)], std::move(note.text)});
                for (std::size_t j = 0; j < f.fitted[list].size(); ++j) {
                    const Feature& r = f.fitted[list][j];
                    const Key index = f.keys[list][j];
                    results.found[list].push_back(index);
                    // A position or scale that is not a number has no window:
                    // the description refuses it without reading a plane.
                    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.z) ||
                        !std::isfinite(r.scale))
                        continue;
                    const double scale = std::fabs(static_cast<double>(r.scale));
                    // The frame window reads planes int(z) -+ (r + 1), the
                    // patch's interpolation floor(z -+ 2 scale -+ 0.5) and
                    // the plane after: all within reach of floor(z).
                    const double reach = std::max(scale + 0.5, 2.0 + 2.0 * scale) + 1.0;
                    const double at = std::floor(static_cast<double>(r.z));
                    const double limit = static_cast<double>(s.Z) - 1.0;
                    const auto lo = static_cast<std::int64_t>(std::clamp(at - reach, 0.0, limit));
                    const auto hi = static_cast<std::int64_t>(std::clamp(at + reach, 0.0, limit));
                    if (lo < s.g[t + 1].first) throw WindowExceeded{};
                    // Likewise across: a strip's own peak must not reach
                    // columns its margin spoils.
                    if (s.cols.own_lo > 0 || s.cols.own_hi < s.GX) {
                        const double across = std::floor(static_cast<double>(r.x));
                        const double right = static_cast<double>(s.GX) - 1.0;
                        if (std::clamp(across - reach, 0.0, right) < s.cols.exact_lo[t + 1] ||
                            std::clamp(across + reach, 0.0, right) >= s.cols.exact_hi[t + 1])
                            throw WindowExceeded{};
                    }
                    s.pending[t].push_back(Pending{index, list, r.x, r.y, r.z, r.scale, lo, hi});
                }
            }
        }
        s.scanned[t] = last + 1;
        return true;
    }

    // Describes the waiting peaks of triple t whose planes are all there.
    bool describe_ready(OctaveStream& s, int t)
    {
        const Ring& level = s.g[t + 1];
        std::vector<Pending>& pending = s.pending[t];
        auto ready_end = std::partition(pending.begin(), pending.end(),
                                        [&level](const Pending& p) { return p.hi < level.end(); });
        const auto n = static_cast<std::int64_t>(ready_end - pending.begin());
        if (n == 0) return false;

        std::vector<const float*> planes;
        for (std::int64_t z = level.first; z < level.end(); ++z) planes.push_back(level.at(z));
        const LevelPlanes in{s.GX, s.Y, s.Z, planes.data(), static_cast<int>(level.first), s.cols.x0, s.X};
        const bool keep = options_.keep_patches;
        std::vector<Stored> described(static_cast<std::size_t>(n));
        std::vector<char> accepted(static_cast<std::size_t>(n), 0);
        std::vector<float> patches;
        if (keep) patches.resize(static_cast<std::size_t>(n) * PATCH_SIZE);
        parallel_for(n, [&](std::int64_t k) {
            const Pending& p = pending[static_cast<std::size_t>(k)];
            Feature record;
            std::memset(&record, 0, offsetof(Feature, patch));
            record.x = p.x;
            record.y = p.y;
            record.z = p.z;
            record.scale = p.scale;
            if (describe_feature_in_planes(record, in, keep) != 0) return;
            described[static_cast<std::size_t>(k)] = Stored::of(record, p.index);
            if (keep)
                std::memcpy(patches.data() + static_cast<std::size_t>(k) * PATCH_SIZE, record.patch,
                            sizeof record.patch);
            accepted[static_cast<std::size_t>(k)] = 1;
        });
        TripleResults& r = s.out.results[t];
        for (std::int64_t k = 0; k < n; ++k) {
            if (!accepted[static_cast<std::size_t>(k)]) continue;
            Stored out = described[static_cast<std::size_t>(k)];
            if (keep) {
                out.patch = r.patches.size();
                const float* from = patches.data() + static_cast<std::size_t>(k) * PATCH_SIZE;
                r.patches.insert(r.patches.end(), from, from + PATCH_SIZE);
            }
            r.stored[pending[static_cast<std::size_t>(k)].list].push_back(out);
        }
        pending.erase(pending.begin(), ready_end);
        return true;
    }

    // G[0] planes of the next octave: every second sample of G[3] plane 2k.
    bool subsample_into(OctaveStream& s, OctaveStream& next)
    {
        const std::int64_t first = next.g[0].end();
        std::int64_t k = first;
        while (k < next.Z && 2 * k < s.g[3].end()) ++k;
        if (k == first) return false;
        std::vector<Plane> out = take(next, k - first);
        const std::ptrdiff_t X = s.X;
        parallel_for(k - first, [&](std::int64_t j) {
            const float* from = s.g[3].at(2 * (first + j));
            float* to = out[static_cast<std::size_t>(j)].get();
            for (std::ptrdiff_t y = 0; y < next.Y; ++y)
                for (std::ptrdiff_t x = 0; x < next.X; ++x) to[y * next.X + x] = from[(2 * y) * X + 2 * x];
        });
        add_level_planes(next, 0, first, out);
        return true;
    }

    // The same, for the own columns of the next octave kept whole in base_.
    bool subsample_into_base(OctaveStream& s)
    {
        const Extent& e = extents_[static_cast<std::size_t>(s.octave) + 1];
        const std::int64_t first = based_;
        std::int64_t k = first;
        while (k < e.z && 2 * k < s.g[3].end()) ++k;
        if (k == first) return false;
        const std::ptrdiff_t X = s.X, x0 = s.cols.x0, lo = base_columns_.own_lo, hi = base_columns_.own_hi;
        parallel_for(k - first, [&](std::int64_t j) {
            const float* from = s.g[3].at(2 * (first + j));
            float* to = base_.data() + static_cast<std::size_t>(first + j) * static_cast<std::size_t>(e.x) *
                                           static_cast<std::size_t>(e.y);
            for (std::ptrdiff_t y = 0; y < e.y; ++y)
                for (std::ptrdiff_t x = lo; x < hi; ++x) to[y * e.x + x] = from[(2 * y) * X + (2 * x - x0)];
        });
        based_ = k;
        return true;
    }

    // Gives back the planes nothing needs any more; wanted is the next
    // octave's next G[0] plane (none: the largest value).
    void trim(OctaveStream& s, std::int64_t wanted)
    {
        const std::int64_t Z = s.Z;
        for (int l = 0; l < GAUSSIAN_LEVELS; ++l) {
            std::int64_t keep = s.g[l].end();
            for (int t = 0; t < TRIPLES; ++t) {
                if (l < t || l > t + 3) continue;
                if (s.scanned[t] <= Z - 2) keep = std::min(keep, s.scanned[t] - 1);
                if ((l == t + 1 || l == t + 2) && s.centre[t].end() < Z) keep = std::min(keep, s.centre[t].end());
            }
            if (l >= 1 && l <= TRIPLES) {
                const int t = l - 1;
                if (keep_all_) keep = 0;
                for (const Pending& p : s.pending[t]) keep = std::min(keep, p.lo);
                if (s.scanned[t] <= Z - 2) keep = std::min(keep, s.scanned[t] - 1 - margin_[t]);
            }
            if (l == 3 && wanted < std::numeric_limits<std::int64_t>::max()) keep = std::min(keep, 2 * wanted);
            s.g[l].drop_below(keep, s.pool);
        }
        for (int t = 0; t < TRIPLES; ++t) s.centre[t].drop_below(s.scanned[t] - 1, s.pool);
    }

    PlaneSource& source_;
    StreamOptions options_;
    SmoothKernels kernels_;
    std::vector<Extent> extents_;  // every octave that runs, and the one after the last
    std::vector<float> taps_[GAUSSIAN_LEVELS];
    const SigmaTable table_;
    std::int64_t margin_[TRIPLES] = {};
    bool keep_all_ = false;
    bool feeds_input_ = true;  // the first stream blurs the input (else it is given G[0])
    bool to_base_ = false;     // the last stream feeds base_
    std::vector<float> base_;  // G[0] of the first octave after the strips
    Columns base_columns_;     // the columns of base_ this run feeds
    std::int64_t based_ = 0;   // the next plane of base_ to feed
    std::int64_t slab_ = 1;
    std::vector<std::vector<float>> scratch_;
    std::vector<std::vector<float>> blocks_;
    std::vector<float> banded_;  // the x passes of planes split into bands
    std::vector<std::unique_ptr<OctaveOutput>> outputs_;  // every octave
    std::vector<std::unique_ptr<OctaveStream>> octaves_;  // the octaves the current run streams
    std::vector<float> input_middle_;
    int replay_ = 0;
};

}  // namespace

std::unique_ptr<OctavePasses> make_streamed_passes(PlaneSource& source, const StreamOptions& options)
{
    return std::make_unique<StreamedPasses>(source, options);
}

}  // namespace quorvex
