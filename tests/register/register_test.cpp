#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "phantom.h"
#include "quorvex/errors.h"
#include "quorvex/register.h"
#include "register/describe.h"
#include "register/pyramid.h"

namespace {

using quorvex::PlacedVolume;
using quorvex_test::Phantom;
using quorvex_test::Scan;

constexpr std::int64_t SIDE = 48;
constexpr double SPACING = 1.5;
constexpr double FIELD = SIDE * SPACING;  // mm

// A grid of n voxels of `spacing` per axis centred on the origin, axis 0
// reversed when `flip_x` (storage from the other end, placed by its affine).
void centred_grid(const std::int64_t (&n)[3], const double (&spacing)[3], bool flip_x, double (&grid)[4][4])
{
    std::memset(grid, 0, sizeof grid);
    for (int c = 0; c < 3; ++c) {
        grid[c][c] = spacing[c];
        grid[c][3] = -spacing[c] * static_cast<double>(n[c] - 1) / 2.0;
    }
    if (flip_x) {
        grid[0][0] = -spacing[0];
        grid[0][3] = -grid[0][3];
    }
    grid[3][3] = 1;
}

// rotation * diag(scale) * shear (upper: x += s0 y + s1 z, y += s2 z) plus shift.
void make_transform(const double (&axis)[3], double degrees, const double (&scale)[3], const double (&shear)[3],
                    const double (&shift)[3], double (&t)[4][4])
{
    double r[3][3];
    quorvex_test::rotation(axis, degrees, r);
    const double h[3][3] = {{1, shear[0], shear[1]}, {0, 1, shear[2]}, {0, 0, 1}};
    std::memset(t, 0, sizeof t);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) t[i][j] += r[i][k] * scale[k] * h[k][j];
        t[i][3] = shift[i];
    }
    t[3][3] = 1;
}

// Mean distance (mm) between where the two maps put the fixed grid's
// foreground voxels (phantom value above 0.5).
double target_error(const Phantom& p, const std::int64_t (&n)[3], const double (&grid)[4][4], const double (&a)[4][4],
                    const double (&b)[4][4])
{
    double sum = 0;
    std::int64_t count = 0;
    for (std::int64_t k = 0; k < n[2]; k += 2)
        for (std::int64_t j = 0; j < n[1]; j += 2)
            for (std::int64_t i = 0; i < n[0]; i += 2) {
                const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                double w[3];
                quorvex::affine_apply(grid, v, w);
                if (quorvex_test::phantom_value(p, w) < 0.5) continue;
                double pa[3], pb[3];
                quorvex::affine_apply(a, w, pa);
                quorvex::affine_apply(b, w, pb);
                sum += std::sqrt((pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]) +
                                 (pa[2] - pb[2]) * (pa[2] - pb[2]));
                ++count;
            }
    return count > 0 ? sum / static_cast<double>(count) : 1e9;
}

struct Case {
    const char* name;
    double axis[3];
    double degrees;
    double scale[3];
    double shear[3];
    double shift[3];
    double fixed_spacing[3];
    bool flip_moving;
};

// A case is shown by its name in the test's output.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The scanner's changes to the moving volume: gain, gamma, offset and 2%
// noise of the tissue's intensity.
const Scan MOVING_SCAN = {3.0, 0.8, 10.0, 0.02 * 3.0, 11};

