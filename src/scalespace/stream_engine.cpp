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

#include "scalespace/stream_engine.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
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
    SmoothPlanesZ z;
};

SmoothKernels kernels_for(Isa isa)
{
    switch (isa_supported(isa) ? isa : Isa::baseline) {
    case Isa::avx512: return {smooth_plane_xy_avx512, smooth_planes_z_avx512};
    case Isa::avx2: return {smooth_plane_xy_avx2, smooth_planes_z_avx2};
    case Isa::baseline: break;
    }
    return {smooth_plane_xy_baseline, smooth_planes_z_baseline};
}

constexpr int LISTS = 2;  // minima, then maxima
constexpr int TRIPLES = 3;

// A fitted peak waiting for the planes of its description.
struct Pending {
    std::int64_t index;  // in its list
    int list;
    float x, y, z, scale;
    std::int64_t lo, hi;  // the planes of G[t + 1] it reads
};

// An accepted record without its patch.
struct Stored {
    std::int64_t index;
    float x, y, z, scale;
    float frame[9];
    float eigenvalues[3];
    std::size_t patch;  // its samples in the triple's patches, when kept
};

struct Note {
    std::int64_t index;
    std::string text;
};

// A triple's results until they are handed on. Deques grow without
// copying what they hold, so a run with many keypoints never needs room for
// them twice.
struct TripleResults {
    std::int64_t found[LISTS] = {0, 0};
    std::deque<Stored> stored[LISTS];
    std::deque<Note> notes[LISTS];
    std::deque<float> patches;
};

// A description reaching below the planes kept: the sweep starts again,
// keeping them all.
struct WindowExceeded {};

struct OctaveStream {
    int X, Y, Z;
    std::size_t P;  // samples in a plane
    PlanePool pool;
    Ring xy[GAUSSIAN_LEVELS];  // xy[i]: x-y smoothed planes of the level G[i] is made from
    Ring g[GAUSSIAN_LEVELS];
    Ring centre[TRIPLES];      // DoG level t + 1, the centre of triple t
    std::int64_t scanned[TRIPLES] = {1, 1, 1};  // the next centre plane
    std::vector<Pending> pending[TRIPLES];
    TripleResults results[TRIPLES];
    // The planes of the diagnostic images: the middle x-y plane of every
    // level, and columns x = X/2 - 1 .. X/2 + 1 of G[t + 1] for the gradients.
    std::vector<float> middle[GAUSSIAN_LEVELS];
    std::vector<float> columns[TRIPLES];

    OctaveStream(const Extent& e, bool images)
        : X(e.x), Y(e.y), Z(e.z),
          P(static_cast<std::size_t>(e.x) * static_cast<std::size_t>(e.y)),
          pool(P)
    {
        if (!images) return;
        for (auto& m : middle) m.resize(P);
        for (auto& c : columns) c.resize(3 * static_cast<std::size_t>(Y) * static_cast<std::size_t>(Z));
    }
};

