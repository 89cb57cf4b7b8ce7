#include "scalespace/keypoint_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keypoints/describe.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

// A single-feature level over its own storage, zero to start.
class Level {
public:
    Level(int x, int y, int z)
        : storage_(static_cast<std::size_t>(x) * static_cast<std::size_t>(y) * static_cast<std::size_t>(z), 0.0f),
          volume_{z, y, x, 1, 1, storage_.data(), nullptr, nullptr}
    {
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

    float& at(int x, int y, int z)
    {
        return volume_.data[(static_cast<std::ptrdiff_t>(z) * volume_.y + y) * volume_.x + x];
    }
    const Volume& volume() const { return volume_; }
    Volume& volume() { return volume_; }

private:
    std::vector<float> storage_;
    Volume volume_;
};

// A planted DoG extremum: its centre-level value, the two neighbours along
// each axis in the centre level, and the samples at its voxel in the levels
// below and above. Everything else around it is 0.
struct Shape {
    int x, y, z;
    float centre;
    float x_lo, x_hi, y_lo, y_hi, z_lo, z_hi;
    float below, above;

    Peak peak() const { return Peak{x, y, z, centre}; }
};

void plant(Level& below, Level& centre, Level& above, const Shape& s)
{
    centre.at(s.x, s.y, s.z) = s.centre;
    centre.at(s.x - 1, s.y, s.z) = s.x_lo;
    centre.at(s.x + 1, s.y, s.z) = s.x_hi;
    centre.at(s.x, s.y - 1, s.z) = s.y_lo;
    centre.at(s.x, s.y + 1, s.z) = s.y_hi;
    centre.at(s.x, s.y, s.z - 1) = s.z_lo;
    centre.at(s.x, s.y, s.z + 1) = s.z_hi;
    below.at(s.x, s.y, s.z) = s.below;
    above.at(s.x, s.y, s.z) = s.above;
}

// The fits below are chosen so that every vertex is a binary fraction, so the
// refined positions and scales are exact. With abscissae n - 1, n, n + 1 the
// vertex is n + (d - f) / (2 (d - 2e + f)):
//   x: samples (2, 8, 6)    -> 12 + (-4) / (2 * -8) = 12.25
//   y: samples (1, 8, 1)    -> 11, equal neighbours keep the voxel
//   z: samples (7, 8, 5)    -> 13 + 2 / (2 * -4)    = 12.75
// Scale, at sigmas (1, 1.5, 2.5) with samples (5, 8, 6): the vertex of the
// parabola through the three points is
//   b - ((b-a)^2 (e-f) - (b-c)^2 (e-d)) / (2 ((b-a)(e-f) - (b-c)(e-d)))
//   = 1.5 - (0.25 * 2 - 1 * 3) / (2 * (0.5 * 2 + 1 * 3)) = 1.8125,
// and the record's scale is twice that, 3.625.
constexpr Shape kMaximum{12, 11, 13, 8.0f, 2.0f, 6.0f, 1.0f, 1.0f, 7.0f, 5.0f, 5.0f, 6.0f};
constexpr float kMaximumX = 12.25f, kMaximumY = 11.0f, kMaximumZ = 12.75f, kMaximumScale = 3.625f;

// A minimum, well apart from the maximum:
//   x: samples (-1, -8, -1) -> 11
//   y: samples (-2, -8, -6) -> 12 + 4 / (2 * 8)      = 12.25
//   z: samples (-7, -8, -5) -> 10 + (-2) / (2 * 4)   = 9.75
// Scale at sigmas (1, 1.5, 2.5) with samples (-7, -8, -6):
//   1.5 - (0.25 * -2 - 1 * -1) / (2 * (0.5 * -2 - 1)) = 1.625, doubled 3.25.
constexpr Shape kMinimum{11, 12, 10, -8.0f, -1.0f, -1.0f, -2.0f, -6.0f, -7.0f, -5.0f, -7.0f, -6.0f};
constexpr float kMinimumX = 11.0f, kMinimumY = 12.25f, kMinimumZ = 9.75f, kMinimumScale = 3.25f;

// The maximum's shape near the x = 0 face: its scale 3.625 gives a patch
// radius of 2 + 7.25 -> 9, more than x = 4 leaves.
constexpr Shape kBorderMaximum{4, 13, 17, 8.0f, 2.0f, 6.0f, 1.0f, 1.0f, 7.0f, 5.0f, 5.0f, 6.0f};

// One DoG triple with its smoothed level (a ramp, so the patch is not
// constant) and zero gradients. Sizes differ per axis.
class AssembleKeypoints : public ::testing::Test {
protected:
    static constexpr int X = 28, Y = 26, Z = 24;