const double IDENTITY[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

// The phantom moved by `transform` (the identity: where it is), seen on the
// SIDE^3 grid of SPACING mm centred on the origin.
struct CubeScan {
    quorvex::VolumeBuffer samples;
    double grid[4][4];
    [[nodiscard]] PlacedVolume placed() const
    {
        PlacedVolume v{samples.view()};
        std::memcpy(v.affine, grid, sizeof grid);
        return v;
    }
};

CubeScan scan_cube(const Phantom& p, const double (&transform)[4][4], const Scan& scan = {})
{
    const std::int64_t n[3] = {SIDE, SIDE, SIDE};
    CubeScan c;
    centred_grid(n, {SPACING, SPACING, SPACING}, false, c.grid);
    double inverse[4][4];
    EXPECT_EQ(quorvex::affine_invert(transform, inverse), 1);
    c.samples = quorvex_test::scan_phantom(p, SIDE, SIDE, SIDE, c.grid, inverse, scan);
    return c;
}

const Case CASES[] = {
    {"small rotation and shift", {1, 2, 3}, 12, {1, 1, 1}, {0, 0, 0}, {4, -3, 2}, {1.5, 1.5, 1.5}, false},
    {"half turn", {0.3, -1, 0.5}, 180, {1, 1, 1}, {0, 0, 0}, {-2, 1, 3}, {1.5, 1.5, 1.5}, false},
    {"rotation, anisotropic scale, shear", {-1, 1, 2}, 35, {0.9, 1.1, 1.05}, {0.04, -0.03, 0.02}, {1, 2, -1},
     {1.5, 1.5, 1.5}, false},
    {"anisotropic fixed voxels, upside down", {1, 0, 0.2}, 150, {1, 1, 1}, {0, 0, 0}, {0, 3, 0}, {1.2, 1.2, 2.4},
     false},
    {"moving stored flipped", {0, 1, 1}, 25, {1, 1, 1}, {0, 0, 0}, {2, 0, -2}, {1.5, 1.5, 1.5}, true},
};

class Recovery : public ::testing::TestWithParam<Case> {};

TEST_P(Recovery, KnownTransformIsFoundWithinAFractionOfAVoxel)
{
    const Case& c = GetParam();
    const Phantom p = quorvex_test::make_phantom(5, FIELD);
    const std::int64_t nf[3] = {static_cast<std::int64_t>(FIELD / c.fixed_spacing[0]),
                                static_cast<std::int64_t>(FIELD / c.fixed_spacing[1]),
                                static_cast<std::int64_t>(FIELD / c.fixed_spacing[2])};
    const std::int64_t nm[3] = {SIDE, SIDE, SIDE};
    double fixed_grid[4][4], moving_grid[4][4], truth[4][4], inverse[4][4];
    centred_grid(nf, c.fixed_spacing, false, fixed_grid);
    centred_grid(nm, {SPACING, SPACING, SPACING}, c.flip_moving, moving_grid);
    make_transform(c.axis, c.degrees, c.scale, c.shear, c.shift, truth);
    ASSERT_EQ(quorvex::affine_invert(truth, inverse), 1);
    const quorvex::VolumeBuffer fixed = quorvex_test::scan_phantom(p, nf[0], nf[1], nf[2], fixed_grid, IDENTITY);
    const quorvex::VolumeBuffer moving =
        quorvex_test::scan_phantom(p, nm[0], nm[1], nm[2], moving_grid, inverse, MOVING_SCAN);
    PlacedVolume f{fixed.view()}, m{moving.view()};
    std::memcpy(f.affine, fixed_grid, sizeof f.affine);
    std::memcpy(m.affine, moving_grid, sizeof m.affine);

    const quorvex::Registration r = quorvex::register_volumes(f, m);
    EXPECT_TRUE(r.refined);
    EXPECT_GT(r.correlation, 0.9);
    EXPECT_GE(r.inliers.size(), 8u);
    const double voxel = std::min({c.fixed_spacing[0], c.fixed_spacing[1], c.fixed_spacing[2]});
    // The refinement works on sampled, noisy volumes of changed contrast:
    // a fifth of the finest voxel spacing is what it promises, well below
    // the keypoints' own placement.
    EXPECT_LT(target_error(p, nf, fixed_grid, r.affine, truth), 0.2 * voxel) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Transforms, Recovery, ::testing::ValuesIn(CASES), [](const auto& test) {
    std::string name = test.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// Volumes too large to upsample whose foreground holds more than 2 Mi
// voxels are detected on a thinned copy: the keypoints must still come back
// to the volumes' own voxels and scales, so that the keypoint estimate alone
// is within a voxel and the refined one within a fifth.
TEST(Recovery, VolumesTooLargeToUpsampleAreDetectedThinned)
{
    const Phantom p = quorvex_test::make_phantom(5, FIELD, 20);
    const std::int64_t side = 200;
    const double spacing = FIELD / static_cast<double>(side);
    const std::int64_t n[3] = {side, side, side};
    double grid[4][4], truth[4][4], inverse[4][4];
    centred_grid(n, {spacing, spacing, spacing}, false, grid);
    make_transform({1, 2, -1}, 30, {1, 1, 1}, {0, 0, 0}, {2, -1, 1}, truth);
    ASSERT_EQ(quorvex::affine_invert(truth, inverse), 1);
    const quorvex::VolumeBuffer fixed = quorvex_test::scan_phantom(p, side, side, side, grid, IDENTITY);
    const quorvex::VolumeBuffer moving = quorvex_test::scan_phantom(p, side, side, side, grid, inverse, MOVING_SCAN);
    PlacedVolume f{fixed.view()}, m{moving.view()};
    ASSERT_FALSE(quorvex::upsampled_by_default(f.volume));
    std::memcpy(f.affine, grid, sizeof f.affine);
    std::memcpy(m.affine, grid, sizeof m.affine);
    const quorvex::Registration r = quorvex::register_volumes(f, m);
    ASSERT_GE(r.inliers.size(), 8u);
    EXPECT_LT(r.residual, spacing);
    EXPECT_TRUE(r.refined);
    EXPECT_LT(target_error(p, n, grid, r.affine, truth), 0.2 * spacing);
}

TEST(Recovery, RigidAndSimilarityModelsKeepTheirForm)
{
    const Phantom p = quorvex_test::make_phantom(6, FIELD);
    const std::int64_t n[3] = {SIDE, SIDE, SIDE};
    double truth[4][4];
    make_transform({2, -1, 1}, 70, {1.04, 1.04, 1.04}, {0, 0, 0}, {3, 1, -2}, truth);
    const CubeScan fixed = scan_cube(p, IDENTITY);
    const CubeScan moving = scan_cube(p, truth, MOVING_SCAN);
    const PlacedVolume f = fixed.placed(), m = moving.placed();
    const auto& grid = fixed.grid;
    for (const quorvex::Model model : {quorvex::Model::rigid, quorvex::Model::similarity}) {
        quorvex::RegisterOptions options;
        options.model = model;
        const quorvex::Registration r = quorvex::register_volumes(f, m, options);
        // The linear part is a rotation times one scale: its columns are
        // orthogonal and of one length (1 for rigid).
        double len[3];
        for (int c = 0; c < 3; ++c) len[c] = quorvex::affine_spacing(r.affine, c);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(len[a], model == quorvex::Model::rigid ? 1.0 : len[0], 1e-6);
            for (int b = a + 1; b < 3; ++b) {
                double dot = 0;
                for (int k = 0; k < 3; ++k) dot += r.affine[k][a] * r.affine[k][b];
                EXPECT_NEAR(dot, 0.0, 1e-6);
            }
        }
        // The similarity finds the scale; the rigid model cannot, and is
        // still close to a voxel.
        EXPECT_LT(target_error(p, n, grid, r.affine, truth), model == quorvex::Model::rigid ? 2.0 * SPACING
                                                                                            : 0.2 * SPACING);
    }
}

TEST(Recovery, TheResultDoesNotDependOnTheThreadCount)
{
    const Phantom p = quorvex_test::make_phantom(12, FIELD);
    double truth[4][4];
    make_transform({0.5, 1, -1}, 95, {1, 1, 1}, {0, 0, 0}, {1, -2, 3}, truth);
    const CubeScan fixed = scan_cube(p, IDENTITY);
    const CubeScan moving = scan_cube(p, truth, MOVING_SCAN);
    quorvex::RegisterOptions one;
    one.threads = 1;
    const quorvex::Registration a = quorvex::register_volumes(fixed.placed(), moving.placed(), one);
    // The refinement must have run for its loops to be compared.
    ASSERT_TRUE(a.refined);
    const quorvex::VolumeBuffer on_fixed = quorvex::resample(moving.placed(), SIDE, SIDE, SIDE, fixed.grid, a.affine, 1);
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        quorvex::RegisterOptions many;
        many.threads = threads;
        const quorvex::Registration b = quorvex::register_volumes(fixed.placed(), moving.placed(), many);
        // Work is split by independent outputs and merged in a fixed order:
        // the same bits from every step (detect and describe: the
        // descriptors; match; estimate: the inliers; refine: the affine and
        // its correlation; resample: the samples).
        EXPECT_EQ(a.fixed.descriptors, b.fixed.descriptors);
        EXPECT_EQ(a.moving.descriptors, b.moving.descriptors);
        ASSERT_EQ(a.matches.size(), b.matches.size());
        for (std::size_t i = 0; i < a.matches.size(); ++i) {
            EXPECT_EQ(a.matches[i].fixed, b.matches[i].fixed);
            EXPECT_EQ(a.matches[i].moving, b.matches[i].moving);
            EXPECT_EQ(std::memcmp(&a.matches[i].distance, &b.matches[i].distance, sizeof(float)), 0);
        }
        EXPECT_EQ(a.inliers, b.inliers);
        EXPECT_EQ(a.refined, b.refined);
        EXPECT_EQ(std::memcmp(&a.correlation, &b.correlation, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(a.affine, b.affine, sizeof a.affine), 0);
        const quorvex::VolumeBuffer again =
            quorvex::resample(moving.placed(), SIDE, SIDE, SIDE, fixed.grid, a.affine, threads);
        EXPECT_EQ(std::memcmp(on_fixed.data(), again.data(), on_fixed.volume_size() * sizeof(float)), 0);
    }
}

TEST(Descriptors, RotatingTheVolumeRotatesTheFrameAndKeepsTheDescriptor)
{
    const Phantom p = quorvex_test::make_phantom(8, FIELD);
    double truth[4][4];
    make_transform({1, -2, 0.5}, 113, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, truth);
    const CubeScan a = scan_cube(p, IDENTITY);
    const CubeScan b = scan_cube(p, truth);
    const PlacedVolume fa = a.placed(), fb = b.placed();
    const auto& grid = a.grid;
    double grid_inverse[4][4];
    ASSERT_EQ(quorvex::affine_invert(grid, grid_inverse), 1);

    // The same world points, at the phantom's parts, seen in both volumes.
    std::vector<quorvex::Keypoint> ka, kb;
    for (const quorvex_test::Ellipsoid& e : p.parts) {
        double moved[3], va[3], vb[3];
        quorvex::affine_apply(truth, e.centre, moved);
        quorvex::affine_apply(grid_inverse, e.centre, va);
        quorvex::affine_apply(grid_inverse, moved, vb);
        quorvex::Keypoint k{};
        k.scale = 4.0f;
        k.x = static_cast<float>(va[0]);
        k.y = static_cast<float>(va[1]);
        k.z = static_cast<float>(va[2]);
        ka.push_back(k);
        k.x = static_cast<float>(vb[0]);
        k.y = static_cast<float>(vb[1]);
        k.z = static_cast<float>(vb[2]);
        kb.push_back(k);
    }
    const quorvex::DescriptorSet da = quorvex::describe(fa, ka);
    const quorvex::DescriptorSet db = quorvex::describe(fb, kb);
    ASSERT_GE(da.keypoints.size(), 20u);
    int compared = 0, same_frame = 0, nearest_is_same = 0;
    for (std::size_t i = 0; i < da.keypoints.size(); ++i) {
        // Each keypoint's likeliest frame (its first row) against the
        // turned keypoint's likeliest.
        if (i > 0 && da.keypoints[i - 1].index == da.keypoints[i].index) continue;
        const int index = da.keypoints[i].index;
        std::size_t j = 0;
        while (j < db.keypoints.size() && db.keypoints[j].index != index) ++j;
        if (j == db.keypoints.size()) continue;
        ++compared;
        // The frame turns with the volume: truth * frame_a == frame_b.
        double worst = 0;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < 3; ++k) v += truth[r][k] * da.keypoints[i].frame[3 * k + c];
                worst = std::max(worst, std::fabs(v - db.keypoints[j].frame[3 * r + c]));
            }
        if (worst < 0.1) ++same_frame;
        // Its own descriptor in the turned volume is its nearest.
        const float* x = da.descriptors.data() + i * quorvex::DESCRIPTOR_SIZE;
        double best = 1e9;
        std::size_t best_j = 0;
        for (std::size_t k = 0; k < db.keypoints.size(); ++k) {
            const float* y = db.descriptors.data() + k * quorvex::DESCRIPTOR_SIZE;
            double d = 0;
            for (int bin = 0; bin < quorvex::DESCRIPTOR_SIZE; ++bin) {
                const double e = static_cast<double>(x[bin]) - static_cast<double>(y[bin]);
                d += e * e;
            }
            if (d < best) {
                best = d;
                best_j = k;
            }
        }
        // A row of the same keypoint (another of its frames) will do.
        if (db.keypoints[best_j].index == index) ++nearest_is_same;
    }
    ASSERT_GE(compared, 20);
    // Interpolation moves a few frames whose axes are nearly alike; most
    // must turn with the volume and find themselves.
    EXPECT_GE(same_frame, compared * 8 / 10);
    EXPECT_GE(nearest_is_same, compared * 8 / 10);
}