bool fits(const Extent& e)
{
    return e.x > 2 && e.y > 2 && e.z > 2;
}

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

    Extent size() const override { return extents_[static_cast<std::size_t>(replay_)]; }

    void make_base(float sigma) override
    {
        taps_[0] = gaussian_taps(sigma, SMOOTHING_CUTOFF);
        try {
            sweep(false);
        } catch (const WindowExceeded&) {
            sweep(true);
        }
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
        const OctaveStream& s = octave();
        for (std::size_t k = 0; k < s.P; ++k) plane[k] = s.middle[j][k] - s.middle[j + 1][k];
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
        const OctaveStream& s = octave();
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
    void describe(int t, const PeakList&, const PeakList&, const float*, const RecordSink& accept,
                  const MessageSink& messages) override
    {
        TripleResults& r = octave().results[t];
        constexpr std::int64_t BATCH = 256;
        Feature record;
        std::memset(&record, 0, sizeof record);
        for (int list = 0; list < LISTS; ++list) {
            std::deque<Stored>& stored = r.stored[list];
            std::sort(stored.begin(), stored.end(),
                      [](const Stored& a, const Stored& b) { return a.index < b.index; });
            std::size_t next_note = 0, next_record = 0;
            for (std::int64_t start = 0; start < r.found[list]; start += BATCH) {
                const std::int64_t end = start + BATCH;
                for (; next_note < r.notes[list].size() && r.notes[list][next_note].index < end; ++next_note)
                    report(messages, r.notes[list][next_note].text);
                for (; next_record < stored.size() && stored[next_record].index < end; ++next_record) {
                    const Stored& s = stored[next_record];
                    record.x = s.x;
                    record.y = s.y;
                    record.z = s.z;
                    record.scale = s.scale;
                    std::memcpy(record.frame, s.frame, sizeof record.frame);
                    std::memcpy(record.eigenvalues, s.eigenvalues, sizeof record.eigenvalues);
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
    OctaveStream& octave() { return *octaves_[static_cast<std::size_t>(replay_)]; }
    const OctaveStream& octave() const { return *octaves_[static_cast<std::size_t>(replay_)]; }

    // Working storage of each thread, made before the sweep and kept to its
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

    // Reads the source once and does the work of every octave.
    void sweep(bool keep_all)
    {
        keep_all_ = keep_all;
        octaves_.clear();
        for (std::size_t o = 0; o + 1 < extents_.size(); ++o)
            octaves_.push_back(std::make_unique<OctaveStream>(extents_[o], options_.images));

        const Extent in = extents_[0];
        const std::size_t P = static_cast<std::size_t>(in.x) * static_cast<std::size_t>(in.y);
        const std::int64_t middle = in.z > 1 ? in.z / 2 : 0;
        if (options_.images) input_middle_.assign(P, 0.0f);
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
                in_memory = (planes[static_cast<std::size_t>(k)] = source_.plane_in_memory(z0 + k)) != nullptr;
            if (!in_memory) {
                buffer.resize(static_cast<std::size_t>(count) * P);
                source_.read(z0, count, buffer.data());
                for (std::int64_t k = 0; k < count; ++k)
                    planes[static_cast<std::size_t>(k)] = buffer.data() + static_cast<std::size_t>(k) * P;
            }
            if (options_.images && middle >= z0 && middle < z0 + count)
                std::copy(planes[static_cast<std::size_t>(middle - z0)],
                          planes[static_cast<std::size_t>(middle - z0)] + P, input_middle_.begin());
            if (!octaves_.empty()) {
                OctaveStream& s = *octaves_[0];
                std::vector<Plane> out = take(s, count);
                xy_pass(0, planes, out, s);
                for (Plane& p : out) s.xy[0].push(std::move(p));
                pump();
            }
            if (options_.tick) options_.tick();
        }
        for (const auto& s : octaves_) {
            bool done = true;
            for (int t = 0; t < TRIPLES; ++t) done = done && s->scanned[t] > s->Z - 2 && s->pending[t].empty();
            if (!done) throw std::logic_error("the streamed passes left work undone");
        }
        for (const auto& s : octaves_)
            for (int i = 0; i < GAUSSIAN_LEVELS; ++i) {
                s->xy[i].drop_below(s->xy[i].end(), s->pool);
                s->g[i].drop_below(s->g[i].end(), s->pool);
            }
        for (const auto& s : octaves_) s->pool = PlanePool(s->P);
        scratch_.clear();
        blocks_.clear();
    }

    static std::vector<Plane> take(OctaveStream& s, std::int64_t n)
    {
        std::vector<Plane> out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::int64_t k = 0; k < n; ++k) out.push_back(s.pool.take());
        return out;
    }

    // The x-y pass of the blur that makes level i, of each plane of in.
    void xy_pass(int i, const std::vector<const float*>& in, std::vector<Plane>& out, const OctaveStream& s)
    {
        const std::vector<float>& taps = taps_[i];
        const int L = static_cast<int>(taps.size());
        const auto n = static_cast<std::int64_t>(in.size());
        bool failed = false;
#pragma omp parallel if (n > 1)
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
            float* scratch = thread_scratch(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t k = 0; k < n; ++k)
                if (ready)
                    kernels_.xy(taps.data(), L, in[static_cast<std::size_t>(k)], out[static_cast<std::size_t>(k)].get(),
                                s.X, s.Y, padded.data(), scratch);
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
                for (int i = o == 0 ? 0 : 1; i < GAUSSIAN_LEVELS; ++i) moved = smooth(s, i) || moved;
                for (int t = 0; t < TRIPLES; ++t) {
                    moved = difference(s, t) || moved;
                    moved = scan(s, t) || moved;
                    moved = describe_ready(s, t) || moved;
                }
                if (o + 1 < octaves_.size()) moved = subsample_into(s, *octaves_[o + 1]) || moved;
                trim(s, o + 1 < octaves_.size() ? octaves_[o + 1].get() : nullptr);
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
            if (middle >= first && middle < first + n) {
                const float* p = planes[static_cast<std::size_t>(middle - first)].get();
                std::copy(p, p + s.P, s.middle[i].begin());
            }
            if (i >= 1 && i <= TRIPLES) {
                std::vector<float>& c = s.columns[i - 1];
                const std::ptrdiff_t X = s.X, x0 = s.X / 2 - 1;
                for (std::int64_t k = 0; k < n; ++k) {
                    const float* p = planes[static_cast<std::size_t>(k)].get();
                    for (std::ptrdiff_t y = 0; y < s.Y; ++y)
                        for (int column = 0; column < 3; ++column)
                            c[static_cast<std::size_t>(((first + k) * s.Y + y) * 3 + column)] = p[y * X + x0 + column];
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
        parallel_for(end - first, [&](std::int64_t k) {
            const float* a = s.g[t + 1].at(first + k);
            const float* b = s.g[t + 2].at(first + k);
            float* d = out[static_cast<std::size_t>(k)].get();
            for (std::size_t i = 0; i < s.P; ++i) d[i] = a[i] - b[i];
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
        };
        std::vector<Found> found(static_cast<std::size_t>(n));
        const RowScan scan_row = row_scan_for(options_.isa);
        const float* sigma = table_.sigma + t;
        parallel_for(n, [&](std::int64_t k) {
            const std::int64_t zc = z + k;
            Found& f = found[static_cast<std::size_t>(k)];
            TriplePlanes planes{};
            for (int l = 0; l < 4; ++l)
                for (int d = 0; d < 3; ++d) planes.g[l][d] = s.g[t + l].at(zc - 1 + d);
            const float* centre[3] = {s.centre[t].at(zc - 1), s.centre[t].at(zc), s.centre[t].at(zc + 1)};
            std::vector<int> xs(2 * static_cast<std::size_t>(s.X));
            scan_triple_plane(planes, centre, s.X, s.Y, static_cast<int>(zc), scan_row, f.peaks[0], f.peaks[1],
                              xs.data());
            const std::ptrdiff_t X = s.X;
            for (int list = 0; list < LISTS; ++list) {
                for (const Peak& peak : f.peaks[list]) {
                    Feature record;
                    const auto index = static_cast<std::int64_t>(f.fitted[list].size());
                    const MessageSink notes = [&f, list, index](const std::string& text) {
                        f.notes[list].push_back(Note{index, text});
                    };
                    auto value = [&planes, X, zc](int d, int x, int y, int zz) {
                        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * X + x;
                        const auto at = static_cast<std::size_t>(zz - zc + 1);
                        return planes.g[d][at][i] - planes.g[d + 1][at][i];
                    };
                    refine_peak(record, peak, value, sigma, notes);
                    f.fitted[list].push_back(record);
                }
            }
        });

        for (std::int64_t k = 0; k < n; ++k) {
            Found& f = found[static_cast<std::size_t>(k)];
            for (int list = 0; list < LISTS; ++list) {
                std::int64_t& counter = s.results[t].found[list];
                const std::int64_t base = counter;
                for (Note& note : f.notes[list])
                    s.results[t].notes[list].push_back(Note{base + note.index, std::move(note.text)});
                for (const Feature& r : f.fitted[list]) {
                    const std::int64_t index = counter++;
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
        const LevelPlanes in{s.X, s.Y, s.Z, planes.data(), static_cast<int>(level.first)};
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
            Stored& out = described[static_cast<std::size_t>(k)];
            out.index = p.index;
            out.x = record.x;
            out.y = record.y;
            out.z = record.z;
            out.scale = record.scale;
            std::memcpy(out.frame, record.frame, sizeof out.frame);
            std::memcpy(out.eigenvalues, record.eigenvalues, sizeof out.eigenvalues);
            if (keep)
                std::memcpy(patches.data() + static_cast<std::size_t>(k) * PATCH_SIZE, record.patch,
                            sizeof record.patch);
            accepted[static_cast<std::size_t>(k)] = 1;
        });
        TripleResults& r = s.results[t];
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

    // Gives back the planes nothing needs any more.
    void trim(OctaveStream& s, const OctaveStream* next)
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
            if (l == 3 && next != nullptr && next->g[0].end() < next->Z) keep = std::min(keep, 2 * next->g[0].end());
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
    std::int64_t slab_ = 1;
    std::vector<std::vector<float>> scratch_;
    std::vector<std::vector<float>> blocks_;
    std::vector<std::unique_ptr<OctaveStream>> octaves_;
    std::vector<float> input_middle_;
    int replay_ = 0;
};

}  // namespace

std::unique_ptr<OctavePasses> make_streamed_passes(PlaneSource& source, const StreamOptions& options)
{
    return std::make_unique<StreamedPasses>(source, options);
}

}  // namespace quorvex
