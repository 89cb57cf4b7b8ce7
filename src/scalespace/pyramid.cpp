#include "scalespace/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "raster/raster.h"
#include "raster/slice.h"
#include "scalespace/stream_engine.h"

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

// The steps of the run as Progress records; a false answer stops the run.
class Steps {
public:
    explicit Steps(const EngineOutput& output) : output_(output) {}

    void report(Stage stage, int octave, std::int64_t keypoints = 0) const
    {
        if (output_.progress && !output_.progress(Progress{stage, octave, keypoints, nullptr, 0.0})) throw Cancelled();
    }

    // A chance to stop between the pieces of a long step.
    void working(int octave) const { report(Stage::working, octave); }

    // Notes of the numerical fall-backs and of images that could not be
    // made, reported as they come.
    MessageSink messages(int octave) const
    {
        if (!output_.progress) return {};
        return [this, octave](const std::string& text) {
            if (!output_.progress(Progress{Stage::message, octave, 0, text.c_str(), 0.0})) throw Cancelled();
        };
    }

private:
    const EngineOutput& output_;
};

// The diagnostic images: a plane of floats, mapped onto bytes and written
// as a PGM file into the folder. Without a folder nothing is extracted or
// written.
class DiagnosticImages {
public:
    DiagnosticImages(const std::string& folder, const Extent& input) : folder_(folder)
    {
        if (folder_.empty()) return;
        // The largest plane any image takes: an x-y or a y-z plane of the
        // input's size (every later octave is smaller).
        const std::size_t x = static_cast<std::size_t>(input.x), y = static_cast<std::size_t>(input.y),
                          z = static_cast<std::size_t>(input.z);
        plane_.resize(std::max(x * y, y * z));
    }

    [[nodiscard]] bool wanted() const { return !folder_.empty(); }
    [[nodiscard]] float* plane() { return plane_.data(); }

    // Writes the plane, rows of columns floats, as the image name.
    void write(const std::string& name, int rows, int columns, const MessageSink& messages)
    {
        Raster view;
        raster_init(view);
        (void)raster_attach(view, rows, columns, 4 * columns, 32, plane_.data());  // always 1
        const std::string path = folder_ + "/" + name;
        dump_slice(view, path.c_str(), 0, messages);
    }

private:
    std::string folder_;
    std::vector<float> plane_;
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

void run_octaves(const Extent& input, OctavePasses& passes, const EngineOptions& options, const EngineOutput& output)
{
    const Steps steps(output);
    const SigmaTable table;
    DiagnosticImages images(options.diagnostics_dir, input);
    PeakLists peaks(input);

    passes.make_base(initial_blur(options.input_scale));
    if (images.wanted()) {
        passes.input_plane_xy(images.plane());
        images.write("image.pgm", input.y, input.x, steps.messages(0));
    }

    float octave_factor = options.input_scale;
    int octave = 0;
    steps.report(Stage::octave, octave);
    while (octave_fits(passes.size())) {
        const MessageSink messages = steps.messages(octave);
        const Extent size = passes.size();
        if (images.wanted()) {
            passes.level_plane_xy(0, images.plane());
            images.write(image_name("blur%2.2d.pgm", 0), size.y, size.x, messages);
        }

        // A triple of DoG levels needs four consecutive Gaussian levels, so
        // triple t runs as soon as G[t + 3] is made; the accelerated passes
        // then reuse the buffer of G[t] for G[t + 4].
        std::int64_t added = 0;
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i) {
            // Only a single-slice level is refused, and no level of the loop
            // has fewer than three slices.
            if (!passes.make_level(i, table.blur[i])) return;
            steps.working(octave);
            if (images.wanted()) {
                passes.level_plane_xy(i, images.plane());
                images.write(image_name("blur%2.2d.pgm", i), size.y, size.x, messages);
                passes.dog_plane_xy(i - 1, images.plane());
                images.write(image_name("dog%2.2d.pgm", i - 1), size.y, size.x, messages);
            }
            if (i == 3) {
                steps.report(Stage::diff, octave);
                steps.report(Stage::peaks, octave);
            }
            if (i < 3) continue;

            const int t = i - 3;
            passes.find_extrema(t, peaks.minima, peaks.maxima);
            steps.working(octave);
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
        }
        steps.report(Stage::keypoints, octave, added);
        steps.report(Stage::subsample, octave);
        passes.subsample();
        octave_factor = 2.0f * octave_factor;
        steps.report(Stage::done, octave);
        steps.report(Stage::octave, ++octave);
    }
}

void detect_features(const Volume& input, const EngineOptions& options, const EngineOutput& output)
{
    if (options.acceleration.reference) {
        const std::unique_ptr<OctavePasses> passes = make_reference_passes(input);
        run_octaves(Extent{input.x, input.y, input.z}, *passes, options, output);
        return;
    }
    const std::unique_ptr<PlaneSource> source = make_plane_source(VolumeView{input.data, input.x, input.y, input.z});
    detect_features(*source, options, output);
}

void detect_features(PlaneSource& source, const EngineOptions& options, const EngineOutput& output)
{
    StreamOptions stream;
    stream.isa = options.acceleration.isa;
    stream.keep_patches = options.keep_patches;
    stream.images = !options.diagnostics_dir.empty();
    stream.memory_budget = options.memory_budget;
    stream.tick = [&output] {
        if (output.progress && !output.progress(Progress{Stage::working, 0, 0, nullptr, 0.0})) throw Cancelled();
    };
    const std::unique_ptr<OctavePasses> passes = make_streamed_passes(source, stream);
    run_octaves(Extent{static_cast<int>(source.x()), static_cast<int>(source.y()), static_cast<int>(source.z())},
                *passes, options, output);
}

}  // namespace quorvex
