#include "scalespace/octave_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "raster/background_writes.h"
#include "raster/raster.h"
#include "raster/slice.h"
#include "base/parallel.h"
#include "scalespace/run_progress.h"
#include "scalespace/streamed_passes.h"

namespace quorvex {

SigmaTable::SigmaTable()
{
    const auto k = static_cast<float>(std::pow(2.0, 0.3333333333333333));
    const auto k2_minus_1 = static_cast<float>(static_cast<double>(k) * static_cast<double>(k) - 1.0);
    const auto s = static_cast<float>(std::sqrt(static_cast<double>(k2_minus_1)));
    sigma[0] = BASE_SIGMA;
    blur[0] = 0.0f;
    for (int i = 1; i < GAUSSIAN_LEVELS; ++i) {
        blur[i] = sigma[i - 1] * s;
        sigma[i] = k * sigma[i - 1];
    }
}

float initial_blur(float input_scale)
{
    float w = 0.5f;
    if (input_scale > 0.0f) w = static_cast<float>(0.5 / static_cast<double>(input_scale));
    const double base = static_cast<double>(BASE_SIGMA);
    const auto difference = static_cast<float>(base * base - static_cast<double>(w) * static_cast<double>(w));
    return static_cast<float>(std::sqrt(static_cast<double>(difference)));
}

namespace {

// Notes of the numerical fall-backs and of images that could not be made,
// reported as they come.
MessageSink messages_of(RunProgress& progress, int octave)
{
    return [&progress, octave](const std::string& text) { progress.message(octave, text); };
}

// The diagnostic images: a plane of floats, mapped onto bytes and written
// as a PGM file into the folder. Without a folder nothing is extracted or
// written. A run of several threads has the files written by a thread of
// their own while it goes on (all of them before the run ends).
class DiagnosticImages {
public:
    DiagnosticImages(const std::string& folder, const Extent& input, bool in_background) : folder_(folder)
    {
        if (folder_.empty()) return;
        // The largest plane any image takes: an x-y or a y-z plane of the
        // input's size (every later octave is smaller).
        const std::size_t x = static_cast<std::size_t>(input.x), y = static_cast<std::size_t>(input.y),
                          z = static_cast<std::size_t>(input.z);
        plane_.resize(std::max(x * y, y * z));
        if (in_background) writes_ = std::make_unique<BackgroundWrites>();
    }

    [[nodiscard]] bool wanted() const { return !folder_.empty(); }
    [[nodiscard]] float* plane() { return plane_.data(); }

    // Writes the plane, rows of columns floats, as the image name.
    void write(const std::string& name, int rows, int columns, const MessageSink& messages)
    {
        const std::string path = folder_ + "/" + name;
        if (writes_) {
            writes_->write(plane_.data(), rows, columns, path, messages);
            return;
        }
        Raster view;
        raster_init(view);
        (void)raster_attach(view, rows, columns, 4 * columns, 32, plane_.data());  // always 1
        dump_slice(view, path.c_str(), 0, messages);
    }

private:
    std::string folder_;
    std::vector<float> plane_;
    std::unique_ptr<BackgroundWrites> writes_;
};

// The peak lists, with room reserved for the x*y peaks of the input's first
// slice (at most 2^20, so that a degenerate input reserves no gigabytes);
// they grow beyond that when a triple has more extrema. The room is only
// reserved: no page of it is touched before a peak is stored there.
struct PeakLists {
    std::vector<Peak> minima_items;
    std::vector<Peak> maxima_items;
    PeakList minima{&minima_items, 0};
    PeakList maxima{&maxima_items, 0};