    AssembleKeypoints()
        : below_(X, Y, Z), centre_(X, Y, Z), above_(X, Y, Z), level_(X, Y, Z), gx_(X, Y, Z), gy_(X, Y, Z),
          gz_(X, Y, Z)
    {
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) level_.at(x, y, z) = static_cast<float>(x + 16 * y + 256 * z);
        for (const Shape& s : {kMaximum, kMinimum, kBorderMaximum}) plant(below_, centre_, above_, s);
    }

    // Runs the assembly and returns what it printed.
    std::string assemble(const PeakList& minima, const PeakList& maxima, int& result)
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        result = assemble_keypoints(minima, maxima, below_.volume(), centre_.volume(), above_.volume(), 1.0f, 1.5f,
                                    2.5f, level_.volume(), gx_.volume(), gy_.volume(), gz_.volume(), list_);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    ~AssembleKeypoints() override { feature_list_release(list_); }

    Level below_, centre_, above_, level_, gx_, gy_, gz_;
    FeatureList list_;
};

TEST_F(AssembleKeypoints, AppendsMinimaThenMaximaWithRefinedPositionsAndScales)
{
    std::vector<Peak> minima_items = {kMinimum.peak()};
    std::vector<Peak> maxima_items = {kMaximum.peak()};
    const PeakList minima{&minima_items, 1};
    const PeakList maxima{&maxima_items, 1};
    int result = -1;
    // Every fit has a vertex, so nothing is printed.
    EXPECT_EQ(assemble(minima, maxima, result), "");
    EXPECT_EQ(result, 0);
    ASSERT_EQ(feature_list_count(list_), 2u);

    const Feature& low = feature_list_at(list_, 0);
    EXPECT_EQ(low.x, kMinimumX);
    EXPECT_EQ(low.y, kMinimumY);
    EXPECT_EQ(low.z, kMinimumZ);
    EXPECT_EQ(low.scale, kMinimumScale);
    EXPECT_EQ(low.flags & FEATURE_FLAG_MAXIMUM, 0);

    const Feature& high = feature_list_at(list_, 1);
    EXPECT_EQ(high.x, kMaximumX);
    EXPECT_EQ(high.y, kMaximumY);
    EXPECT_EQ(high.z, kMaximumZ);
    EXPECT_EQ(high.scale, kMaximumScale);
    EXPECT_EQ(high.flags & FEATURE_FLAG_MAXIMUM, FEATURE_FLAG_MAXIMUM);

    // The patch was sampled around the refined position.
    for (const Feature* f : {&low, &high})
        EXPECT_EQ(f->patch[665], trilinear_sample(level_.volume(), f->x, f->y, f->z));
}

// The bit follows the list a peak came from, not the shape of the peak:
// each planted peak goes into both lists, and every record carries the bit
// of its own list whatever the record before it had.
TEST_F(AssembleKeypoints, MaximumBitFollowsTheListOfThePeak)
{
    std::vector<Peak> minima_items = {kMinimum.peak(), kMaximum.peak()};
    std::vector<Peak> maxima_items = {kMaximum.peak(), kMinimum.peak()};
    const PeakList minima{&minima_items, 2};
    const PeakList maxima{&maxima_items, 2};
    int result = -1;
    EXPECT_EQ(assemble(minima, maxima, result), "");
    ASSERT_EQ(feature_list_count(list_), 4u);
    const bool expected_bit[4] = {false, false, true, true};
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ((feature_list_at(list_, i).flags & FEATURE_FLAG_MAXIMUM) != 0, expected_bit[i]) << "record " << i;
    // A peak's position does not depend on which list it came from.
    EXPECT_EQ(feature_list_at(list_, 1).x, kMaximumX);
    EXPECT_EQ(feature_list_at(list_, 3).x, kMinimumX);
}

