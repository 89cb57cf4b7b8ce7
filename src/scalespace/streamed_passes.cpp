// The sweep of the streamed passes: the source's planes go one slab at a
// time into the first octave's stream, and every stream does what the planes
// there allow, octave after octave (see octave_stream.h). Wide planes are
// split into strips of columns (see strip_plan.h): each strip is a run of
// its own over the source, and the later octaves run from the kept level
// afterwards. The sweep goes on as far as the octave loop needs: an octave's
// results are handed on as soon as its stream has done its work.

#include "scalespace/streamed_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keypoints/describe.h"
#include "scalespace/gaussian.h"
#include "scalespace/octave_stream.h"

namespace quorvex {
namespace {

// One pass over a source: octaves first .. first + columns.size() - 1 over
// the columns given, from the input (through the first blur) or from the
// kept level (G[0] of octave first).
struct PlannedRun {
    bool from_input = true;
    int first = 0;
    std::vector<Columns> columns;
    bool to_kept = false;  // the last stream feeds the kept level
};

class StreamedSweep {
public:
    StreamedSweep(PlaneSource& source, const StreamOptions& options, RunProgress& progress)
        : source_(source), options_(options), progress_(progress), team_(team_size(options.threads))
    {
        context_.kernels = smooth_kernels_for(options.isa);
        context_.scan_row = row_scan_for(options.isa);
        context_.keep_patches = options.keep_patches;
        context_.images = options.images;
        context_.team = &team_;
        context_.progress = &progress;
        // The extents now; the rest of the shape once the first blur is known.
        context_.shape = streamed_shape(
            Extent{static_cast<int>(source.x()), static_cast<int>(source.y()), static_cast<int>(source.z())}, BASE_SIGMA,
            options.scale_reach);
    }

    [[nodiscard]] const std::vector<Extent>& extents() const { return context_.shape.extents; }
    [[nodiscard]] int octave_count() const { return context_.shape.octaves(); }
    [[nodiscard]] OctaveResults& results(int o) { return *results_[static_cast<std::size_t>(o)]; }
    [[nodiscard]] bool input_middle_ready() const { return middle_ready_; }
    [[nodiscard]] const std::vector<float>& input_middle() const { return middle_; }

    // The share of the sweep's work done: the samples of Gaussian planes
    // made, of all the runs make; a sweep started over goes on from where
    // the first had come.
    [[nodiscard]] double fraction() const { return context_.fraction(); }

    // Plans the runs for the first blur, sigma.
    void begin(float sigma)
    {
        const Extent input{static_cast<int>(source_.x()), static_cast<int>(source_.y()), static_cast<int>(source_.z())};
        context_.shape = streamed_shape(input, sigma, options_.scale_reach);
        context_.taps[0] = gaussian_taps(sigma, SMOOTHING_CUTOFF);
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i)
            context_.taps[i] = gaussian_taps(context_.table.blur[i], SMOOTHING_CUTOFF);
        report_.planes.assign(static_cast<std::size_t>(octave_count()), 0);
        if (options_.slab > 0) context_.shape.slab = options_.slab;
        const StripPlan plan = options_.slab > 0 ? plan_strips(context_.shape, options_.memory_budget, options_.strips)
                                                 : plan_stream(context_.shape, options_.memory_budget, options_.strips);
        report_.strips = plan.count();
        plan_runs(plan);
        if (options_.report != nullptr) *options_.report = report_;
    }

    // Does the work of the sweep until ready() holds.
    void run_until(const std::function<bool()>& ready)
    {
        while (!ready()) {
            if (!run_) {
                if (next_run_ >= runs_.size()) throw std::logic_error("the streamed passes left work undone");
                start_run(runs_[next_run_++]);
                continue;
            }
            const StepOutcome outcome = pump_pass();
            if (outcome == StepOutcome::beyond_window) {
                start_over();
                continue;
            }
            if (outcome == StepOutcome::moved) {
                mark_finished();
            } else if (run_->z0 < run_->in.z) {
                feed_slab();
            } else {
                finish_run();
            }
            progress_.advance(fraction());
        }
    }

