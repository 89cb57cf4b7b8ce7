/*
 * Carries one octave, or one strip of its columns, through the streamed passes a few planes at a
 * time. Planes arrive through stream_feed or stream_subsample and are smoothed in x-y into xy[i]
 * and in z into the Gaussian queues g[i]. They are then differenced into each triple's centre DoG
 * planes and scanned for peaks, which are refined at once and described once every plane of their
 * window is made; results go into the octave's OctaveResults, keyed by peak place. Each step does
 * only what the planes already made allow and reports whether it moved, stream_trim frees planes
 * no step still needs, and stream_finished tells when the octave is through.
 */
#include "scalespace/octave_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "keypoints/describe.h"
#include "keypoints/local_frame.h"
#include "scalespace/keypoint_pass.h"

namespace quorvex {

// An ISA the machine lacks falls back to the baseline kernels, as Isa::baseline itself does.
SmoothKernels smooth_kernels_for(Isa isa)
{
    switch (isa_supported(isa) ? isa : Isa::baseline) {
    case Isa::avx512: return {smooth_plane_xy_avx512, smooth_rows_x_avx512, smooth_rows_y_avx512, smooth_planes_z_avx512};
    case Isa::avx2: return {smooth_plane_xy_avx2, smooth_rows_x_avx2, smooth_rows_y_avx2, smooth_planes_z_avx2};
    case Isa::baseline: break;
    }
    return {smooth_plane_xy_baseline, smooth_rows_x_baseline, smooth_rows_y_baseline, smooth_planes_z_baseline};
}

// Runs body's n items on the team, giving it a callback that polls progress when progress is set;
// lead is passed on unchanged.
void SweepContext::parallel(std::int64_t n, const ThreadTeam::Body& body, const std::function<void()>& lead) const
{
    RunProgress* p = progress;
    team->run(
        n, body,
        [p] {
            if (p != nullptr) p->poll();
        },
        lead);
}

// Moves from started_at to 1 in proportion to the samples made. For example, started_at 0.2 with
// half of total made gives 0.2 + 0.8 * 0.5 = 0.6; a total of zero or less gives started_at, and
// the share is capped at 1.
double SweepContext::fraction() const
{
    if (total <= 0.0) return started_at;
    return started_at + (1.0 - started_at) * std::min(1.0, made / total);
}

// X is the strip's width and GX the octave's; P, the samples of one strip plane, sizes every plane
// the pool hands out.
OctaveStream::OctaveStream(int index, const Columns& c, OctaveResults& o)
    : X(c.width), Y(o.Y), Z(o.Z), GX(o.X), octave(index), cols(c),
      P(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(o.Y)), pool(P), out(o)
{
}

namespace {

// Bands of rows each of a few planes is split into, so that the threads
// share the work evenly: about four pieces per thread in all, none under
// eight rows.
int bands_for(const SweepContext& c, std::int64_t planes, int rows)
{
    const std::int64_t threads = c.team->size();
    if (threads < 2 || planes >= 4 * threads) return 1;
    // For example, 8 threads and 3 planes give ceil(32 / 3) = 11 bands, cut to 8 when Y = 64 (rows
    // / 8), so 24 pieces; fewer than 8 rows give 1 band.
    const std::int64_t bands = (4 * threads + planes - 1) / planes;
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(bands, rows / 8)));
}

// The stream's own columns of an x-y plane of the stream's octave, X wide
// from column x0, into the same columns of a whole plane.
void copy_own(const OctaveStream& s, const float* plane, std::ptrdiff_t X, std::ptrdiff_t x0, std::vector<float>& to)
{
    // lo - x0 turns octave column lo into the strip's column; rows of the whole plane are GX wide.
    const std::ptrdiff_t lo = s.cols.own_lo, n = s.cols.own_hi - s.cols.own_lo;
    for (std::ptrdiff_t y = 0; y < s.Y; ++y) std::copy_n(plane + y * X + (lo - x0), n, to.begin() + y * s.GX + lo);
}

// The thread's padded row for rows of X samples and a kernel of L taps,
// cleared: the kernels fill its middle and read its ends as the zero
// padding, and another level or stream may have filled other places.
float* padded_row(SweepContext& c, int thread, int X, int L)
{
    // Only X + L floats are cleared, the part a row of this width and kernel uses.
    std::vector<float>& row = c.padded[static_cast<std::size_t>(thread)];
    std::fill_n(row.begin(), static_cast<std::size_t>(X) + static_cast<std::size_t>(L), 0.0f);
    return row.data();
}