    explicit PeakLists(const Extent& input)
    {
        const std::size_t room = std::min(static_cast<std::size_t>(input.x) * static_cast<std::size_t>(input.y),
                                          std::size_t{1} << 20);
        minima_items.reserve(room);
        maxima_items.reserve(room);
    }
    PeakLists(const PeakLists&) = delete;
    PeakLists& operator=(const PeakLists&) = delete;
};

// "blur00.pgm" and its kin: the pattern formatted with the level's number.
std::string image_name(const char* pattern, int j)
{
    char name[32];
    std::snprintf(name, sizeof name, pattern, j);
    return name;
}

bool octave_fits(const Extent& base)
{
    return base.x > 2 && base.y > 2 && base.z > 2;
}

// Multiplies position and scale by the octave factor, each product rounded
// to single precision: voxel i of an octave lies at input coordinate i times
// the factor, because every subsample keeps the even-indexed voxels.
void rescale(Feature& f, float octave_factor)
{
    f.scale = f.scale * octave_factor;
    f.x = f.x * octave_factor;
    f.y = f.y * octave_factor;
    f.z = f.z * octave_factor;
}

}  // namespace

void run_octaves(const Extent& input, OctavePasses& passes, const EngineOptions& options, RunProgress& progress,
                 const EngineOutput& output)
{
    const SigmaTable table;
    // The reference passes keep to one thread.
    DiagnosticImages images(options.diagnostics_dir, input,
                            !options.acceleration.reference && team_size(options.threads) > 1);
    PeakLists peaks(input);
    auto advance = [&progress, &passes] { progress.advance(passes.work_done()); };
    // An octave begins; the one that is too small ends the run.
    auto begin_octave = [&progress, &passes](int octave) {
        if (!octave_fits(passes.size())) {
            passes.finish();
            progress.advance(1.0);
        }
        progress.step(Stage::octave, octave);
    };

    passes.make_base(initial_blur(options.input_scale));
    if (images.wanted()) {
        passes.input_plane_xy(images.plane());
        images.write("image.pgm", input.y, input.x, messages_of(progress, 0));
    }

    float octave_factor = options.input_scale;
    int octave = 0;
    begin_octave(octave);
    while (octave_fits(passes.size())) {
        const MessageSink messages = messages_of(progress, octave);
        const Extent size = passes.size();
        if (images.wanted()) {
            passes.level_plane_xy(0, images.plane());
            images.write(image_name("blur%2.2d.pgm", 0), size.y, size.x, messages);
        }

        // A triple of DoG levels needs four consecutive Gaussian levels, so
        // triple t runs as soon as G[t + 3] is made.
        std::int64_t added = 0;
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i) {
            // Only a single-slice level is refused, and no level of the loop
            // has fewer than three slices.
            if (!passes.make_level(i, table.blur[i])) return;
            advance();
            if (images.wanted()) {
                passes.level_plane_xy(i, images.plane());
                images.write(image_name("blur%2.2d.pgm", i), size.y, size.x, messages);
                passes.dog_plane_xy(i - 1, images.plane());
                images.write(image_name("dog%2.2d.pgm", i - 1), size.y, size.x, messages);
            }
            if (i == 3) {
                progress.step(Stage::diff, octave);
                progress.step(Stage::peaks, octave);
            }
            if (i < 3) continue;

            const int t = i - 3;
            passes.find_extrema(t, peaks.minima, peaks.maxima);
            progress.poll();
            if (images.wanted()) {
                for (int axis = 0; axis < 3; ++axis) {
                    passes.gradient_plane_yz(t, axis, images.plane());
                    images.write(image_name("edge%2.2d.pgm", axis), size.z, size.y, messages);
                }
            }
            // Each record is in input voxels once multiplied by the octave
            // factor, and is handed on as soon as it is accepted.
            passes.describe(t, peaks.minima, peaks.maxima, table.sigma + t,
                            [&](const Feature& record) {
                                ++added;
                                if (!output.keypoint) return;
                                Feature scaled = record;
                                rescale(scaled, octave_factor);
                                output.keypoint(scaled, octave);
                            },
                            messages);
            progress.poll();
        }
        progress.step(Stage::keypoints, octave, added);
        progress.step(Stage::subsample, octave);
        passes.subsample();
        octave_factor = 2.0f * octave_factor;
        advance();
        progress.step(Stage::done, octave);
        begin_octave(++octave);
    }
}

void run_octaves(const Extent& input, OctavePasses& passes, const EngineOptions& options, const EngineOutput& output)
{
    RunProgress progress(output.progress);
    run_octaves(input, passes, options, progress, output);
}

void detect_features(PlaneSource& source, const EngineOptions& options, const EngineOutput& output)
{
    const Extent input{static_cast<int>(source.x()), static_cast<int>(source.y()), static_cast<int>(source.z())};
    RunProgress progress(output.progress);
    if (!options.acceleration.reference) {
        StreamOptions stream;
        stream.isa = options.acceleration.isa;
        stream.threads = options.threads;
        stream.keep_patches = options.keep_patches;
        stream.images = !options.diagnostics_dir.empty();
        stream.memory_budget = options.memory_budget;
        const std::unique_ptr<OctavePasses> passes = make_streamed_passes(source, stream, progress);
        run_octaves(input, *passes, options, progress, output);
        return;
    }
    // The reference passes on the whole volume: in place when its planes lie
    // in memory one after the other, else read whole first.
    const std::size_t plane = static_cast<std::size_t>(input.x) * static_cast<std::size_t>(input.y);
    const float* first = source.plane_in_memory(0);
    const float* last = source.plane_in_memory(source.z() - 1);
    VolumeBuffer whole;
    const float* samples = first;
    if (first == nullptr || last != first + static_cast<std::size_t>(source.z() - 1) * plane) {
        whole = VolumeBuffer(source.x(), source.y(), source.z());
        source.read(0, source.z(), whole.data());
        samples = whole.data();
    }
    const std::unique_ptr<OctavePasses> passes = make_reference_passes(volume_of(VolumeView{samples, source.x(), source.y(), source.z()}));
    run_octaves(input, *passes, options, progress, output);
}

void detect_features(const Volume& input, const EngineOptions& options, const EngineOutput& output)
{
    const std::unique_ptr<PlaneSource> source = make_plane_source(VolumeView{input.data, input.x, input.y, input.z});
    detect_features(*source, options, output);
}

}  // namespace quorvex