    // Does what is left of the sweep: the rest of the source is read.
    void finish()
    {
        run_until([this] { return !run_ && next_run_ >= runs_.size(); });
    }

    // Lets go of what octave o kept for the images.
    void release(int o)
    {
        if (o < 0 || o >= octave_count()) return;
        OctaveResults& r = results(o);
        for (auto& m : r.middle) m = std::vector<float>();
        for (auto& c : r.columns) c = std::vector<float>();
    }

private:
    // The state of the run under way.
    struct Run {
        PlannedRun planned;
        PlaneSource* source = nullptr;
        std::unique_ptr<PlaneSource> owned;  // a source over kept samples
        std::vector<std::unique_ptr<OctaveStream>> streams;
        Extent in{0, 0, 0};
        std::size_t P = 0;
        std::int64_t z0 = 0;
        std::int64_t read_end = 0;  // the source's planes read so far
        bool keep_input = false;    // the source's planes are kept while they are read
        std::unique_ptr<float[]> slabs[2];  // the slab fed and the one read meanwhile
    };

    void plan_runs(const StripPlan& plan)
    {
        runs_.clear();
        next_run_ = 0;
        results_.clear();
        for (int o = 0; o < octave_count(); ++o)
            results_.push_back(std::make_unique<OctaveResults>(extents()[static_cast<std::size_t>(o)], options_.images));
        last_run_of_.assign(static_cast<std::size_t>(octave_count()), 0);
        context_.total = 0.0;
        auto add = [this](PlannedRun planned) {
            for (std::size_t k = 0; k < planned.columns.size(); ++k) {
                const int o = planned.first + static_cast<int>(k);
                const Extent& e = extents()[static_cast<std::size_t>(o)];
                context_.total += static_cast<double>(GAUSSIAN_LEVELS) * e.z * static_cast<double>(e.y) * planned.columns[k].width;
                last_run_of_[static_cast<std::size_t>(o)] = runs_.size();
            }
            runs_.push_back(std::move(planned));
        };
        if (plan.count() == 1) {
            PlannedRun planned;
            for (int o = 0; o < octave_count(); ++o) planned.columns.push_back(whole_columns(extents()[static_cast<std::size_t>(o)].x));
            add(std::move(planned));
            return;
        }
        const int k = plan.octaves;
        const bool rest = k < octave_count();
        for (int s = 0; s < plan.count(); ++s) {
            PlannedRun planned;
            for (int o = 0; o < k; ++o) planned.columns.push_back(strip_columns(context_.shape, plan, s, o));
            planned.to_kept = rest;
            add(std::move(planned));
        }
        if (rest) {
            PlannedRun planned;
            planned.from_input = false;
            planned.first = k;
            for (int o = k; o < octave_count(); ++o) planned.columns.push_back(whole_columns(extents()[static_cast<std::size_t>(o)].x));
            add(std::move(planned));
            const Extent& e = extents()[static_cast<std::size_t>(k)];
            kept_.extent = e;
            kept_.samples.assign(static_cast<std::size_t>(e.x) * static_cast<std::size_t>(e.y) * static_cast<std::size_t>(e.z),
                                 0.0f);
        }
    }

    // The source an input run reads: the source itself, or its planes kept
    // from the first reading when it cannot be read again.
    PlaneSource* input_source(Run& run)
    {
        if (source_.rereadable()) return &source_;
        if (kept_input_.empty()) {
            kept_input_ = VolumeBuffer(source_.x(), source_.y(), source_.z());
            run.keep_input = true;
            return &source_;
        }
        run.owned = make_plane_source(kept_input_.view());
        return run.owned.get();
    }