// The x-y pass of the blur that makes level i, of each plane of in: the
// planes shared out among the threads, or, when there are only a few, bands
// of their rows (pass x of every band, then pass y).
void xy_pass(SweepContext& c, int i, const std::vector<const float*>& in, std::vector<Plane>& out,
             const OctaveStream& s, const std::function<void()>& lead = {})
{
    const std::vector<float>& taps = c.taps[i];
    const int L = static_cast<int>(taps.size());
    const auto n = static_cast<std::int64_t>(in.size());
    const int bands = bands_for(c, n, s.Y);
    // One plane per item: the xy kernel does both directions with the thread's padded row and
    // scratch.
    if (bands == 1) {
        c.parallel(n, [&](std::int64_t k, int thread) {
            c.kernels.xy(taps.data(), L, in[static_cast<std::size_t>(k)], out[static_cast<std::size_t>(k)].get(), s.X,
                         s.Y, padded_row(c, thread, s.X, L), c.scratch[static_cast<std::size_t>(thread)].data());
        }, lead);
        return;
    }
    // banded only grows; it holds one x-smoothed plane of P samples per input plane between the
    // two sweeps.
    if (c.banded.size() < static_cast<std::size_t>(n) * s.P) c.banded.resize(static_cast<std::size_t>(n) * s.P);
    // Band b covers rows rows(b) up to rows(b + 1), so the bands tile all Y rows even when Y is
    // not a multiple of bands.
    auto rows = [&s, bands](std::int64_t b) { return static_cast<int>(static_cast<std::int64_t>(s.Y) * b / bands); };
    c.parallel(n * bands, [&](std::int64_t item, int thread) {
        const std::int64_t k = item / bands, b = item % bands;
        c.kernels.rows_x(taps.data(), L, in[static_cast<std::size_t>(k)],
                         c.banded.data() + static_cast<std::size_t>(k) * s.P, s.X, rows(b), rows(b + 1),
                         padded_row(c, thread, s.X, L));
    }, lead);
    // A second sweep is needed because a band's y pass reads x-smoothed rows of neighbouring
    // bands, which must all be finished first; lead goes only to the first sweep.
    c.parallel(n * bands, [&](std::int64_t item, int) {
        const std::int64_t k = item / bands, b = item % bands;
        c.kernels.rows_y(taps.data(), L, c.banded.data() + static_cast<std::size_t>(k) * s.P,
                         out[static_cast<std::size_t>(k)].get(), s.X, s.Y, rows(b), rows(b + 1));
    });
}

// New planes first .. first + n - 1 of G[i]: kept for the images, and x-y
// smoothed for G[i + 1].
void add_level_planes(SweepContext& c, OctaveStream& s, int i, std::int64_t first, std::vector<Plane>& planes)
{
    const auto n = static_cast<std::int64_t>(planes.size());
    // Only the plane at z = Z/2 is kept for the image, and a strip copies only its own columns
    // into it, so the strips together fill it.
    if (c.images) {
        const std::int64_t middle = s.Z / 2;
        if (middle >= first && middle < first + n)
            copy_own(s, planes[static_cast<std::size_t>(middle - first)].get(), s.X, s.cols.x0, s.out.middle[i]);
        // Levels 1 to 3 are G[t + 1] of triples 0 to 2, whose three centre columns feed
        // gradient_plane_from_columns.
        if (i >= 1 && i <= DOG_TRIPLES) {
            std::vector<float>& columns = s.out.columns[i - 1];
            const std::ptrdiff_t X = s.X;
            for (int column = 0; column < 3; ++column) {
                const int x = s.GX / 2 - 1 + column;
                // A column outside the strip's own range is left to the strip that owns it.
                if (x < s.cols.own_lo || x >= s.cols.own_hi) continue;
                for (std::int64_t k = 0; k < n; ++k) {
                    const float* p = planes[static_cast<std::size_t>(k)].get() + (x - s.cols.x0);
                    for (std::ptrdiff_t y = 0; y < s.Y; ++y)
                        columns[static_cast<std::size_t>(((first + k) * s.Y + y) * 3 + column)] = p[y * X];
                }
            }
        }
    }
    // Each new plane of G[i] is x-y smoothed toward G[i + 1] at once, and stream_smooth applies
    // the z pass later; G[5] has no next level.
    if (i + 1 < GAUSSIAN_LEVELS) {
        std::vector<const float*> in;
        for (const Plane& p : planes) in.push_back(p.get());
        std::vector<Plane> out = s.pool.take(n);
        xy_pass(c, i + 1, in, out, s);
        for (Plane& p : out) s.xy[i + 1].push(std::move(p));
    }
    // Moved into g[i] only after the x-y pass, which reads them.
    for (Plane& p : planes) s.g[i].push(std::move(p));
    c.made += static_cast<double>(n) * static_cast<double>(s.P);
    if (c.progress != nullptr) c.progress->advance(c.fraction());
}

}  // namespace

