#include "keypoints/local_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quorvex {
namespace {

// Three gradient volumes of one size over their own storage, zero to start.
class Gradients {
public:
    Gradients(int x, int y, int z)
        : n_(static_cast<std::size_t>(x) * static_cast<std::size_t>(y) * static_cast<std::size_t>(z)),
          storage_{std::vector<float>(n_, 0.0f), std::vector<float>(n_, 0.0f), std::vector<float>(n_, 0.0f)}
    {
        for (int i = 0; i < 3; ++i) volumes_[i] = Volume{z, y, x, 1, 1, storage_[i].data(), nullptr, nullptr};
    }

    // Component c (0 x, 1 y, 2 z) at voxel (x, y, z).
    float& at(int c, int x, int y, int z)
    {
        const Volume& v = volumes_[c];
        return v.data[(static_cast<std::ptrdiff_t>(z) * v.y + y) * v.x + x];
    }
    void fill(float gx, float gy, float gz)
    {
        std::fill(storage_[0].begin(), storage_[0].end(), gx);
        std::fill(storage_[1].begin(), storage_[1].end(), gy);
        std::fill(storage_[2].begin(), storage_[2].end(), gz);
    }
    int frame(Feature& f) const { return compute_local_frame(f, volumes_[0], volumes_[1], volumes_[2]); }

private:
    std::size_t n_;
    std::vector<float> storage_[3];
    Volume volumes_[3];
};

Feature keypoint(float x, float y, float z, float scale)
{
    Feature f;
    std::memset(&f, 0, sizeof f);
    f.flags = 0x7;
    f.x = x;
    f.y = y;
    f.z = z;
    f.scale = scale;
    return f;
}

// A record whose frame and eigenvalues hold recognisable garbage.
Feature marked_keypoint(float x, float y, float z, float scale)
{
    Feature f = keypoint(x, y, z, scale);
    for (float& v : f.frame) v = 123.0f;
    for (float& v : f.eigenvalues) v = -7.0f;
    for (float& v : f.patch) v = 9.0f;
    f.reserved[0] = 4.0f;
    f.reserved[1] = 5.0f;
    return f;
}

// The x gradient is 1 on the voxels of the expected window and 3 everywhere
// else; y and z gradients are 0. The tensor is then diag(n, 0, 0) with n the
// window's voxel count only if exactly the window is read, and the largest
// eigenvalue is n.
TEST(ComputeLocalFrame, WindowHoldsTheVoxelsWithinTheRadiusBound)
{
    struct Case {
        float scale;
        int r;
        float count;
    };
    const Case cases[] = {
        {0.0f, 0, 1.0f},   {0.49f, 0, 1.0f},  {0.5f, 1, 19.0f},  {1.0f, 1, 19.0f},   {1.49f, 1, 19.0f},
        {1.5f, 2, 81.0f},  {2.0f, 2, 81.0f},  {2.5f, 3, 179.0f}, {3.0f, 3, 179.0f},  {4.0f, 4, 389.0f},
    };
    // Both positions lie in voxel (5, 5, 5): the window is centred on the
    // position rounded down.
    const float positions[][3] = {{5.0f, 5.0f, 5.0f}, {5.9f, 5.2f, 5.7f}};
    for (const Case& c : cases) {
        for (const auto& p : positions) {
            SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " at (" << p[0] << ", " << p[1] << ", "
                                              << p[2] << ")");
            Gradients g(11, 11, 11);
            int marked = 0;
            for (int z = 0; z < 11; ++z)
                for (int y = 0; y < 11; ++y)
                    for (int x = 0; x < 11; ++x) {
                        const int d2 = (x - 5) * (x - 5) + (y - 5) * (y - 5) + (z - 5) * (z - 5);
                        const bool inside = std::abs(x - 5) <= c.r && std::abs(y - 5) <= c.r &&
                                            std::abs(z - 5) <= c.r && d2 <= c.r * (c.r + 1);
                        g.at(0, x, y, z) = inside ? 1.0f : 3.0f;
                        marked += inside ? 1 : 0;
                    }
            ASSERT_EQ(static_cast<float>(marked), c.count);
            Feature f = keypoint(p[0], p[1], p[2], c.scale);
            ASSERT_EQ(g.frame(f), 0);
            EXPECT_EQ(f.eigenvalues[0], c.count);
            EXPECT_EQ(f.eigenvalues[1], 0.0f);
            EXPECT_EQ(f.eigenvalues[2], 0.0f);
        }
    }
}

