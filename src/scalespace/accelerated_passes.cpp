// The octave steps streamed through four level buffers with the accelerated
// passes. A triple of DoG levels needs four consecutive Gaussian levels, and
// the engine runs triple t as soon as G[t + 3] is made, so G[i] takes buffer
// i mod 4: G[4] replaces G[0] and G[5] replaces G[1] once the triples that
// read them are done. DoG values and gradients are differences taken where
// they are needed, the smoothing needs no scratch, and the next base level
// is subsampled from G[3] into the front of the block, away from G[3]. Only
// the order of the work differs from the reference passes: every output
// has the same bytes.

#include <memory>

#include "keypoints/extrema.h"
#include "scalespace/gaussian.h"
#include "scalespace/keypoint_pass.h"
#include "scalespace/pyramid.h"
#include "volume/volume_fast.h"

namespace quorvex {
namespace {

constexpr int BUFFERS = 4;

class AcceleratedPasses final : public OctavePasses {
public:
    AcceleratedPasses(const Volume& input, Isa isa) : isa_(isa), buffer_(input.x, input.y, input.z, BUFFERS)
    {
        relay(input.x, input.y, input.z);
    }

    void make_base(const Volume& input, float sigma) override
    {
        G_[0] = B_[0];
        (void)gaussian_smooth_fast(input, G_[0], sigma, SMOOTHING_CUTOFF, isa_);  // 1 for z > 1
    }

    int make_level(int i, float blur) override
    {
        G_[i] = B_[i % BUFFERS];
        return gaussian_smooth_fast(G_[i - 1], G_[i], blur, SMOOTHING_CUTOFF, isa_);
    }

    Volume level(int i) const override { return G_[i]; }

    // The difference of the two levels' middle planes, as the stored DoG
    // level would hold it.
    void dog_plane_xy(int j, float* plane) override
    {
        const Volume& a = G_[j];
        const Volume& b = G_[j + 1];
        const int z = a.z > 1 ? a.z / 2 : 0;
        const std::ptrdiff_t X = a.x;
        for (int y = 0; y < a.y; ++y)
            for (int x = 0; x < a.x; ++x)
                plane[y * X + x] = volume_value_at(a, x, y, z) - volume_value_at(b, x, y, z);
    }

    void find_extrema(int t, PeakList& minima, PeakList& maxima) override
    {
        (void)find_dog_extrema_from_levels(G_ + t, minima, maxima, isa_);  // the levels are of one size
    }

    void gradient_plane_yz(int t, int axis, float* plane) override
    {
        const Volume& smoothed = G_[t + 1];
        (void)volume_gradient_plane_yz(smoothed, smoothed.x / 2, axis, plane);  // 0: three slices or more
    }

    void describe(int t, const PeakList& minima, const PeakList& maxima, const float* sigma,
                  const RecordSink& accept, const MessageSink& messages) override
    {
        assemble_keypoints_from_levels(minima, maxima, G_ + t, sigma, accept, messages);
    }

    void subsample() override
    {
        const int x = B_[0].x / 2, y = B_[0].y / 2, z = B_[0].z / 2;
        Volume base = volume_block_member(buffer_, 0, x, y, z);
        (void)volume_subsample_fast(G_[3], base);  // the features agree
        relay(x, y, z);
    }

private:
    void relay(int x, int y, int z)
    {
        for (int i = 0; i < BUFFERS; ++i) B_[i] = volume_block_member(buffer_, i, x, y, z);
        G_[0] = B_[0];
    }

    Isa isa_;
    VolumeBuffer buffer_;
    Volume B_[BUFFERS]{};
    Volume G_[GAUSSIAN_LEVELS]{};
};

}  // namespace

std::unique_ptr<OctavePasses> make_accelerated_passes(const Volume& input, Isa isa)
{
    return std::make_unique<AcceleratedPasses>(input, isa);
}

}  // namespace quorvex
