#include "scalespace/pyramid.h"

#include <algorithm>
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
constexpr int GAUSSIAN_LEVELS = 6;
constexpr std::size_t DOG_LEVELS = 5;

// A block of n levels sharing one buffer, released at scope exit.
struct LevelBlock {
    Volume block = volume_empty();
    std::vector<Volume> members;

    LevelBlock(const Volume& templ, int n) : members(static_cast<std::size_t>(n))
    {
        if (volume_block_create(templ, block, members.data(), n) != 0) throw std::bad_alloc();
    }
    ~LevelBlock() { volume_release(block); }
    LevelBlock(const LevelBlock&) = delete;
    LevelBlock& operator=(const LevelBlock&) = delete;

    // Points the members at the front of the buffer for the given sizes.
    void relay(int x, int y, int z)
    {
        const std::size_t n = static_cast<std::size_t>(x) * static_cast<std::size_t>(y) * static_cast<std::size_t>(z);
        for (std::size_t i = 0; i < members.size(); ++i) {
            members[i].x = x;
            members[i].y = y;
            members[i].z = z;
            members[i].data = block.data + i * n;
        }
    }
};

void dump_plane_xy(const Volume& v, const char* name, int diagnostics, Raster& slice_buffer, Raster& slice_view)
{
    raster_attach(slice_view, v.y, v.x, 4 * v.x, 32, slice_buffer.pixels);
    volume_slice_xy(v, v.z / 2, 0, reinterpret_cast<float*>(slice_view.pixels));
    if (diagnostics != 0) dump_slice(slice_view, name, 0);
}

int smooth(const Acceleration& acceleration, const Volume& source, Volume& scratch, Volume& destination,
           float sigma)
{
    if (acceleration.reference) return gaussian_smooth(source, scratch, destination, sigma, SMOOTHING_CUTOFF);
    return gaussian_smooth_fast(source, scratch, destination, sigma, SMOOTHING_CUTOFF, acceleration.isa);
}

}  // namespace