TEST(Descriptors, AreOfUnitLength)
{
    const CubeScan a = scan_cube(quorvex_test::make_phantom(9, FIELD), IDENTITY);
    const PlacedVolume fa = a.placed();
    std::vector<quorvex::Keypoint> keypoints;
    for (int i = 0; i < 30; ++i) {
        quorvex::Keypoint k{};
        k.x = 10.0f + static_cast<float>(i);
        k.y = 24.0f;
        k.z = 20.0f;
        k.scale = 3.0f;
        keypoints.push_back(k);
    }
    const quorvex::DescriptorSet d = quorvex::describe(fa, keypoints);
    ASSERT_FALSE(d.keypoints.empty());
    for (std::size_t i = 0; i < d.keypoints.size(); ++i) {
        double sum = 0;
        for (int b = 0; b < quorvex::DESCRIPTOR_SIZE; ++b) {
            const double v = d.descriptors[i * quorvex::DESCRIPTOR_SIZE + static_cast<std::size_t>(b)];
            EXPECT_GE(v, 0.0);
            sum += v * v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

// A keypoint is described in one to KEYPOINT_FRAMES frames, on consecutive
// rows, each frame orthonormal and right-handed and no two alike; some
// keypoints of a volume with structure at every angle get more than one.
TEST(Descriptors, FramesOfOneKeypointAreConsecutiveDistinctAndRightHanded)
{
    const CubeScan a = scan_cube(quorvex_test::make_phantom(9, FIELD), IDENTITY);
    std::vector<quorvex::Keypoint> keypoints;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 6; ++k) {
                quorvex::Keypoint kp{};
                kp.x = 9.0f + 6.0f * static_cast<float>(i);
                kp.y = 9.0f + 6.0f * static_cast<float>(j);
                kp.z = 9.0f + 6.0f * static_cast<float>(k);
                kp.scale = 3.0f;
                keypoints.push_back(kp);
            }
    const quorvex::DescriptorSet d = quorvex::describe(a.placed(), keypoints);
    ASSERT_FALSE(d.keypoints.empty());
    std::size_t first = 0, with_more = 0;
    int previous = -1;
    for (std::size_t i = 0; i <= d.keypoints.size(); ++i) {
        if (i < d.keypoints.size() && d.keypoints[i].index == d.keypoints[first].index) continue;
        // Rows first .. i - 1 are one keypoint's; indices only rise.
        const std::size_t rows = i - first;
        EXPECT_LE(rows, static_cast<std::size_t>(quorvex::KEYPOINT_FRAMES));
        EXPECT_GT(d.keypoints[first].index, previous);
        previous = d.keypoints[first].index;
        if (rows > 1) ++with_more;
        for (std::size_t r = first; r < i; ++r) {
            const double* f = d.keypoints[r].frame;  // axes as columns, row by row
            for (int x = 0; x < 3; ++x)
                for (int y = 0; y < 3; ++y) {
                    double dot = 0;
                    for (int row = 0; row < 3; ++row) dot += f[3 * row + x] * f[3 * row + y];
                    EXPECT_NEAR(dot, x == y ? 1.0 : 0.0, 1e-9);
                }
            const double det = f[0] * (f[4] * f[8] - f[5] * f[7]) - f[1] * (f[3] * f[8] - f[5] * f[6]) +
                               f[2] * (f[3] * f[7] - f[4] * f[6]);
            EXPECT_NEAR(det, 1.0, 1e-9);
            for (std::size_t q = first; q < r; ++q) {
                double differ = 0;
                for (int e = 0; e < 9; ++e) differ = std::max(differ, std::fabs(f[e] - d.keypoints[q].frame[e]));
                EXPECT_GT(differ, 0.5) << "rows " << q << " and " << r;
            }
            for (int c = 0; c < 3; ++c) EXPECT_EQ(d.keypoints[r].position[c], d.keypoints[first].position[c]);
        }
        first = i;
    }
    EXPECT_GT(with_more, 0u);
}

// Noise smoothed into blobs of a few voxels: structure with keypoints, but
// nothing of the phantom's.
quorvex::VolumeBuffer smooth_noise(std::uint64_t seed)
{
    quorvex::VolumeBuffer v(SIDE, SIDE, SIDE), t(SIDE, SIDE, SIDE);
    quorvex_test::Lcg g{seed};
    for (std::size_t i = 0; i < v.volume_size(); ++i) v.data()[i] = static_cast<float>(g.uniform(0, 1));
    // Three passes of a 3 x 3 x 3 box, the faces repeated.
    const auto clamp = [](std::int64_t i) { return std::min<std::int64_t>(std::max<std::int64_t>(i, 0), SIDE - 1); };
    for (int pass = 0; pass < 3; ++pass) {
        for (std::int64_t k = 0; k < SIDE; ++k)
            for (std::int64_t j = 0; j < SIDE; ++j)
                for (std::int64_t i = 0; i < SIDE; ++i) {
                    float sum = 0.0f;
                    for (int dk = -1; dk <= 1; ++dk)
                        for (int dj = -1; dj <= 1; ++dj)
                            for (int di = -1; di <= 1; ++di)
                                sum += v.data()[(clamp(k + dk) * SIDE + clamp(j + dj)) * SIDE + clamp(i + di)];
                    t.data()[(k * SIDE + j) * SIDE + i] = sum / 27.0f;
                }
        std::swap(v, t);
    }
    return v;
}

// Volumes that cannot be registered end in a RegistrationError naming the
// reason, with the default rule (8 agreeing matches, or 6 that the
// intensity refinement confirms) and with a rule that lets as few as 4
// agreeing matches through when the intensities confirm them: the
// confirmation alone must then keep a wrong transform out.
TEST(Failures, UnregistrableVolumesSayWhy)
{
    const CubeScan head = scan_cube(quorvex_test::make_phantom(5, FIELD), IDENTITY);
    const quorvex::VolumeBuffer unrelated =
        scan_cube(quorvex_test::make_phantom(77, FIELD), IDENTITY).samples;
    const quorvex::VolumeBuffer blobs = smooth_noise(19);
    const auto& grid = head.grid;
    quorvex::VolumeBuffer constant(SIDE, SIDE, SIDE), noise(SIDE, SIDE, SIDE);
    quorvex_test::Lcg g{3};
    for (std::size_t i = 0; i < constant.volume_size(); ++i) {
        constant.data()[i] = 5.0f;
        noise.data()[i] = static_cast<float>(g.uniform(0, 1));
    }
    struct Failure {
        const char* name;
        const quorvex::VolumeBuffer* moving;
        const char* reason;
    };
    const Failure failures[] = {
        {"constant", &constant, "too few keypoints in the moving volume"},
        {"noise", &noise, "too few"},
        {"smooth noise", &blobs, "too few matches"},
        {"unrelated", &unrelated, "too few matches"},
    };
    for (const int confirmed : {6, 4}) {
        for (const Failure& f : failures) {
            for (const bool swapped : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + (swapped ? " as fixed" : " as moving") + ", confirmed by " +
                             std::to_string(confirmed));
                PlacedVolume a = head.placed();
                PlacedVolume b{f.moving->view()};
                std::memcpy(b.affine, grid, sizeof grid);
                if (swapped) std::swap(a, b);
                quorvex::RegisterOptions options;
                options.confirmed_inliers = confirmed;
                try {
                    (void)quorvex::register_volumes(a, b, options);
                    ADD_FAILURE() << "registered";
                } catch (const quorvex::RegistrationError& e) {
                    const std::string reason =
                        swapped && std::string(f.reason).find("moving") != std::string::npos ? "too few keypoints in the fixed volume" : f.reason;
                    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
                }
            }
        }
    }
}

// A transform that fewer matches than min_inliers agree on stands only when
// the intensity refinement runs, is kept and reaches the correlation asked
// for; the message says which of these failed.
TEST(Failures, FewAgreeingMatchesStandOnlyWhenTheIntensitiesConfirmThem)
{
    const Phantom p = quorvex_test::make_phantom(12, FIELD);
    double truth[4][4];
    make_transform({1, 2, 3}, 12, {1, 1, 1}, {0, 0, 0}, {4, -3, 2}, truth);
    const CubeScan fixed = scan_cube(p, IDENTITY);
    const CubeScan moving = scan_cube(p, truth, MOVING_SCAN);
    quorvex::RegisterOptions options;
    options.estimation.min_inliers = 100000;  // more than there are matches
    options.confirmed_inliers = 8;
    const quorvex::Registration r = quorvex::register_volumes(fixed.placed(), moving.placed(), options);
    EXPECT_TRUE(r.refined);
    EXPECT_GE(r.correlation, options.confirming_correlation);
    EXPECT_GE(r.inliers.size(), 8u);
    const std::int64_t n[3] = {SIDE, SIDE, SIDE};
    EXPECT_LT(target_error(p, n, fixed.grid, r.affine, truth), 0.2 * SPACING);

    struct Refusal {
        const char* name;
        bool refine;
        double correlation;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"without refinement", false, 0.95, "(at least 100000 needed)"},
        {"a correlation out of reach", true, 1.01, "below 1.0100"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        quorvex::RegisterOptions o = options;
        o.refine = c.refine;
        o.confirming_correlation = c.correlation;
        try {
            (void)quorvex::register_volumes(fixed.placed(), moving.placed(), o);
            ADD_FAILURE() << "registered";
        } catch (const quorvex::RegistrationError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Estimate, TooFewMatchesIsARegistrationError)
{
    quorvex::DescriptorSet a, b;
    for (int i = 0; i < 3; ++i) {
        quorvex::WorldKeypoint k{};
        k.position[0] = i;
        k.scale = 2;
        k.frame[0] = k.frame[4] = k.frame[8] = 1;
        a.keypoints.push_back(k);
        b.keypoints.push_back(k);
    }
    const std::vector<quorvex::Match> matches = {{0, 0, 0.f}, {1, 1, 0.f}, {2, 2, 0.f}};
    EXPECT_THROW((void)quorvex::estimate_transform(a, b, matches), quorvex::RegistrationError);
}

TEST(Match, KeepsMutualNearestNeighboursOfOneKindThatPassTheRatioTest)
{
    // Four descriptors, each a unit vector along its own bin; moving set the
    // same with one duplicate (ambiguous) and one of the other kind.
    quorvex::DescriptorSet a, b;
    const auto add = [](quorvex::DescriptorSet& s, int bin, bool maximum, bool swapped = false) {
        quorvex::WorldKeypoint k{};
        k.scale = 2;
        k.maximum = maximum;
        k.index = static_cast<int>(s.keypoints.size());
        s.keypoints.push_back(k);
        std::vector<float> d(quorvex::DESCRIPTOR_SIZE, 0.0f);
        d[static_cast<std::size_t>(bin)] = swapped ? 0.6f : 0.8f;
        d[static_cast<std::size_t>(bin + 1)] = swapped ? 0.8f : 0.6f;
        s.descriptors.insert(s.descriptors.end(), d.begin(), d.end());
    };
    add(a, 0, true);
    add(a, 10, true);
    add(a, 20, true);
    add(a, 30, false);
    add(a, 0, true, true);
    add(b, 0, true);   // 0 <-> 0
    add(b, 10, true);  // 1 has two identical candidates: fails the ratio test
    add(b, 10, true);
    add(b, 20, true);  // 2 <-> 3
    add(b, 30, true);  // 3 (a minimum) has no candidate of its kind
    const std::vector<quorvex::Match> m = quorvex::match(a, b);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].fixed, 0);
    EXPECT_EQ(m[0].moving, 0);
    EXPECT_EQ(m[1].fixed, 2);
    EXPECT_EQ(m[1].moving, 3);
    EXPECT_FLOAT_EQ(m[0].distance, 0.0f);
    // Without the mutual check, fixed 4 (nearest to moving 0, which is
    // nearer to fixed 0) is kept too.
    quorvex::MatchOptions one_way;
    one_way.mutual = false;
    const std::vector<quorvex::Match> all = quorvex::match(a, b, one_way);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].fixed, 4);
    EXPECT_EQ(all[2].moving, 0);
}