// Takes input planes from z0 onward, X wide. A strip, or an unblurred feed, first copies columns
// x0 to x0 + s.X - 1 into pool planes. Unblurred planes are G[0] itself; blurred ones get level
// 0's x-y pass and wait in xy[0] for stream_smooth, and the copies return to the pool.
void stream_feed(SweepContext& c, OctaveStream& s, std::int64_t z0, const std::vector<const float*>& planes, int X,
                 bool blur, const std::function<void()>& lead)
{
    const auto count = static_cast<std::int64_t>(planes.size());
    std::vector<const float*> in = planes;
    std::vector<Plane> columns;
    if (s.X != X || !blur) {
        columns = s.pool.take(count);
        // lead goes to whichever sweep runs first: the copy when not blurring, otherwise the x-y
        // pass.
        c.parallel(count, [&](std::int64_t k, int) {
            const float* from = planes[static_cast<std::size_t>(k)] + s.cols.x0;
            float* to = columns[static_cast<std::size_t>(k)].get();
            for (std::ptrdiff_t y = 0; y < s.Y; ++y)
                std::copy_n(from + y * static_cast<std::ptrdiff_t>(X), s.X, to + y * static_cast<std::ptrdiff_t>(s.X));
        }, blur ? std::function<void()>() : lead);
        for (std::int64_t k = 0; k < count; ++k) in[static_cast<std::size_t>(k)] = columns[static_cast<std::size_t>(k)].get();
    }
    if (!blur) {
        add_level_planes(c, s, 0, z0, columns);
        return;
    }
    std::vector<Plane> out = s.pool.take(count);
    xy_pass(c, 0, in, out, s, lead);
    for (Plane& p : out) s.xy[0].push(std::move(p));
    for (Plane& p : columns) s.pool.give(std::move(p));
}

// Makes the next planes of G[i] by the z pass over xy[i]; it returns false when G[i] is complete
// or the planes a new one needs are not yet made.
bool stream_smooth(SweepContext& c, OctaveStream& s, int i)
{
    const std::vector<float>& taps = c.taps[i];
    const int L = static_cast<int>(taps.size()), h = L / 2;
    PlaneQueue& from = s.xy[i];
    const std::int64_t z = s.g[i].end();
    if (z >= s.Z) return false;
    // Plane z needs xy planes z - h to z + h. For example, L = 9 (h = 4) with xy planes made up to
    // 19 allows G planes up to 15; once every xy plane is in, planes up to Z - 1 can be made.
    const std::int64_t last = from.end() >= s.Z ? s.Z - 1 : from.end() - 1 - h;
    if (last < z) return false;
    // A few planes at a time, so that the levels after this one take them
    // and free what they no longer need before more are made.
    const std::int64_t n = std::min(last - z + 1, c.shape.slab);
    // n + L - 1 pointers cover planes z - h to z + n - 1 + h; those beyond the faces are null.
    std::vector<const float*> in(static_cast<std::size_t>(n + L - 1));
    for (std::int64_t k = 0; k < n + L - 1; ++k) {
        const std::int64_t p = z - h + k;
        in[static_cast<std::size_t>(k)] = p < 0 || p >= s.Z ? nullptr : from.at(p);
    }
    std::vector<Plane> out = s.pool.take(n);
    std::vector<float*> targets;
    for (Plane& p : out) targets.push_back(p.get());
    // Runs of samples, every output plane made from the same run; small
    // planes are shared out by groups of output planes too, so that every
    // thread has a few pieces.
    constexpr std::int64_t RUN = 2 * SMOOTH_Z_TILE;
    const auto samples = static_cast<std::int64_t>(s.P);
    const std::int64_t runs = (samples + RUN - 1) / RUN;
    const std::int64_t wanted = 4 * static_cast<std::int64_t>(c.team->size());
    // For example, 8 threads want 32 pieces; with 5 runs that gives ceil(32 / 5) = 7 groups of
    // output planes, but never more than n.
    const std::int64_t groups = runs >= wanted ? 1 : std::min(n, (wanted + runs - 1) / runs);
    c.parallel(runs * groups, [&](std::int64_t item, int thread) {
        const std::int64_t r = item % runs, g = item / runs;
        const std::int64_t o0 = n * g / groups, o1 = n * (g + 1) / groups;
        c.kernels.z(taps.data(), L, in.data() + o0, targets.data() + o0, static_cast<int>(o1 - o0), r * RUN,
                    std::min(samples, (r + 1) * RUN), c.zeros[static_cast<std::size_t>(thread)].data());
    });
    add_level_planes(c, s, i, z, out);
    // The next plane to make, g[i].end(), reads xy planes from g[i].end() - h on, so earlier ones
    // return to the pool.
    from.drop_below(s.g[i].end() - h, s.pool);
    return true;
}

