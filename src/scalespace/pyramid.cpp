#include "scalespace/pyramid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "keypoints/extrema.h"
#include "raster/raster.h"
#include "raster/slice.h"
#include "scalespace/gaussian.h"
#include "scalespace/keypoint_pass.h"
#include "volume/volume_fast.h"

namespace quorvex {
namespace {

constexpr float BASE_SIGMA = 1.6f;
constexpr float SMOOTHING_CUTOFF = 0.01f;
constexpr std::size_t GAUSSIAN_LEVELS = 6;
constexpr std::size_t DOG_LEVELS = 5;

// A block of n levels sharing one buffer, and the views of its members for
// the current octave's sizes.
struct LevelBlock {
    VolumeBuffer buffer;
    std::vector<Volume> members;

    LevelBlock(const Volume& templ, std::size_t n)
        : buffer(templ.x, templ.y, templ.z, static_cast<std::int64_t>(n)), members(n)
    {
        relay(templ.x, templ.y, templ.z);
    }

    // Points the members at the front of the buffer for the given sizes.
    void relay(int x, int y, int z)
    {
        for (std::size_t i = 0; i < members.size(); ++i)
            members[i] = volume_block_member(buffer, static_cast<std::int64_t>(i), x, y, z);
    }
};

// The slice buffer and the view the dumps attach to it. The buffer holds the
// largest plane any dump takes: an x-y or a y-z plane of the input's size
// (every later octave is smaller).
struct SliceRasters {
    Raster buffer;
    Raster view;
    RasterOwner buffer_owner{raster_init(buffer)};
    RasterOwner view_owner{raster_init(view)};

    explicit SliceRasters(const Volume& input)
    {
        const std::int64_t floats = std::max(static_cast<std::int64_t>(input.x) * input.y,
                                             static_cast<std::int64_t>(input.y) * input.z);
        if (floats * 4 > INT32_MAX ||
            !raster_define(buffer, 1, static_cast<int>(floats), static_cast<int>(floats * 4), 32))
            throw std::bad_alloc();
    }
};

void dump_plane_xy(const Volume& v, const char* name, int diagnostics, SliceRasters& slices)
{
    raster_attach(slices.view, v.y, v.x, 4 * v.x, 32, slices.buffer.pixels);
    volume_slice_xy(v, v.z / 2, 0, reinterpret_cast<float*>(slices.view.pixels));
    if (diagnostics != 0) dump_slice(slices.view, name, 0);
}

// The middle x-y plane of the DoG level a - b, as the stored difference
// would give it, dumped like dump_plane_xy.
void dump_difference_plane_xy(const Volume& a, const Volume& b, const char* name, int diagnostics,
                              SliceRasters& slices)
{
    raster_attach(slices.view, a.y, a.x, 4 * a.x, 32, slices.buffer.pixels);
    auto* buffer = reinterpret_cast<float*>(slices.view.pixels);
    const int plane = a.z > 1 ? a.z / 2 : 0;
    const std::ptrdiff_t X = a.x;
    for (int y = 0; y < a.y; ++y)
        for (int x = 0; x < a.x; ++x)
            buffer[y * X + x] = volume_value_at(a, x, y, plane) - volume_value_at(b, x, y, plane);
    if (diagnostics != 0) dump_slice(slices.view, name, 0);
}

void dump_level(const char* pattern, std::size_t j, const Volume& v, int diagnostics, SliceRasters& slices)
{
    char name[32];
    std::snprintf(name, sizeof name, pattern, static_cast<int>(j));
    dump_plane_xy(v, name, diagnostics, slices);
}

void dump_dog(std::size_t j, const Volume& a, const Volume& b, int diagnostics, SliceRasters& slices)
{
    char name[32];
    std::snprintf(name, sizeof name, "dog%2.2d.pgm", static_cast<int>(j));
    dump_difference_plane_xy(a, b, name, diagnostics, slices);
}

// The blur that brings the input, assumed blurred by half a voxel of its own
// grid, to the base sigma.
float initial_blur(float input_scale)
{
    float w = 0.5f;
    if (input_scale > 0.0f) w = static_cast<float>(0.5 / static_cast<double>(input_scale));
    const double base = static_cast<double>(BASE_SIGMA);
    const auto difference = static_cast<float>(base * base - static_cast<double>(w) * static_cast<double>(w));
    return static_cast<float>(std::sqrt(static_cast<double>(difference)));
}

// The sigmas of the six levels of an octave and the blurs that make levels
// 1 .. 5 from the level before: blur[i] = sigma[i - 1] * sqrt(k^2 - 1) and
// sigma[i] = k * sigma[i - 1], with k = 2^(1/3); every step single precision.
struct SigmaTable {
    float sigma[GAUSSIAN_LEVELS];
    float blur[GAUSSIAN_LEVELS];