    void start_run(const PlannedRun& planned)
    {
        run_ = std::make_unique<Run>();
        Run& run = *run_;
        run.planned = planned;
        if (planned.from_input) {
            run.source = input_source(run);
        } else {
            const Extent& e = kept_.extent;
            run.owned = make_plane_source(VolumeView{kept_.samples.data(), e.x, e.y, e.z});
            run.source = run.owned.get();
        }
        for (std::size_t o = 0; o < planned.columns.size(); ++o) {
            const int octave = planned.first + static_cast<int>(o);
            run.streams.push_back(std::make_unique<OctaveStream>(octave, planned.columns[o], results(octave)));
        }
        if (planned.to_kept) {
            const OctaveStream& last = *run.streams.back();
            kept_.own_lo = last.cols.own_lo / 2;
            kept_.own_hi = last.cols.own_hi == last.GX ? kept_.extent.x : last.cols.own_hi / 2;
            kept_.made = 0;
        }
        run.in = extents()[static_cast<std::size_t>(planned.first)];
        run.P = static_cast<std::size_t>(run.in.x) * static_cast<std::size_t>(run.in.y);
        make_thread_storage(run);
    }

    // Each thread's storage for the run (see SweepContext).
    void make_thread_storage(const Run& run)
    {
        const auto threads = static_cast<std::size_t>(team_.size());
        std::size_t plane = 0, row = 0;
        for (const auto& s : run.streams) {
            plane = std::max(plane, s->P);
            row = std::max(row, static_cast<std::size_t>(s->X));
        }
        std::size_t longest = 1;
        for (const auto& taps : context_.taps) longest = std::max(longest, taps.size());
        context_.scratch.assign(threads, std::vector<float>(plane));
        context_.padded.assign(threads, std::vector<float>(row + longest, 0.0f));
        context_.zeros.assign(threads, std::vector<float>(static_cast<std::size_t>(SMOOTH_Z_TILE)));
    }

    // Where the source's planes z0 .. go: their places among the kept
    // planes, or the slab buffer of their turn (slabs alternate, so that one
    // is read while the other is fed).
    float* slab_buffer(Run& run, std::int64_t z0)
    {
        if (run.keep_input) return kept_input_.data() + static_cast<std::size_t>(z0) * run.P;
        std::unique_ptr<float[]>& slab = run.slabs[(z0 / context_.shape.slab) % 2];
        if (!slab) slab.reset(new float[static_cast<std::size_t>(context_.shape.slab) * run.P]);
        return slab.get();
    }

    void feed_slab()
    {
        Run& run = *run_;
        const std::int64_t z0 = run.z0, count = std::min(context_.shape.slab, run.in.z - z0);
        std::vector<const float*> planes(static_cast<std::size_t>(count), nullptr);
        bool in_memory = true;
        for (std::int64_t k = 0; k < count && in_memory; ++k)
            in_memory = (planes[static_cast<std::size_t>(k)] = run.source->plane_in_memory(z0 + k)) != nullptr;
        std::function<void()> read_next;
        if (!in_memory) {
            float* into = slab_buffer(run, z0);
            if (run.read_end <= z0) {
                run.source->read(z0, count, into);
                run.read_end = z0 + count;
            }
            for (std::int64_t k = 0; k < count; ++k)
                planes[static_cast<std::size_t>(k)] = into + static_cast<std::size_t>(k) * run.P;
            // The next slab is read while the team works on this one.
            const std::int64_t next = z0 + count, more = std::min(context_.shape.slab, run.in.z - next);
            if (more > 0 && run.source->plane_in_memory(next) == nullptr) {
                float* next_into = slab_buffer(run, next);
                read_next = [&run, next, more, next_into] {
                    run.source->read(next, more, next_into);
                    run.read_end = next + more;
                };
            }
        } else if (run.keep_input) {
            for (std::int64_t k = 0; k < count; ++k)
                std::memcpy(kept_input_.data() + static_cast<std::size_t>(z0 + k) * run.P, planes[static_cast<std::size_t>(k)],
                            run.P * sizeof(float));
        }
        const std::int64_t middle = run.in.z > 1 ? run.in.z / 2 : 0;
        if (run.planned.from_input && options_.images && !middle_ready_ && middle >= z0 && middle < z0 + count) {
            const float* plane = planes[static_cast<std::size_t>(middle - z0)];
            middle_.assign(plane, plane + run.P);
            middle_ready_ = true;
        }
        if (!run.streams.empty())
            stream_feed(context_, *run.streams[0], z0, planes, run.in.x, run.planned.from_input, read_next);
        else if (read_next)
            read_next();
        run.z0 = z0 + count;
    }