// Makes the centre DoG D[t + 1] = G[t + 1] - G[t + 2] of triple t, as far as all four levels G[t]
// to G[t + 3] reach, in runs of 16384 samples so that a few planes still occupy every thread.
bool stream_difference(SweepContext& c, OctaveStream& s, int t)
{
    PlaneQueue& centre = s.centre[t];
    const std::int64_t first = centre.end();
    std::int64_t end = s.g[t].end();
    for (int l = t + 1; l <= t + 3; ++l) end = std::min(end, s.g[l].end());
    if (first >= end) return false;
    std::vector<Plane> out = s.pool.take(end - first);
    // Runs of samples of every plane, so that a few planes are shared by
    // every thread too.
    constexpr std::size_t RUN = 16384;
    const auto runs = static_cast<std::int64_t>((s.P + RUN - 1) / RUN);
    c.parallel((end - first) * runs, [&](std::int64_t item, int) {
        const std::int64_t k = item / runs;
        const std::size_t begin = static_cast<std::size_t>(item % runs) * RUN, stop = std::min(s.P, begin + RUN);
        const float* a = s.g[t + 1].at(first + k);
        const float* b = s.g[t + 2].at(first + k);
        float* d = out[static_cast<std::size_t>(k)].get();
        for (std::size_t i = begin; i < stop; ++i) d[i] = a[i] - b[i];
    });
    for (Plane& p : out) centre.push(std::move(p));
    return true;
}

namespace {

// What the scan keeps of a fitted peak (a whole record holds its patch too).
struct Fitted {
    float x, y, z, scale;
};

}  // namespace