// The window must fit on every axis: x - r >= 0 and x + r < size, and the
// same for y and z. Sizes differ per axis so that a test against the wrong
// size shows. On rejection the record keeps every byte.
TEST(ComputeLocalFrame, WindowLeavingTheVolumeRejectsTheKeypointUnchanged)
{
    const float size[3] = {9.0f, 10.0f, 11.0f};
    const float centre[3] = {4.5f, 5.0f, 5.5f};
    struct Case {
        float scale;
        float coordinate;  // from 0, or from the size when from_top
        bool from_top;
        int expected;
    };
    const Case cases[] = {
        {2.0f, 2.0f, false, 0},     // x = r
        {2.0f, 1.99f, false, -1},   // x - r just below 0
        {2.0f, -3.0f, true, 0},     // x = size - r - 1
        {2.0f, -2.5f, true, 0},     // x + r = size - 0.5
        {2.0f, -2.0f, true, -1},    // x + r = size
        {2.0f, -1.0f, true, -1},
        {0.0f, 0.0f, false, 0},     // a one-voxel window on the face
        {0.0f, -1.0f, true, 0},
        {0.0f, -0.5f, false, -1},   // below 0, even though it truncates to voxel 0
        {0.0f, 0.0f, true, -1},     // x = size
    };
    for (int axis = 0; axis < 3; ++axis) {
        for (const Case& c : cases) {
            float p[3] = {centre[0], centre[1], centre[2]};
            p[axis] = c.from_top ? size[axis] + c.coordinate : c.coordinate;
            SCOPED_TRACE(::testing::Message() << "axis " << axis << " coordinate " << p[axis] << " scale "
                                              << c.scale);
            Gradients g(9, 10, 11);
            g.fill(1.0f, 2.0f, 3.0f);
            Feature f = marked_keypoint(p[0], p[1], p[2], c.scale);
            const Feature before = f;
            EXPECT_EQ(g.frame(f), c.expected);
            if (c.expected != 0) {
                EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
            }
        }
    }
}

TEST(ComputeLocalFrame, ZeroGradientsGiveZeroEigenvaluesAndTheIdentityFrame)
{
    for (float scale : {0.0f, 1.0f, 2.5f}) {
        SCOPED_TRACE(scale);
        Gradients g(9, 10, 11);
        Feature f = marked_keypoint(4.5f, 5.0f, 5.5f, scale);
        const Feature before = f;
        ASSERT_EQ(g.frame(f), 0);
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(f.frame[i], identity[i]) << "frame entry " << i;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.eigenvalues[i], 0.0f) << "eigenvalue " << i;
        // Only frame and eigenvalues are written.
        EXPECT_EQ(f.flags, before.flags);
        EXPECT_EQ(f.x, before.x);
        EXPECT_EQ(f.y, before.y);
        EXPECT_EQ(f.z, before.z);
        EXPECT_EQ(f.scale, before.scale);
        EXPECT_EQ(std::memcmp(f.reserved, before.reserved, sizeof f.reserved), 0);
        EXPECT_EQ(std::memcmp(f.patch, before.patch, sizeof f.patch), 0);
    }
}

// Nineteen voxels of gradient (2, 0, 0) give T = diag(76, 0, 0). The
// Householder step turns the first column into -76; the sign correction
// makes it positive and negates the first column of the frame with it.
TEST(ComputeLocalFrame, UniformXGradientGivesTheSignCorrectedFirstAxis)
{
    Gradients g(9, 10, 11);
    g.fill(2.0f, 0.0f, 0.0f);
    Feature f = keypoint(4.0f, 5.0f, 5.0f, 1.0f);
    ASSERT_EQ(g.frame(f), 0);
    EXPECT_EQ(f.eigenvalues[0], 76.0f);
    EXPECT_EQ(f.eigenvalues[1], 0.0f);
    EXPECT_EQ(f.eigenvalues[2], 0.0f);
    const float expected[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f.frame[i], expected[i]) << "frame entry " << i;
}