    // Does whatever the planes there allow, once over every octave.
    StepOutcome pump_pass()
    {
        Run& run = *run_;
        bool moved = false;
        for (std::size_t o = 0; o < run.streams.size(); ++o) {
            OctaveStream& s = *run.streams[o];
            const bool blurs_input = o == 0 && run.planned.from_input;
            for (int i = blurs_input ? 0 : 1; i < GAUSSIAN_LEVELS; ++i) moved = stream_smooth(context_, s, i) || moved;
            for (int t = 0; t < DOG_TRIPLES; ++t) {
                moved = stream_difference(context_, s, t) || moved;
                const StepOutcome scanned = stream_scan(context_, s, t);
                if (scanned == StepOutcome::beyond_window) return scanned;
                moved = scanned == StepOutcome::moved || moved;
                moved = stream_describe(context_, s, t) || moved;
            }
            std::int64_t wanted = std::numeric_limits<std::int64_t>::max();  // the next G[0] plane to make
            if (o + 1 < run.streams.size()) {
                OctaveStream& next = *run.streams[o + 1];
                moved = stream_subsample(context_, s, next) || moved;
                if (next.g[0].end() < next.Z) wanted = next.g[0].end();
            } else if (run.planned.to_kept) {
                moved = stream_subsample_kept(context_, s, kept_) || moved;
                if (kept_.made < kept_.extent.z) wanted = kept_.made;
            }
            stream_trim(context_, s, wanted);
        }
        return moved ? StepOutcome::moved : StepOutcome::idle;
    }

    // The octaves whose last run has done their work are complete.
    void mark_finished()
    {
        for (const auto& s : run_->streams) {
            if (last_run_of_[static_cast<std::size_t>(s->octave)] + 1 != next_run_) continue;
            if (!results(s->octave).complete && stream_finished(*s)) results(s->octave).complete = true;
        }
    }

    void finish_run()
    {
        Run& run = *run_;
        for (const auto& s : run.streams)
            if (!stream_finished(*s)) throw std::logic_error("the streamed passes left work undone");
        if (run.planned.to_kept && kept_.made < kept_.extent.z) throw std::logic_error("the streamed passes left work undone");
        for (const auto& s : run.streams) {
            std::int64_t& most = report_.planes[static_cast<std::size_t>(s->octave)];
            most = std::max(most, s->pool.made());
        }
        if (options_.report != nullptr) *options_.report = report_;
        mark_finished();
        run_.reset();
        context_.scratch.clear();
        context_.padded.clear();
        context_.zeros.clear();
        context_.banded = std::vector<float>();
        if (next_run_ >= runs_.size()) kept_.samples = std::vector<float>();
    }

    // A description reached beyond the planes kept: the sweep starts again
    // without strips, keeping every plane of the described levels.
    void start_over()
    {
        // A source that cannot be read again is read to its end first, its
        // planes kept.
        if (run_ && run_->keep_input) {
            const std::int64_t from = std::max(run_->z0, run_->read_end);
            if (from < run_->in.z)
                source_.read(from, run_->in.z - from, kept_input_.data() + static_cast<std::size_t>(from) * run_->P);
        }
        run_.reset();
        context_.started_at = fraction();
        context_.made = 0.0;
        context_.keep_all = true;
        kept_ = KeptLevel{};
        report_.strips = 1;
        report_.started_over = true;
        report_.planes.assign(static_cast<std::size_t>(octave_count()), 0);
        if (options_.report != nullptr) *options_.report = report_;
        plan_runs(StripPlan{});
    }

