/*
 * Checks the B-spline interpolation of a pyramid level. level_of fills a volume from a smooth test
 * function and builds its coefficients with pyramid_add_spline. spline_sample must then reproduce
 * every sample and give a gradient that matches central differences. It must hold positions past
 * the faces onto them and report whether they lie within half a voxel, as trilinear does. The
 * coefficients must also be bit-identical for any thread count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/parallel.h"
#include "register/pyramid.h"

namespace {

// A level of x * y * z samples of value(i, j, k), unit voxels, with its
// B-spline coefficients made on `team`.
template <typename F>
quorvex::PyramidLevel level_of(std::int64_t x, std::int64_t y, std::int64_t z, F value, quorvex::ThreadTeam& team)
{
    quorvex::PyramidLevel l;
    l.samples = quorvex::VolumeBuffer(x, y, z);
    l.x = x;
    l.y = y;
    l.z = z;
    // Samples are stored with x fastest, so sample (1, 2, 3) of a 40 x 9 x 7 level sits at (3 * 9
    // + 2) * 40 + 1 = 1161.
    for (std::int64_t k = 0; k < z; ++k)
        for (std::int64_t j = 0; j < y; ++j)
            for (std::int64_t i = 0; i < x; ++i)
                l.samples.data()[(k * y + j) * x + i] =
                    static_cast<float>(value(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)));
    // Called only after every sample is written, so the coefficients are made from the finished
    // volume.
    quorvex::pyramid_add_spline(l, team);
    return l;
}

// Varies along all three axes, and the k * k term makes z curved rather than periodic, so each
// axis of the value and the gradient is exercised.
double wave(double i, double j, double k) { return std::sin(0.7 * i + 0.2) * std::cos(0.5 * j) + 0.3 * k * k - k; }

struct Size {
    std::int64_t x, y, z;
};
// Lines long and short beside the filter's horizon, and axes of one and two
// samples.
const Size SIZES[] = {{40, 9, 7}, {5, 34, 3}, {2, 3, 33}, {1, 6, 5}, {7, 1, 2}};

TEST(Spline, PassesThroughTheSamples)
{
    // Two threads here, so values are also checked on coefficients built in parallel, not only on
    // the one-thread teams of the other tests.
    quorvex::ThreadTeam team(2);
    for (const Size& n : SIZES) {
        SCOPED_TRACE(std::to_string(n.x) + " x " + std::to_string(n.y) + " x " + std::to_string(n.z));
        const quorvex::PyramidLevel l = level_of(n.x, n.y, n.z, wave, team);
        for (std::int64_t k = 0; k < n.z; ++k)
            for (std::int64_t j = 0; j < n.y; ++j)
                for (std::int64_t i = 0; i < n.x; ++i) {
                    const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                    // Starts false, so the check below proves that spline_sample set it at a
                    // sample position.
                    bool inside = false;
                    // The coefficients are kept as floats.
                    const double sample = static_cast<double>(l.samples.data()[(k * n.y + j) * n.x + i]);
                    // The tolerance is relative, for example ±2e-6 for a sample of 1.0.
                    EXPECT_NEAR(quorvex::spline_sample(l, v, nullptr, &inside), sample, 1e-6 * (1.0 + std::fabs(sample)));
                    EXPECT_TRUE(inside);
                }
    }
}

TEST(Spline, GradientIsTheDerivativeOfTheValues)
{
    quorvex::ThreadTeam team(1);
    for (const Size& n : SIZES) {
        SCOPED_TRACE(std::to_string(n.x) + " x " + std::to_string(n.y) + " x " + std::to_string(n.z));
        const quorvex::PyramidLevel l = level_of(n.x, n.y, n.z, wave, team);
        const std::int64_t size[3] = {n.x, n.y, n.z};
        // Positions between the samples, away from the faces where the
        // values are held.
        for (double t : {0.13, 0.5, 0.91}) {
            double v[3];
            // An axis of one sample stays at 0, and the others take the fraction t of their span;
            // for example, t = 0.13 on 40 samples gives 5.07.
            for (int a = 0; a < 3; ++a) v[a] = size[a] == 1 ? 0.0 : t * static_cast<double>(size[a] - 1);
            double g[3];
            const double value = quorvex::spline_sample(l, v, g, nullptr);
            // Asking for the gradient must not change the value, bit for bit.
            EXPECT_EQ(value, quorvex::spline_sample(l, v, nullptr, nullptr));
            for (int a = 0; a < 3; ++a) {
                if (size[a] == 1) {
                    // Along an axis with a single sample the spline is constant, so its gradient
                    // must be exactly zero.
                    EXPECT_EQ(g[a], 0.0);
                    continue;
                }
                // Central difference over ±1e-4 voxel, taken only at interior positions, so
                // neither step crosses a face.
                const double h = 1e-4;
                double up[3] = {v[0], v[1], v[2]}, down[3] = {v[0], v[1], v[2]};
                up[a] += h;
                down[a] -= h;
                const double numeric =
                    (quorvex::spline_sample(l, up, nullptr, nullptr) - quorvex::spline_sample(l, down, nullptr, nullptr)) /
                    (2 * h);
                EXPECT_NEAR(g[a], numeric, 1e-5 * (1.0 + std::fabs(numeric))) << "axis " << a << " at " << t;
            }
        }
    }
}

TEST(Spline, PositionsBeyondTheFacesTakeTheFacesValuesAsTrilinearDoes)
{
    quorvex::ThreadTeam team(1);
    const quorvex::PyramidLevel l = level_of(6, 5, 4, wave, team);
    // One position, the point it should be held to, and the inside flag expected for it.
    struct Case {
        double v[3];
        double held[3];  // the position moved onto the faces
        bool inside;
    };
    // On this 6 x 5 x 4 level, y = 4.4 and z = 3.5 pass the last samples 4 and 3 by less than half
    // a voxel, so they are still inside. NaN and minus infinity are held to the lower face and
    // count as outside.
    const Case cases[] = {
        {{-0.4, 2.0, 1.0}, {0.0, 2.0, 1.0}, true},    // within half a voxel of a face
        {{-0.6, 2.0, 1.0}, {0.0, 2.0, 1.0}, false},   // beyond it
        {{9.0, -3.0, 3.7}, {5.0, 0.0, 3.0}, false},
        {{2.5, 4.4, 3.5}, {2.5, 4.0, 3.0}, true},
        {{NAN, 1.0, 1.0}, {0.0, 1.0, 1.0}, false},
        {{1.0, 1.0, -INFINITY}, {1.0, 1.0, 0.0}, false},
    };
    for (const Case& c : cases) {
        // Starts opposite to the expected flag, so a call that leaves it untouched fails.
        bool inside = !c.inside;
        double g[3];
        const double value = quorvex::spline_sample(l, c.v, g, &inside);
        // A value beyond the faces must equal the spline at the held point exactly.
        EXPECT_EQ(value, quorvex::spline_sample(l, c.held, nullptr, nullptr));
        EXPECT_EQ(inside, c.inside);
        bool trilinear_inside = !c.inside;
        (void)quorvex::trilinear(l.samples.data(), l.x, l.y, l.z, c.v, &trilinear_inside);
        EXPECT_EQ(trilinear_inside, c.inside);
    }
}

TEST(Spline, CoefficientsDoNotDependOnTheThreadCount)
{
    quorvex::ThreadTeam one(1), three(3);
    // The same volume is built on one and on three threads.
    const quorvex::PyramidLevel a = level_of(37, 29, 31, wave, one);
    const quorvex::PyramidLevel b = level_of(37, 29, 31, wave, three);
    // Compares raw bytes, so even a last-bit difference from a changed summation order fails.
    EXPECT_EQ(std::memcmp(a.spline.data(), b.spline.data(), a.spline.volume_size() * sizeof(float)), 0);
}

}  // namespace