// Scans centre planes scanned[t] to last of triple t and refines each peak at once. Plane z needs
// planes z - 1 to z + 1 of the centre DoG and of G[t] to G[t + 3], hence end - 2, and Z - 2 is the
// last plane scanned.
StepOutcome stream_scan(SweepContext& c, OctaveStream& s, int t)
{
    const std::int64_t z = s.scanned[t];
    if (z > s.Z - 2) return StepOutcome::idle;
    std::int64_t end = s.centre[t].end();
    for (int l = t; l <= t + 3; ++l) end = std::min(end, s.g[l].end());
    const std::int64_t last = std::min(end - 2, static_cast<std::int64_t>(s.Z) - 2);
    if (last < z) return StepOutcome::idle;
    const std::int64_t n = last - z + 1;

    struct Found {
        std::vector<Peak> peaks[PEAK_LISTS];
        std::vector<Fitted> fitted[PEAK_LISTS];
        std::vector<FitNote> notes[PEAK_LISTS];   // key: the index in this plane's list
        std::vector<PeakKey> keys[PEAK_LISTS];
    };
    // Every plane, or when there are fewer planes than threads, every band
    // of rows of each, found apart and taken in order.
    const int bands = bands_for(c, n, s.Y);
    // Items run plane first, then band, so taking found in order keeps the scan's z, then y order.
    std::vector<Found> found(static_cast<std::size_t>(n * bands));
    const float* sigma = c.table.sigma + t;
    c.parallel(n * bands, [&](std::int64_t item, int) {
        const std::int64_t k = item / bands;
        const auto band = static_cast<int>(item % bands);
        const std::int64_t zc = z + k;
        Found& f = found[static_cast<std::size_t>(item)];
        TriplePlanes planes{};
        for (int l = 0; l < 4; ++l)
            for (int d = 0; d < 3; ++d) planes.g[l][d] = s.g[t + l].at(zc - 1 + d);
        const float* centre[3] = {s.centre[t].at(zc - 1), s.centre[t].at(zc), s.centre[t].at(zc + 1)};
        std::vector<int> xs(2 * static_cast<std::size_t>(s.X));
        std::vector<float> bounds(12 * static_cast<std::size_t>(s.X));
        scan_triple_rows(planes, centre, s.X, s.Y, static_cast<int>(zc), c.scan_row,
                         static_cast<int>(static_cast<std::int64_t>(s.Y) * band / bands),
                         static_cast<int>(static_cast<std::int64_t>(s.Y) * (band + 1) / bands), f.peaks[0], f.peaks[1],
                         xs.data(), bounds.data());
        // A strip answers for its own columns, at their places in the octave.
        const int x0 = s.cols.x0;
        // In a strip, peaks outside own_lo to own_hi are dropped and the rest shifted by x0 into
        // octave columns.
        if (!s.cols.whole(s.GX))
            for (std::vector<Peak>& peaks : f.peaks) {
                peaks.erase(std::remove_if(peaks.begin(), peaks.end(),
                                           [&s, x0](const Peak& p) {
                                               return p.x + x0 < s.cols.own_lo || p.x + x0 >= s.cols.own_hi;
                                           }),
                            peaks.end());
                for (Peak& p : peaks) p.x += x0;
            }
        const std::ptrdiff_t X = s.X;
        for (int list = 0; list < PEAK_LISTS; ++list) {
            for (const Peak& peak : f.peaks[list]) {
                Feature record;
                // Each note carries its peak's index in this item's list until the merge swaps it
                // for the peak's key.
                const auto index = static_cast<std::int64_t>(f.fitted[list].size());
                const MessageSink notes = [&f, list, index](const std::string& text) {
                    f.notes[list].push_back(FitNote{index, text});
                };
                // Gives DoG level d of the triple, G[t + d] - G[t + d + 1], at octave column x and
                // plane zz, read from the strip's planes zc - 1 to zc + 1.
                auto value = [&planes, X, x0, zc](int d, int x, int y, int zz) {
                    const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * X + (x - x0);
                    const auto at = static_cast<std::size_t>(zz - zc + 1);
                    return planes.g[d][at][i] - planes.g[d + 1][at][i];
                };
                refine_peak(record, peak, value, sigma, notes);
                f.fitted[list].push_back(Fitted{record.x, record.y, record.z, record.scale});
                // The key uses the octave's width GX, so a strip gives the same keys as a
                // whole-width scan.
                f.keys[list].push_back((static_cast<PeakKey>(zc) * s.Y + peak.y) * s.GX + peak.x);
            }
        }
    });

    TripleResults& results = s.out.triples[t];
    for (Found& f : found) {
        for (int list = 0; list < PEAK_LISTS; ++list) {
            for (FitNote& note : f.notes[list])
                results.notes[list].push_back(
                    FitNote{f.keys[list][static_cast<std::size_t>(note.key)], std::move(note.text)});
            for (std::size_t j = 0; j < f.fitted[list].size(); ++j) {
                const Fitted& r = f.fitted[list][j];
                const PeakKey key = f.keys[list][j];
                // Every listed peak enters found, accepted or not, because hand_on_triple batches
                // by it.
                results.found[list].push_back(key);
                // A position or scale that is not a number has no window:
                // the description refuses it without reading a plane.
                if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.z) || !std::isfinite(r.scale))
                    continue;
                // The description reads planes floor(z) - reach to floor(z) + reach, clamped to 0
                // to Z - 1; for example, z = 7.6 with reach 3 gives lo 4 and hi 10.
                const double reach = describe_reach(std::fabs(static_cast<double>(r.scale)));
                const double at = std::floor(static_cast<double>(r.z));
                const double limit = static_cast<double>(s.Z) - 1.0;
                const auto lo = static_cast<std::int64_t>(std::clamp(at - reach, 0.0, limit));
                const auto hi = static_cast<std::int64_t>(std::clamp(at + reach, 0.0, limit));
                // Planes of G[t + 1] below lo are already dropped, so the scan returns
                // beyond_window without advancing scanned[t].
                if (lo < s.g[t + 1].first()) return StepOutcome::beyond_window;
                // Likewise across: a strip's own peak must not reach columns
                // its margin spoils.
                if (!s.cols.whole(s.GX)) {
                    const double across = std::floor(static_cast<double>(r.x));
                    const double right = static_cast<double>(s.GX) - 1.0;
                    if (std::clamp(across - reach, 0.0, right) < s.cols.exact_lo[t + 1] ||
                        std::clamp(across + reach, 0.0, right) >= s.cols.exact_hi[t + 1])
                        return StepOutcome::beyond_window;
                }
                s.pending[t].push_back(PendingPeak{key, list, r.x, r.y, r.z, r.scale, lo, hi});
            }
        }
    }
    s.scanned[t] = last + 1;
    return StepOutcome::moved;
}