int detect_features(const Volume& input, FeatureList& list, float input_scale, int diagnostics,
                    Acceleration acceleration)
{
    // The slice buffer holds the largest plane any dump takes: an x-y plane
    // or a y-z plane of the input's size (every later octave is smaller).
    const std::int64_t plane_floats = std::max(static_cast<std::int64_t>(input.x) * input.y,
                                               static_cast<std::int64_t>(input.y) * input.z);
    Raster slice_buffer;
    Raster slice_view;
    raster_init(slice_buffer);
    raster_init(slice_view);
    RasterOwner buffer_owner(slice_buffer);
    RasterOwner view_owner(slice_view);
    if (plane_floats * 4 > INT32_MAX ||
        !raster_define(slice_buffer, 1, static_cast<int>(plane_floats), static_cast<int>(plane_floats * 4), 32))
        throw std::bad_alloc();

    Volume scratch = input;
    scratch.t = 1;
    scratch.data = nullptr;
    if (!volume_allocate(scratch)) throw std::bad_alloc();
    VolumeOwner scratch_owner(scratch);

    std::vector<Peak> minima_items(static_cast<std::size_t>(input.x) * static_cast<std::size_t>(input.y));
    std::vector<Peak> maxima_items(minima_items.size());
    PeakList minima{&minima_items, 0};
    PeakList maxima{&maxima_items, 0};

    Volume templ = input;
    templ.t = 1;
    LevelBlock gaussian_block(templ, GAUSSIAN_LEVELS);
    LevelBlock dog_block(templ, DOG_LEVELS);
    LevelBlock gradient_block(templ, 3);
    std::vector<Volume>& G = gaussian_block.members;
    std::vector<Volume>& D = dog_block.members;
    std::vector<Volume>& gradients = gradient_block.members;

    float w = 0.5f;
    if (input_scale > 0.0f) w = static_cast<float>(0.5 / static_cast<double>(input_scale));
    const auto k = static_cast<float>(std::pow(2.0, 0.3333333333333333));
    const double base = static_cast<double>(BASE_SIGMA);
    const auto base_difference = static_cast<float>(base * base - static_cast<double>(w) * static_cast<double>(w));
    const auto sigma_init = static_cast<float>(std::sqrt(static_cast<double>(base_difference)));

    (void)smooth(acceleration, input, scratch, G[0], sigma_init);  // always 1 for z > 1

    dump_plane_xy(input, "image.pgm", diagnostics, slice_buffer, slice_view);

    float octave_factor = input_scale;
    int octave = 0;
    std::printf("Scale %d: blur...", octave);
    std::fflush(stdout);
    float sigma[GAUSSIAN_LEVELS];
    float current_sigma = BASE_SIGMA;
    sigma[0] = BASE_SIGMA;

    while (G[0].x > 2 && G[0].y > 2 && G[0].z > 2) {
        const auto k2_minus_1 = static_cast<float>(static_cast<double>(k) * static_cast<double>(k) - 1.0);
        const auto s = static_cast<float>(std::sqrt(static_cast<double>(k2_minus_1)));
        bool smoothed = true;
        for (int i = 1; i < GAUSSIAN_LEVELS && smoothed; ++i) {
            const float blur = current_sigma * s;
            smoothed = smooth(acceleration, G[static_cast<std::size_t>(i - 1)], scratch,
                              G[static_cast<std::size_t>(i)], blur) != 0;
            current_sigma = k * current_sigma;
            sigma[i] = current_sigma;
        }
        if (!smoothed) break;

        char name[32];
        for (int j = 0; j < GAUSSIAN_LEVELS; ++j) {
            std::snprintf(name, sizeof name, "blur%2.2d.pgm", j);
            dump_plane_xy(G[static_cast<std::size_t>(j)], name, diagnostics, slice_buffer, slice_view);
        }
        // Same sizes by construction, so these cannot fail.
        if (acceleration.reference)
            (void)volume_copy(scratch, G[3]);
        else
            (void)volume_copy_fast(scratch, G[3]);
        std::printf("diff...");
        for (std::size_t i = 0; i < DOG_LEVELS; ++i) {
            if (acceleration.reference)
                (void)volume_scale_add(G[i], G[i + 1], D[i], -1.0f);
            else
                (void)volume_scale_add_fast(G[i], G[i + 1], D[i], -1.0f);
        }
        for (std::size_t j = 0; j < DOG_LEVELS; ++j) {
            std::snprintf(name, sizeof name, "dog%2.2d.pgm", static_cast<int>(j));
            dump_plane_xy(D[j], name, diagnostics, slice_buffer, slice_view);
        }

        std::printf("peaks...");
        std::fflush(stdout);
        octave_keypoint_pass(G.data(), D.data(), sigma, gradients[0], gradients[1], gradients[2], minima, maxima,
                             octave_factor, diagnostics, slice_buffer, slice_view, list, acceleration);

        std::printf("subsample...");
        const int x = G[0].x / 2, y = G[0].y / 2, z = G[0].z / 2;
        G[0].x = x;
        G[0].y = y;
        G[0].z = z;
        if (acceleration.reference)
            (void)volume_subsample(scratch, G[0]);  // features agree
        else
            (void)volume_subsample_fast(scratch, G[0]);
        scratch.x /= 2;
        scratch.y /= 2;
        scratch.z /= 2;
        gaussian_block.relay(x, y, z);
        dog_block.relay(x, y, z);
        gradient_block.relay(x, y, z);
        octave_factor = 2.0f * octave_factor;

        std::printf("done.\n");
        ++octave;
        std::printf("Scale %d: blur...", octave);
        std::fflush(stdout);
        current_sigma = BASE_SIGMA;
        sigma[0] = BASE_SIGMA;
    }
    return 1;
}

}  // namespace quorvex