// Rows of one keypoint (the same index: its frames) are one candidate: the
// ratio test looks past them to the nearest other keypoint, and a keypoint
// keeps only its closest match.
TEST(Match, RowsOfOneKeypointCountAsOne)
{
    // A row: its descriptor, a unit vector in bins (first, second) of
    // weights (1, w), and the keypoint it belongs to.
    struct Row {
        int bin;
        float w;
        int index;
    };
    struct Grouping {
        const char* name;
        std::vector<Row> fixed, moving;
        std::vector<std::pair<int, int>> expected;  // (fixed row, moving row)
    };
    const Grouping cases[] = {
        // The two nearest are 2.9 and 3.1 degrees away: as two frames of one
        // keypoint they pass the ratio test (the next keypoint is far), as
        // two keypoints they do not.
        {"two frames of one moving keypoint", {{0, 0.1f, 0}}, {{0, 0.05f, 0}, {0, 0.155f, 0}, {40, 0, 1}}, {{0, 0}}},
        {"two moving keypoints alike", {{0, 0.1f, 0}}, {{0, 0.05f, 0}, {0, 0.155f, 1}, {40, 0, 2}}, {}},
        // Each frame of the fixed keypoint finds its own partner; only the
        // closer pair stays.
        {"two frames of one fixed keypoint", {{10, 0, 0}, {20, 0.1f, 0}}, {{10, 0.2f, 0}, {20, 0, 1}}, {{1, 1}}},
        {"two fixed keypoints", {{10, 0, 0}, {20, 0.1f, 1}}, {{10, 0.2f, 0}, {20, 0, 1}}, {{0, 0}, {1, 1}}},
    };
    for (const Grouping& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set_of = [](const std::vector<Row>& rows) {
            quorvex::DescriptorSet s;
            for (const Row& r : rows) {
                quorvex::WorldKeypoint k{};
                k.scale = 2;
                k.maximum = true;
                k.index = r.index;
                s.keypoints.push_back(k);
                std::vector<float> d(quorvex::DESCRIPTOR_SIZE, 0.0f);
                const float n = std::sqrt(1.0f + r.w * r.w);
                d[static_cast<std::size_t>(r.bin)] = 1.0f / n;
                d[static_cast<std::size_t>(r.bin + 1)] = r.w / n;
                s.descriptors.insert(s.descriptors.end(), d.begin(), d.end());
            }
            return s;
        };
        const std::vector<quorvex::Match> m = quorvex::match(set_of(c.fixed), set_of(c.moving));
        std::vector<std::pair<int, int>> got;
        for (const quorvex::Match& x : m) got.emplace_back(x.fixed, x.moving);
        EXPECT_EQ(got, c.expected);
    }
}