// Tolerance for the decomposition: it stores every intermediate in single
// precision (relative rounding 6e-8) through a few dozen rotations, so its
// eigenvalues and residuals are good to some 1e-6 of the largest eigenvalue.
// 1e-5 leaves room without hiding a wrong vector or value.
constexpr double kSvdTolerance = 1e-5;

// Eigenvalues of a symmetric 3 x 3 matrix in decreasing order, by the
// trigonometric solution of the characteristic polynomial (double precision).
void symmetric_eigenvalues(const double m[9], double out[3])
{
    const double p1 = m[1] * m[1] + m[2] * m[2] + m[5] * m[5];
    const double q = (m[0] + m[4] + m[8]) / 3.0;
    if (p1 == 0.0) {
        out[0] = m[0];
        out[1] = m[4];
        out[2] = m[8];
        std::sort(out, out + 3, [](double a, double b) { return a > b; });
        return;
    }
    const double p2 = (m[0] - q) * (m[0] - q) + (m[4] - q) * (m[4] - q) + (m[8] - q) * (m[8] - q) + 2.0 * p1;
    const double p = std::sqrt(p2 / 6.0);
    double b[9];
    for (int i = 0; i < 9; ++i) b[i] = (m[i] - (i % 4 == 0 ? q : 0.0)) / p;
    const double det = b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) +
                       b[2] * (b[3] * b[7] - b[4] * b[6]);
    const double r = std::clamp(det / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    const double pi = std::acos(-1.0);
    out[0] = q + 2.0 * p * std::cos(phi);
    out[2] = q + 2.0 * p * std::cos(phi + 2.0 * pi / 3.0);
    out[1] = 3.0 * q - out[0] - out[2];
}

void check_decomposition(const float tensor[9])
{
    float a[9];
    std::copy(tensor, tensor + 9, a);
    float w[3] = {-1.0f, -1.0f, -1.0f};
    float v[9] = {};
    svd3x3(a, w, v);
    sort_frame(w, v);

    double t[9];
    for (int i = 0; i < 9; ++i) t[i] = static_cast<double>(tensor[i]);
    double lambda[3];
    symmetric_eigenvalues(t, lambda);
    const double norm = std::max(lambda[0], 1e-30);

    for (int c = 0; c < 3; ++c) EXPECT_GE(w[c], 0.0f) << "eigenvalue " << c;
    EXPECT_GE(w[0], w[1]);
    EXPECT_GE(w[1], w[2]);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(static_cast<double>(w[c]), lambda[c], kSvdTolerance * norm) << "eigenvalue " << c;

    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double dot = 0.0;
            for (int r = 0; r < 3; ++r) dot += static_cast<double>(v[r * 3 + i]) * static_cast<double>(v[r * 3 + j]);
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, kSvdTolerance) << "columns " << i << " and " << j;
        }

    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) {
            double tv = 0.0;
            for (int k = 0; k < 3; ++k) tv += t[r * 3 + k] * static_cast<double>(v[k * 3 + c]);
            EXPECT_NEAR(tv, static_cast<double>(w[c]) * static_cast<double>(v[r * 3 + c]), kSvdTolerance * norm)
                << "column " << c << " row " << r;
        }
}

// T = B B^T for random B (full rank, rank 2 and rank 1) over a range of
// magnitudes, rounded to single precision as the tensor is.
TEST(Svd3x3, SymmetricPositiveSemiDefiniteTensorsGiveSortedEigenpairs)
{
    std::mt19937 rng(20240611u);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::uniform_real_distribution<double> magnitude(-2.0, 4.0);
    for (int n = 0; n < 300; ++n) {
        const int rank = 1 + n % 3;
        double b[9] = {};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < rank; ++c) b[r * 3 + c] = entry(rng);
        const double s = std::pow(10.0, magnitude(rng));
        float tensor[9];
        for (int i = 0; i < 3; ++i)
            for (int j = i; j < 3; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) sum += b[i * 3 + k] * b[j * 3 + k];
                tensor[i * 3 + j] = tensor[j * 3 + i] = static_cast<float>(s * sum);
            }
        SCOPED_TRACE(::testing::Message() << "case " << n << " rank " << rank << " tensor " << tensor[0] << " "
                                          << tensor[1] << " " << tensor[2] << " " << tensor[4] << " " << tensor[5]
                                          << " " << tensor[8]);
        check_decomposition(tensor);
    }
}

