// The octave steps as the algorithm is written: six stored Gaussian levels,
// five stored DoG levels, three stored gradient volumes and a scratch, each
// a block at the input's size whose front the later octaves use, and the
// plain reference loops on one thread. They define the results that the
// accelerated passes must give.

#include <algorithm>
#include <memory>

#include "keypoints/extrema.h"
#include "raster/slice.h"
#include "scalespace/gaussian.h"
#include "scalespace/keypoint_pass.h"
#include "scalespace/octave_loop.h"

namespace quorvex {
namespace {

class ReferencePasses final : public OctavePasses {
public:
    explicit ReferencePasses(const Volume& input)
        : input_(input),
          scratch_buffer_(input.x, input.y, input.z),
          gaussian_buffer_(input.x, input.y, input.z, GAUSSIAN_LEVELS),
          dog_buffer_(input.x, input.y, input.z, DOG_LEVELS),
          gradient_buffer_(input.x, input.y, input.z, 3)
    {
        relay(input.x, input.y, input.z);
        // The work counted: the samples of the Gaussian levels of every
        // octave that runs.
        Extent e{input.x, input.y, input.z};
        while (e.x > 2 && e.y > 2 && e.z > 2) {
            total_ += GAUSSIAN_LEVELS * samples(e);
            e = Extent{e.x / 2, e.y / 2, e.z / 2};
        }
    }

    Extent size() const override { return Extent{G_[0].x, G_[0].y, G_[0].z}; }

    void make_base(float sigma) override
    {
        (void)gaussian_smooth(input_, scratch_, G_[0], sigma, SMOOTHING_CUTOFF);  // 1 for z > 1
        made_ += samples(size());
    }

    void input_plane_xy(float* plane) override
    {
        (void)volume_slice_xy(input_, input_.z / 2, 0, plane);  // always 1
    }

    int make_level(int i, float blur) override
    {
        if (!gaussian_smooth(G_[i - 1], scratch_, G_[i], blur, SMOOTHING_CUTOFF)) return 0;
        // The less blurred level minus the more blurred one, so a bright blob
        // gives a DoG maximum.
        (void)volume_scale_add(G_[i - 1], G_[i], D_[i - 1], -1.0f);  // the same sizes
        made_ += samples(size());
        return 1;
    }

    void level_plane_xy(int i, float* plane) override
    {
        (void)volume_slice_xy(G_[i], G_[i].z / 2, 0, plane);  // always 1
    }

    void dog_plane_xy(int j, float* plane) override
    {
        (void)volume_slice_xy(D_[j], D_[j].z / 2, 0, plane);  // always 1
    }

    void find_extrema(int t, PeakList& minima, PeakList& maxima) override
    {
        (void)find_dog_extrema(D_[t], D_[t + 1], D_[t + 2], minima, maxima);  // the levels are of one size
        (void)volume_gradient(G_[t + 1], gradients_[0], gradients_[1], gradients_[2]);  // so are these
    }

    void gradient_plane_yz(int, int axis, float* plane) override
    {
        const Volume& v = gradients_[axis];
        (void)volume_slice_yz(v, v.x / 2, 0, plane);  // 0: every level of the loop has three slices or more
    }

    void describe(int t, const PeakList& minima, const PeakList& maxima, const float* sigma,
                  const RecordSink& accept, const MessageSink& messages) override
    {
        assemble_keypoints_to(minima, maxima, D_[t], D_[t + 1], D_[t + 2], sigma[0], sigma[1], sigma[2], G_[t + 1],
                              gradients_[0], gradients_[1], gradients_[2], accept, messages);
    }

    // The scratch receives a copy of G[3], whose even voxels become G[0];
    // then every member of the blocks is laid out again for the halved sizes.
    void subsample() override
    {
        (void)volume_copy(scratch_, G_[3]);  // the same sizes
        const int x = G_[0].x / 2, y = G_[0].y / 2, z = G_[0].z / 2;
        Volume base = volume_block_member(gaussian_buffer_, 0, x, y, z);
        (void)volume_subsample(scratch_, base);  // the features agree
        relay(x, y, z);
    }

    double work_done() const override { return total_ > 0.0 ? std::min(1.0, made_ / total_) : 0.0; }

private:
    static double samples(const Extent& e) { return static_cast<double>(e.x) * e.y * static_cast<double>(e.z); }

    void relay(int x, int y, int z)
    {
        scratch_ = volume_block_member(scratch_buffer_, 0, x, y, z);
        for (int i = 0; i < GAUSSIAN_LEVELS; ++i) G_[i] = volume_block_member(gaussian_buffer_, i, x, y, z);
        for (int i = 0; i < DOG_LEVELS; ++i) D_[i] = volume_block_member(dog_buffer_, i, x, y, z);
        for (int i = 0; i < 3; ++i) gradients_[i] = volume_block_member(gradient_buffer_, i, x, y, z);
    }

    Volume input_;
    VolumeBuffer scratch_buffer_;
    VolumeBuffer gaussian_buffer_;
    VolumeBuffer dog_buffer_;
    VolumeBuffer gradient_buffer_;
    Volume scratch_{};
    Volume G_[GAUSSIAN_LEVELS]{};
    Volume D_[DOG_LEVELS]{};
    Volume gradients_[3]{};
    double made_ = 0.0;
    double total_ = 0.0;
};

}  // namespace

std::unique_ptr<OctavePasses> make_reference_passes(const Volume& input)
{
    return std::make_unique<ReferencePasses>(input);
}

}  // namespace quorvex