// Describes the pending peaks of triple t whose last window plane hi is already made in G[t + 1],
// from the planes of that level still kept; it returns false when none is ready.
bool stream_describe(SweepContext& c, OctaveStream& s, int t)
{
    const PlaneQueue& level = s.g[t + 1];
    std::vector<PendingPeak>& pending = s.pending[t];
    // partition is not stable, so records enter stored out of key order; hand_on_triple sorts
    // them.
    auto ready_end = std::partition(pending.begin(), pending.end(),
                                    [&level](const PendingPeak& p) { return p.hi < level.end(); });
    const auto n = static_cast<std::int64_t>(ready_end - pending.begin());
    if (n == 0) return false;

    std::vector<const float*> planes;
    for (std::int64_t z = level.first(); z < level.end(); ++z) planes.push_back(level.at(z));
    const LevelPlanes in{s.GX, s.Y, s.Z, planes.data(), static_cast<int>(level.first()), s.cols.x0, s.X};
    const bool keep = c.keep_patches;
    std::vector<StoredRecord> described(static_cast<std::size_t>(n));
    std::vector<char> accepted(static_cast<std::size_t>(n), 0);
    std::vector<float> patches;
    if (keep) patches.resize(static_cast<std::size_t>(n) * PATCH_SIZE);
    c.parallel(n, [&](std::int64_t k, int) {
        const PendingPeak& p = pending[static_cast<std::size_t>(k)];
        Feature record;
        // Everything before patch is cleared; the patch is copied out only when patches are kept.
        std::memset(&record, 0, offsetof(Feature, patch));
        record.x = p.x;
        record.y = p.y;
        record.z = p.z;
        record.scale = p.scale;
        // A nonzero result rejects the peak, and accepted[k] stays 0.
        if (describe_feature_in_planes(record, in, keep) != 0) return;
        described[static_cast<std::size_t>(k)] = stored_record_of(record, p.key);
        if (keep)
            std::memcpy(patches.data() + static_cast<std::size_t>(k) * PATCH_SIZE, record.patch, sizeof record.patch);
        accepted[static_cast<std::size_t>(k)] = 1;
    });
    TripleResults& r = s.out.triples[t];
    // Appended one by one, so each patch offset into the triple's deque follows the accepted
    // order.
    for (std::int64_t k = 0; k < n; ++k) {
        if (!accepted[static_cast<std::size_t>(k)]) continue;
        StoredRecord out = described[static_cast<std::size_t>(k)];
        if (keep) {
            out.patch = r.patches.size();
            const float* from = patches.data() + static_cast<std::size_t>(k) * PATCH_SIZE;
            r.patches.insert(r.patches.end(), from, from + PATCH_SIZE);
        }
        r.stored[pending[static_cast<std::size_t>(k)].list].push_back(out);
    }
    // Only the ready peaks, now at the front, are removed; the others wait for more planes.
    pending.erase(pending.begin(), ready_end);
    return true;
}