TEST(Svd3x3, DiagonalAndRepeatedEigenvalueTensors)
{
    const float tensors[][9] = {
        {3, 0, 0, 0, 7, 0, 0, 0, 5},
        {4, 0, 0, 0, 4, 0, 0, 0, 4},
        {2, 1, 0, 1, 2, 0, 0, 0, 3},  // eigenvalues 3, 3, 1
        {0, 0, 0, 0, 0, 0, 0, 0, 9},
        {1, 1, 1, 1, 1, 1, 1, 1, 1},
    };
    for (const auto& t : tensors) {
        SCOPED_TRACE(::testing::Message() << t[0] << " " << t[1] << " " << t[2] << " / " << t[4] << " " << t[5]
                                          << " / " << t[8]);
        check_decomposition(t);
    }
}

// Columns of v are tagged 10 * row + column so that every move shows.
TEST(SortFrame, OrdersDecreasinglyByExchangingColumnsWithTheValues)
{
    struct Case {
        float w[3];
        float sorted[3];
        int columns[3];  // which original column ends in each place
    };
    const Case cases[] = {
        {{3, 2, 1}, {3, 2, 1}, {0, 1, 2}},
        {{1, 2, 3}, {3, 2, 1}, {2, 1, 0}},
        {{2, 3, 1}, {3, 2, 1}, {1, 0, 2}},
        // Equal values: the comparison is strict, so no exchange between them.
        {{2, 2, 2}, {2, 2, 2}, {0, 1, 2}},
        {{1, 3, 3}, {3, 3, 1}, {1, 2, 0}},
        {{3, 1, 3}, {3, 3, 1}, {0, 2, 1}},
        {{5, 5, 0}, {5, 5, 0}, {0, 1, 2}},
        // The steps are exchanges, not insertions: the 3 moves to the front
        // by trading places with the first 2, which lands behind the second.
        {{2, 2, 3}, {3, 2, 2}, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w[0] << " " << c.w[1] << " " << c.w[2]);
        float w[3] = {c.w[0], c.w[1], c.w[2]};
        float v[9];
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) v[r * 3 + col] = static_cast<float>(10 * r + col);
        sort_frame(w, v);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(w[i], c.sorted[i]) << "value " << i;
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(v[r * 3 + i], static_cast<float>(10 * r + c.columns[i])) << "row " << r << " place " << i;
        }
    }
}

// A window of one voxel gives T = g g^T for that voxel's gradient: one
// eigenvalue |g|^2 = 14 along g, two zero. The neighbours carry other
// gradients, so reading a rounded rather than a truncated voxel shows.
TEST(ComputeLocalFrame, SingleVoxelWindowGivesTheOuterProductOfItsGradient)
{
    Gradients g(9, 10, 11);
    g.fill(5.0f, 0.0f, 0.0f);
    g.at(0, 4, 5, 6) = 1.0f;
    g.at(1, 4, 5, 6) = 2.0f;
    g.at(2, 4, 5, 6) = 3.0f;
    Feature f = keypoint(4.7f, 5.2f, 6.9f, 0.25f);
    ASSERT_EQ(g.frame(f), 0);
    EXPECT_NEAR(static_cast<double>(f.eigenvalues[0]), 14.0, kSvdTolerance * 14.0);
    EXPECT_NEAR(static_cast<double>(f.eigenvalues[1]), 0.0, kSvdTolerance * 14.0);
    EXPECT_NEAR(static_cast<double>(f.eigenvalues[2]), 0.0, kSvdTolerance * 14.0);
    // The first axis is +-g / |g|.
    const double unit[3] = {1.0 / std::sqrt(14.0), 2.0 / std::sqrt(14.0), 3.0 / std::sqrt(14.0)};
    double dot = 0.0;
    for (int r = 0; r < 3; ++r) dot += static_cast<double>(f.frame[r * 3]) * unit[r];
    EXPECT_NEAR(std::fabs(dot), 1.0, kSvdTolerance);
}

}  // namespace
}  // namespace quorvex