    SigmaTable()
    {
        const auto k = static_cast<float>(std::pow(2.0, 0.3333333333333333));
        const auto k2_minus_1 = static_cast<float>(static_cast<double>(k) * static_cast<double>(k) - 1.0);
        const auto s = static_cast<float>(std::sqrt(static_cast<double>(k2_minus_1)));
        sigma[0] = BASE_SIGMA;
        blur[0] = 0.0f;
        for (std::size_t i = 1; i < GAUSSIAN_LEVELS; ++i) {
            blur[i] = sigma[i - 1] * s;
            sigma[i] = k * sigma[i - 1];
        }
    }
};

void start_octave(int octave)
{
    std::printf("Scale %d: blur...", octave);
    std::fflush(stdout);
}

void finish_octave()
{
    std::printf("done.\n");
}

bool octave_fits(const Volume& base)
{
    return base.x > 2 && base.y > 2 && base.z > 2;
}

// The peak lists, with room reserved for the x*y peaks of the input's first
// slice (at most 2^20, so that a degenerate input reserves no gigabytes);
// they grow beyond that when a triple has more extrema. The room is only
// reserved: no page of it is touched before a peak is stored there.
struct PeakLists {
    std::vector<Peak> minima_items;
    std::vector<Peak> maxima_items;
    PeakList minima{&minima_items, 0};
    PeakList maxima{&maxima_items, 0};