TEST_F(AssembleKeypoints, PeakWhosePatchLeavesTheLevelIsDropped)
{
    std::vector<Peak> minima_items;
    std::vector<Peak> maxima_items = {kBorderMaximum.peak(), kMaximum.peak()};
    const PeakList minima{&minima_items, 0};
    const PeakList maxima{&maxima_items, 2};
    int result = -1;
    EXPECT_EQ(assemble(minima, maxima, result), "");
    EXPECT_EQ(result, 0);
    ASSERT_EQ(feature_list_count(list_), 1u);
    EXPECT_EQ(feature_list_at(list_, 0).x, kMaximumX);
    EXPECT_EQ(feature_list_at(list_, 0).z, kMaximumZ);
}

// Entries past the count are left over from an earlier triple and are not
// peaks of this one.
TEST_F(AssembleKeypoints, OnlyCountedPeaksAreVisited)
{
    std::vector<Peak> minima_items = {kMinimum.peak(), kMinimum.peak()};
    std::vector<Peak> maxima_items = {kMaximum.peak(), kMinimum.peak()};
    const PeakList minima{&minima_items, 0};
    const PeakList maxima{&maxima_items, 1};
    int result = -1;
    EXPECT_EQ(assemble(minima, maxima, result), "");
    ASSERT_EQ(feature_list_count(list_), 1u);
    EXPECT_EQ(feature_list_at(list_, 0).x, kMaximumX);
}

// A whole octave of hand-made levels: the DoG stack holds one maximum in
// D[1] (found by the first triple) and one minimum in D[3] (found by the
// last); the middle triple finds nothing. The Gaussian levels only feed the
// gradients and patches.
class OctaveKeypointPass : public ::testing::Test {
protected:
    static constexpr int X = 24, Y = 22, Z = 20;

    // Sigmas that keep every fitted scale a binary fraction:
    // triple 0 fits (0.5, 0.75, 1.25) with samples (5, 8, 6): 0.90625, scale 1.8125;
    // triple 2 fits (1.25, 1.5, 2.0) with samples (-7, -8, -6):
    //   1.5 - (0.0625 * -2 - 0.25 * -1) / (2 * (0.25 * -2 - 0.5)) = 1.5625, scale 3.125.
    static constexpr float kSigma[6] = {0.5f, 0.75f, 1.25f, 1.5f, 2.0f, 2.5f};
    static constexpr float kFirstScale = 1.8125f, kLastScale = 3.125f;

    OctaveKeypointPass()
    {
        for (int i = 0; i < 6; ++i) gaussian_.push_back(std::make_unique<Level>(X, Y, Z));
        for (int i = 0; i < 5; ++i) dog_.push_back(std::make_unique<Level>(X, Y, Z));
        for (int i = 0; i < 3; ++i) gradient_.push_back(std::make_unique<Level>(X, Y, Z));
        peaks_[0].resize(static_cast<std::size_t>(X * Y));
        peaks_[1].resize(static_cast<std::size_t>(X * Y));
        raster_init(slice_buffer_);
        raster_init(slice_view_);
        const int floats = std::max(X * Y, Y * Z);
        if (!raster_define(slice_buffer_, 1, floats, 4 * floats, 32)) throw std::bad_alloc();
    }
    ~OctaveKeypointPass() override
    {
        raster_release(slice_view_);
        raster_release(slice_buffer_);
        feature_list_release(list_);
    }

    void plant_peaks()
    {
        plant(*dog_[0], *dog_[1], *dog_[2], kMaximum);
        plant(*dog_[2], *dog_[3], *dog_[4], kMinimum);
    }