// The refinement fits the intensity map again after every step; its steps
// must account for that, or each covers only part of the way and a few
// steps per level leave the map short of the optimum. From a start 2 mm
// and 3 degrees off, four steps per level reach what thirty do.
TEST(Refinement, AFewStepsPerLevelReachTheOptimum)
{
    const Phantom p = quorvex_test::make_phantom(12, FIELD);
    double truth[4][4];
    make_transform({1, -1, 2}, 20, {1.04, 0.97, 1.0}, {0.02, 0, -0.01}, {3, 1, -2}, truth);
    const CubeScan fixed = scan_cube(p, IDENTITY);
    const CubeScan moving = scan_cube(p, truth, MOVING_SCAN);
    double start[4][4], turn[4][4];
    make_transform({0, 1, 0}, 3, {1, 1, 1}, {0, 0, 0}, {2, 0, 0}, turn);
    quorvex::affine_multiply(truth, turn, start);
    const std::int64_t n[3] = {SIDE, SIDE, SIDE};
    ASSERT_GT(target_error(p, n, fixed.grid, start, truth), 1.0);
    double optimum[4][4], few[4][4];
    std::memcpy(optimum, start, sizeof start);
    std::memcpy(few, start, sizeof start);
    quorvex::RefineOptions many_steps, few_steps;
    many_steps.iterations = 30;
    few_steps.iterations = 4;
    const double a = quorvex::refine_transform(fixed.placed(), moving.placed(), optimum, many_steps);
    const double b = quorvex::refine_transform(fixed.placed(), moving.placed(), few, few_steps);
    ASSERT_TRUE(std::isfinite(a));
    ASSERT_TRUE(std::isfinite(b));
    EXPECT_LT(target_error(p, n, fixed.grid, optimum, truth), 0.1 * SPACING);
    // A hundredth of a voxel between them.
    EXPECT_LT(target_error(p, n, fixed.grid, few, optimum), 0.01 * SPACING);
}