    explicit PeakLists(const Volume& input)
    {
        const std::size_t room = std::min(static_cast<std::size_t>(input.x) * static_cast<std::size_t>(input.y),
                                          std::size_t{1} << 20);
        minima_items.reserve(room);
        maxima_items.reserve(room);
    }
    PeakLists(const PeakLists&) = delete;
    PeakLists& operator=(const PeakLists&) = delete;
};

// The octave loop as the algorithm is written: six stored Gaussian levels,
// five stored DoG levels, three stored gradient volumes and a scratch, with
// the plain reference passes.
void run_reference(const Volume& input, FeatureList& list, float input_scale, int diagnostics)
{
    SliceRasters slices(input);
    const VolumeBuffer scratch_buffer(input.x, input.y, input.z);
    Volume scratch = volume_view(scratch_buffer);
    PeakLists peaks(input);
    Volume templ = input;
    templ.t = 1;
    LevelBlock gaussian_block(templ, GAUSSIAN_LEVELS);
    LevelBlock dog_block(templ, DOG_LEVELS);
    LevelBlock gradient_block(templ, 3);
    std::vector<Volume>& G = gaussian_block.members;
    std::vector<Volume>& D = dog_block.members;
    std::vector<Volume>& gradients = gradient_block.members;
    const SigmaTable table;

    (void)gaussian_smooth(input, scratch, G[0], initial_blur(input_scale), SMOOTHING_CUTOFF);  // 1 for z > 1
    dump_plane_xy(input, "image.pgm", diagnostics, slices);

    float octave_factor = input_scale;
    int octave = 0;
    start_octave(octave);
    while (octave_fits(G[0])) {
        bool smoothed = true;
        for (std::size_t i = 1; i < GAUSSIAN_LEVELS && smoothed; ++i)
            smoothed = gaussian_smooth(G[i - 1], scratch, G[i], table.blur[i], SMOOTHING_CUTOFF) != 0;
        if (!smoothed) break;
        for (std::size_t j = 0; j < GAUSSIAN_LEVELS; ++j) dump_level("blur%2.2d.pgm", j, G[j], diagnostics, slices);
        (void)volume_copy(scratch, G[3]);  // the same sizes
        std::printf("diff...");
        for (std::size_t i = 0; i < DOG_LEVELS; ++i) (void)volume_scale_add(G[i], G[i + 1], D[i], -1.0f);
        for (std::size_t j = 0; j < DOG_LEVELS; ++j) dump_level("dog%2.2d.pgm", j, D[j], diagnostics, slices);

        std::printf("peaks...");
        std::fflush(stdout);
        octave_keypoint_pass(G.data(), D.data(), table.sigma, gradients[0], gradients[1], gradients[2],
                             peaks.minima, peaks.maxima, octave_factor, diagnostics, slices.buffer, slices.view,
                             list);

        std::printf("subsample...");
        const int x = G[0].x / 2, y = G[0].y / 2, z = G[0].z / 2;
        G[0].x = x;
        G[0].y = y;
        G[0].z = z;
        (void)volume_subsample(scratch, G[0]);  // the features agree
        scratch.x /= 2;
        scratch.y /= 2;
        scratch.z /= 2;
        gaussian_block.relay(x, y, z);
        dog_block.relay(x, y, z);
        gradient_block.relay(x, y, z);
        octave_factor = 2.0f * octave_factor;
        finish_octave();
        start_octave(++octave);
    }
}

// The same octaves, streamed through four level buffers with the
// accelerated passes. A triple of DoG levels needs four consecutive
// Gaussian levels, so level i + 4 takes the buffer of level i as soon as
// triple i is done: G[4] replaces G[0], G[5] replaces G[1]. DoG values and
// gradients are differences taken where needed, the smoothing needs no
// scratch, and the next base level is subsampled from G[3] into the front of
// the block, away from G[3]. Only the order of the work differs from the
// reference loop: the console shows the same bytes and every file ends with
// the same contents.
void run_streamed(const Volume& input, FeatureList& list, float input_scale, int diagnostics, Isa isa)
{
    SliceRasters slices(input);
    PeakLists peaks(input);
    Volume templ = input;
    templ.t = 1;
    LevelBlock buffers(templ, 4);
    std::vector<Volume>& B = buffers.members;
    Volume G[GAUSSIAN_LEVELS];
    const SigmaTable table;

    (void)gaussian_smooth_fast(input, B[0], initial_blur(input_scale), SMOOTHING_CUTOFF, isa);  // 1 for z > 1
    dump_plane_xy(input, "image.pgm", diagnostics, slices);

    float octave_factor = input_scale;
    int octave = 0;
    start_octave(octave);
    while (octave_fits(B[0])) {
        G[0] = B[0];
        dump_level("blur%2.2d.pgm", 0, G[0], diagnostics, slices);
        auto make_level = [&](std::size_t i, const Volume& buffer) {
            G[i] = buffer;
            (void)gaussian_smooth_fast(G[i - 1], G[i], table.blur[i], SMOOTHING_CUTOFF, isa);  // 1 for z > 1
            dump_level("blur%2.2d.pgm", i, G[i], diagnostics, slices);
            dump_dog(i - 1, G[i - 1], G[i], diagnostics, slices);
        };
        make_level(1, B[1]);
        make_level(2, B[2]);
        make_level(3, B[3]);

        std::printf("diff...");
        std::printf("peaks...");
        std::fflush(stdout);
        const std::uint32_t octave_start = feature_list_count(list);
        auto triple = [&](std::size_t t) {
            keypoint_triple_from_levels(G + t, table.sigma + t, peaks.minima, peaks.maxima, octave_factor,
                                        diagnostics, slices.buffer, slices.view, list, isa);
        };
        triple(0);
        make_level(4, B[0]);
        triple(1);
        make_level(5, B[1]);
        triple(2);
        std::printf("%d...", static_cast<int>(feature_list_count(list) - octave_start));

        std::printf("subsample...");
        const int x = B[0].x / 2, y = B[0].y / 2, z = B[0].z / 2;
        Volume base = B[0];
        base.x = x;
        base.y = y;
        base.z = z;
        (void)volume_subsample_fast(G[3], base);  // the features agree
        buffers.relay(x, y, z);
        octave_factor = 2.0f * octave_factor;
        finish_octave();
        start_octave(++octave);
    }
}

}  // namespace

int detect_features(const Volume& input, FeatureList& list, float input_scale, int diagnostics,
                    Acceleration acceleration)
{
    if (acceleration.reference)
        run_reference(input, list, input_scale, diagnostics);
    else
        run_streamed(input, list, input_scale, diagnostics, acceleration.isa);
    return 1;
}

}  // namespace quorvex