    PlaneSource& source_;
    StreamOptions options_;
    RunProgress& progress_;
    ThreadTeam team_;
    SweepContext context_;
    StreamReport report_;
    std::vector<PlannedRun> runs_;
    std::size_t next_run_ = 0;
    std::vector<std::size_t> last_run_of_;  // the last run of every octave
    std::unique_ptr<Run> run_;
    std::vector<std::unique_ptr<OctaveResults>> results_;
    KeptLevel kept_;
    VolumeBuffer kept_input_;  // the planes of a source that cannot be read again
    std::vector<float> middle_;
    bool middle_ready_ = false;
};

// The octave loop's calls answered from the sweep: the first call that
// needs an octave's results waits for its work to be done.
class StreamedPasses final : public OctavePasses {
public:
    StreamedPasses(PlaneSource& source, const StreamOptions& options, RunProgress& progress)
        : sweep_(source, options, progress), keep_patches_(options.keep_patches), images_(options.images)
    {
    }

    Extent size() const override { return sweep_.extents()[static_cast<std::size_t>(octave_)]; }

    void make_base(float sigma) override
    {
        sweep_.begin(sigma);
        if (images_) sweep_.run_until([this] { return sweep_.input_middle_ready(); });
    }

    void input_plane_xy(float* plane) override
    {
        const std::vector<float>& m = sweep_.input_middle();
        std::copy(m.begin(), m.end(), plane);
    }

    int make_level(int, float) override
    {
        (void)current();
        return 1;
    }

    void level_plane_xy(int i, float* plane) override
    {
        const std::vector<float>& m = current().middle[i];
        std::copy(m.begin(), m.end(), plane);
    }

    void dog_plane_xy(int j, float* plane) override { dog_plane_from_middle(current(), j, plane); }

    void find_extrema(int, PeakList& minima, PeakList& maxima) override
    {
        minima.count = 0;
        maxima.count = 0;
    }

    void gradient_plane_yz(int t, int axis, float* plane) override
    {
        gradient_plane_from_columns(current(), t, axis, plane);
    }

    void describe(int t, const PeakList&, const PeakList&, const float*, const RecordSink& accept,
                  const MessageSink& messages) override
    {
        hand_on_triple(current(), t, keep_patches_, accept, messages);
    }

    void subsample() override { sweep_.release(octave_++); }

    void finish() override { sweep_.finish(); }

    double work_done() const override { return sweep_.fraction(); }

private:
    // The current octave's results, once its work is done.
    OctaveResults& current()
    {
        sweep_.run_until([this] { return sweep_.results(octave_).complete; });
        return sweep_.results(octave_);
    }

    StreamedSweep sweep_;
    bool keep_patches_;
    bool images_;
    int octave_ = 0;
};

}  // namespace

StreamShape streamed_shape(const Extent& input, float input_sigma, double scale_reach)
{
    StreamShape shape;
    Extent e = input;
    shape.extents.push_back(e);
    while (e.x > 2 && e.y > 2 && e.z > 2) {
        e = Extent{e.x / 2, e.y / 2, e.z / 2};
        shape.extents.push_back(e);
    }
    const SigmaTable table;
    shape.radius[0] = static_cast<int>(gaussian_taps(input_sigma, SMOOTHING_CUTOFF).size() / 2);
    for (int i = 1; i < GAUSSIAN_LEVELS; ++i)
        shape.radius[i] = static_cast<int>(gaussian_taps(table.blur[i], SMOOTHING_CUTOFF).size() / 2);
    for (int t = 0; t < DOG_TRIPLES; ++t)
        shape.reach[t] =
            static_cast<int>(std::ceil(describe_reach(scale_reach * static_cast<double>(table.sigma[t + 2])))) + 1;
    // Slabs of about 8 MB of the input, from 1 to 16 planes.
    const std::size_t plane = static_cast<std::size_t>(input.x) * static_cast<std::size_t>(input.y);
    shape.slab = std::clamp<std::int64_t>(static_cast<std::int64_t>((std::size_t{8} << 20) / (4 * plane)), 1, 16);
    return shape;
}

std::unique_ptr<OctavePasses> make_streamed_passes(PlaneSource& source, const StreamOptions& options,
                                                   RunProgress& progress)
{
    return std::make_unique<StreamedPasses>(source, options, progress);
}

}  // namespace quorvex