// A volume resampled onto a turned grid, or scanned with a wider point
// spread, is blurrier than the other; seen through more blur a bright head
// looks smaller, and the refinement must not follow that into a smaller
// scale (0.06 and 0.14 mm off for the two largest blurs when the blur is
// not matched). Started from the truth, the moving volume as sharp as the
// fixed one or blurred by a Gaussian of 0.5 to 1.2 mm; no change of gamma,
// which has a pull of its own.
TEST(Refinement, AMovingVolumeBlurrierThanTheFixedOneKeepsItsScale)
{
    const Phantom p = quorvex_test::make_phantom(12, FIELD);
    double truth[4][4];
    make_transform({1, -1, 2}, 20, {1.04, 0.97, 1.0}, {0.02, 0, -0.01}, {3, 1, -2}, truth);
    const CubeScan fixed = scan_cube(p, IDENTITY);
    const std::int64_t n[3] = {SIDE, SIDE, SIDE};
    quorvex::ThreadTeam team(1);
    for (const double blur : {0.0, 0.5, 0.8, 1.2}) {
        SCOPED_TRACE("moving blurred by " + std::to_string(blur) + " mm");
        CubeScan moving = scan_cube(p, truth, {3.0, 1.0, 10.0, 0.02 * 3.0, 11});
        quorvex::PyramidLevel sharp;
        sharp.x = sharp.y = sharp.z = SIDE;
        std::memcpy(sharp.affine, moving.grid, sizeof sharp.affine);
        sharp.samples = std::move(moving.samples);
        moving.samples = quorvex::pyramid_blurred(sharp, blur, team).samples;
        double refined[4][4];
        std::memcpy(refined, truth, sizeof truth);
        ASSERT_TRUE(std::isfinite(quorvex::refine_transform(fixed.placed(), moving.placed(), refined)));
        const double error = target_error(p, n, fixed.grid, refined, truth);
        EXPECT_LT(error, 0.03 * SPACING);
    }
}