// Makes next's G[0] plane k from plane 2k of this G[3], keeping even rows and columns, for as many
// planes as G[3] already has. For example, G[3] planes made up to 9 allow planes up to 4.
bool stream_subsample(SweepContext& c, OctaveStream& s, OctaveStream& next)
{
    const std::int64_t first = next.g[0].end();
    std::int64_t k = first;
    while (k < next.Z && 2 * k < s.g[3].end()) ++k;
    if (k == first) return false;
    std::vector<Plane> out = next.pool.take(k - first);
    const std::ptrdiff_t X = s.X;
    c.parallel(k - first, [&](std::int64_t j, int) {
        const float* from = s.g[3].at(2 * (first + j));
        float* to = out[static_cast<std::size_t>(j)].get();
        for (std::ptrdiff_t y = 0; y < next.Y; ++y)
            for (std::ptrdiff_t x = 0; x < next.X; ++x) to[y * next.X + x] = from[(2 * y) * X + 2 * x];
    });
    // The new planes enter next as its G[0], which also starts their x-y pass toward G[1].
    add_level_planes(c, next, 0, first, out);
    return true;
}

// Performs the same subsampling into the whole-octave buffer kept.samples (x fastest), writing
// only columns own_lo to own_hi; 2x - x0 finds the source column in this strip's planes, and
// kept.made counts the planes written.
bool stream_subsample_kept(SweepContext& c, OctaveStream& s, KeptLevel& kept)
{
    const Extent& e = kept.extent;
    const std::int64_t first = kept.made;
    std::int64_t k = first;
    while (k < e.z && 2 * k < s.g[3].end()) ++k;
    if (k == first) return false;
    const std::ptrdiff_t X = s.X, x0 = s.cols.x0, lo = kept.own_lo, hi = kept.own_hi;
    c.parallel(k - first, [&](std::int64_t j, int) {
        const float* from = s.g[3].at(2 * (first + j));
        float* to = kept.samples.data() +
                    static_cast<std::size_t>(first + j) * static_cast<std::size_t>(e.x) * static_cast<std::size_t>(e.y);
        for (std::ptrdiff_t y = 0; y < e.y; ++y)
            for (std::ptrdiff_t x = lo; x < hi; ++x) to[y * e.x + x] = from[(2 * y) * X + (2 * x - x0)];
    });
    kept.made = k;
    return true;
}

// Per level, keep starts at end (nothing kept) and is lowered to the lowest plane a later step
// still reads; planes below it return to the pool.
void stream_trim(const SweepContext& c, OctaveStream& s, std::int64_t wanted)
{
    const std::int64_t Z = s.Z;
    for (int l = 0; l < GAUSSIAN_LEVELS; ++l) {
        std::int64_t keep = s.g[l].end();
        for (int t = 0; t < DOG_TRIPLES; ++t) {
            if (l < t || l > t + 3) continue;
            // A scan at plane z still reads plane z - 1 of every level of the triple.
            if (s.scanned[t] <= Z - 2) keep = std::min(keep, s.scanned[t] - 1);
            // The next difference plane reads G[t + 1] and G[t + 2] at centre[t].end().
            if ((l == t + 1 || l == t + 2) && s.centre[t].end() < Z) keep = std::min(keep, s.centre[t].end());
        }
        if (l >= 1 && l <= DOG_TRIPLES) {
            const int t = l - 1;
            // keep_all keeps every plane of G[t + 1]; otherwise each pending description needs its
            // lo, and planes_behind_scan planes behind the scan stay for peaks still to be found.
            if (c.keep_all) keep = 0;
            for (const PendingPeak& p : s.pending[t]) keep = std::min(keep, p.lo);
            if (s.scanned[t] <= Z - 2) keep = std::min(keep, s.scanned[t] - planes_behind_scan(c.shape, l));
        }
        // A finite wanted keeps G[3] from plane 2 * wanted, the plane that subsampling reads for
        // next-octave plane wanted.
        if (l == 3 && wanted < std::numeric_limits<std::int64_t>::max()) keep = std::min(keep, 2 * wanted);
        s.g[l].drop_below(keep, s.pool);
    }
    // The scan no longer reads centre planes below scanned[t] - 1.
    for (int t = 0; t < DOG_TRIPLES; ++t) s.centre[t].drop_below(s.scanned[t] - 1, s.pool);
}

// Finished when every triple is scanned through Z - 2 with nothing pending and every level has all
// Z planes.
bool stream_finished(const OctaveStream& s)
{
    for (int t = 0; t < DOG_TRIPLES; ++t)
        if (s.scanned[t] <= s.Z - 2 || !s.pending[t].empty()) return false;
    for (const PlaneQueue& level : s.g)
        if (level.end() < s.Z) return false;
    return true;
}

}  // namespace quorvex