    std::string run(float factor, int diagnostics)
    {
        Volume gaussians[6], dogs[5];
        for (int i = 0; i < 6; ++i) gaussians[i] = gaussian_[static_cast<std::size_t>(i)]->volume();
        for (int i = 0; i < 5; ++i) dogs[i] = dog_[static_cast<std::size_t>(i)]->volume();
        PeakList minima{&peaks_[0], 0};
        PeakList maxima{&peaks_[1], 0};
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        octave_keypoint_pass(gaussians, dogs, kSigma, gradient_[0]->volume(), gradient_[1]->volume(),
                             gradient_[2]->volume(), minima, maxima, factor, diagnostics, slice_buffer_,
                             slice_view_, list_);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    quorvex_test::ScratchDir scratch_;
    std::vector<std::unique_ptr<Level>> gaussian_, dog_, gradient_;
    std::vector<Peak> peaks_[2];
    Raster slice_buffer_;
    Raster slice_view_;
    FeatureList list_;
};

// Each triple's new records are multiplied by the octave factor once, right
// after that triple; a record already in the list is left alone.
TEST_F(OctaveKeypointPass, NewRecordsAreRescaledOnceByTheOctaveFactor)
{
    plant_peaks();
    for (float factor : {1.0f, 2.0f, 0.5f, 3.0f}) {
        SCOPED_TRACE(::testing::Message() << "factor " << factor);
        feature_list_release(list_);
        Feature earlier;
        std::memset(&earlier, 0, sizeof earlier);
        earlier.x = 1.0f;
        earlier.y = 2.0f;
        earlier.z = 3.0f;
        earlier.scale = 4.0f;
        feature_list_append(list_, earlier);

        EXPECT_EQ(run(factor, 0), "2...");
        ASSERT_EQ(feature_list_count(list_), 3u);

        const Feature& first = feature_list_at(list_, 0);
        EXPECT_EQ(first.x, 1.0f);
        EXPECT_EQ(first.y, 2.0f);
        EXPECT_EQ(first.z, 3.0f);
        EXPECT_EQ(first.scale, 4.0f);

        // Triple 0's maximum comes before triple 2's minimum.
        const Feature& high = feature_list_at(list_, 1);
        EXPECT_EQ(high.flags & FEATURE_FLAG_MAXIMUM, FEATURE_FLAG_MAXIMUM);
        EXPECT_EQ(high.x, kMaximumX * factor);
        EXPECT_EQ(high.y, kMaximumY * factor);
        EXPECT_EQ(high.z, kMaximumZ * factor);
        EXPECT_EQ(high.scale, kFirstScale * factor);

        const Feature& low = feature_list_at(list_, 2);
        EXPECT_EQ(low.flags & FEATURE_FLAG_MAXIMUM, 0);
        EXPECT_EQ(low.x, kMinimumX * factor);
        EXPECT_EQ(low.y, kMinimumY * factor);
        EXPECT_EQ(low.z, kMinimumZ * factor);
        EXPECT_EQ(low.scale, kLastScale * factor);
    }
    // Diagnostics off: no gradient images.
    for (const char* name : {"edge00.pgm", "edge01.pgm", "edge02.pgm"})
        EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

TEST_F(OctaveKeypointPass, OctaveWithoutPeaksPrintsZero)
{
    EXPECT_EQ(run(2.0f, 0), "0...");
    EXPECT_EQ(feature_list_count(list_), 0u);
}

// The gradient images are rewritten for every triple, so after the pass they
// show the gradients of G[3]. G[1] and G[2] rise along z and G[3] along y:
// the y image is 2 inside the volume and 0 on its faces, the z image is
// constant. Each image is the y-z plane at x = X / 2, Z rows of Y columns.
TEST_F(OctaveKeypointPass, DiagnosticsShowTheGradientsOfTheLastTriple)
{
    plant_peaks();
    for (int z = 0; z < Z; ++z)
        for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
                gaussian_[1]->at(x, y, z) = static_cast<float>(z);
                gaussian_[2]->at(x, y, z) = static_cast<float>(z);
                gaussian_[3]->at(x, y, z) = static_cast<float>(y);
            }
    EXPECT_EQ(run(1.0f, 1), "2...");

    const std::string header = "P5\n" + std::to_string(Y) + " " + std::to_string(Z) + "\n255\n";
    std::string flat(static_cast<std::size_t>(Y * Z), '\0');
    std::string inner = flat;
    for (int z = 1; z < Z - 1; ++z)
        for (int y = 1; y < Y - 1; ++y) inner[static_cast<std::size_t>(z * Y + y)] = static_cast<char>(255);
    EXPECT_EQ(quorvex_test::read_file("edge00.pgm"), header + flat);
    EXPECT_EQ(quorvex_test::read_file("edge01.pgm"), header + inner);
    EXPECT_EQ(quorvex_test::read_file("edge02.pgm"), header + flat);
}

}  // namespace
}  // namespace quorvex