// A head turned in a field of view that cuts it off (a scan stored upside
// down in a grid as wide as its longest side loses its far corners): the
// moving values near and beyond the cut are its faces' own, repeated, and
// fixed samples that land there pull the fit wherever the repeated values
// fit best (0.1 mm off and more on a real head when they counted). Started
// from the truth, with the moving grid a third narrower than the head
// along x and off centre, the refinement stays where it was.
TEST(Refinement, AFieldOfViewThatCutsTheHeadOffPullsNothing)
{
    const Phantom p = quorvex_test::make_phantom(12, FIELD);
    double truth[4][4];
    make_transform({2, 1, -1}, 150, {1.02, 1.02, 1.02}, {0, 0, 0}, {2, -1, 3}, truth);
    const CubeScan fixed = scan_cube(p, IDENTITY);
    const std::int64_t n[3] = {SIDE, SIDE, SIDE};
    const std::int64_t cut[3] = {SIDE * 2 / 3, SIDE, SIDE};
    double moving_grid[4][4];
    centred_grid(cut, {SPACING, SPACING, SPACING}, false, moving_grid);
    moving_grid[0][3] += 0.2 * FIELD;
    double inverse[4][4];
    ASSERT_EQ(quorvex::affine_invert(truth, inverse), 1);
    const quorvex::VolumeBuffer moving =
        quorvex_test::scan_phantom(p, cut[0], cut[1], cut[2], moving_grid, inverse, MOVING_SCAN);
    PlacedVolume m{moving.view()};
    std::memcpy(m.affine, moving_grid, sizeof m.affine);
    double refined[4][4];
    std::memcpy(refined, truth, sizeof truth);
    ASSERT_TRUE(std::isfinite(quorvex::refine_transform(fixed.placed(), m, refined)));
    EXPECT_LT(target_error(p, n, fixed.grid, refined, truth), 0.03 * SPACING);
}

}  // namespace
