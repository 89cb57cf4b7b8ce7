#include "keypoints/refine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

namespace quorvex {
namespace {

// Runs parabola_vertex and returns what it reported; it never prints.
std::string vertex_output(double a, double b, double c, double d, double e, double f, double& result)
{
    std::string reported;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    result = parabola_vertex(a, b, c, d, e, f, [&reported](const std::string& text) { reported += text; });
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return reported;
}

TEST(Det3, IsTheDeterminantOfTheRowMajorMatrix)
{
    struct Case {
        double m[9];
        double expected;
    };
    // Small integers: every product and sum is exact.
    const Case cases[] = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0},
        {{2, 0, 0, 0, 3, 0, 0, 0, 4}, 24.0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 10}, -3.0},
        {{4, 5, 6, 1, 2, 3, 7, 8, 10}, 3.0},    // two rows exchanged: the sign flips
        {{1, 4, 7, 2, 5, 8, 3, 6, 10}, -3.0},   // transposed: unchanged
        {{1, 2, 3, 2, 4, 6, 7, 8, 9}, 0.0},     // dependent rows
        {{0, 1, 4, 0, 1, 2, 1, 1, 1}, -2.0},
    };
    for (const Case& c : cases) {
        const double* m = c.m;
        EXPECT_EQ(det3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]), c.expected)
            << m[0] << " " << m[1] << " " << m[2] << " / " << m[3] << " " << m[4] << " " << m[5] << " / " << m[6]
            << " " << m[7] << " " << m[8];
    }
}

// The fits that find a vertex print nothing. With small integer (or dyadic)
// inputs the four determinants are exact, so the one rounding is the final
// division and the expected value is that same quotient.
TEST(ParabolaVertex, FindsTheVertexSilently)
{
    struct Case {
        double a, b, c, d, e, f;
        double expected;
    };
    const Case cases[] = {
        {0, 1, 2, 1, 3, 2, 7.0 / 6.0},   // maximum in the middle
        {0, 1, 2, 3, 1, 2, 7.0 / 6.0},   // minimum: 1 + (3 - 2) / (2 (3 - 2 + 2))
        {4, 5, 6, 1, 3, 1, 5.0},         // symmetric samples give the middle abscissa
        {-8, -7, -6, 2, -1, 2, -7.0},
        {1, 1.5, 2.5, 5, 8, 6, 1.8125},  // unequal spacing
        {0, 2, 1, 0, 2, 1, 2.0},         // collinear with a strict maximum in the middle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.a << ", " << c.b << ", " << c.c << ") samples (" << c.d
                                          << ", " << c.e << ", " << c.f << ")");
        double result = 0.0;
        EXPECT_EQ(vertex_output(c.a, c.b, c.c, c.d, c.e, c.f, result), "");
        EXPECT_EQ(result, c.expected);
    }
}

// With abscissae b - 1, b, b + 1 the vertex is b + (d - f) / (2 (d - 2e + f)).
// For integer inputs that is the rational (2b(d - 2e + f) + d - f) / (2(d - 2e + f))
// of two exact integers, and the general formula divides two exact integers
// with the same quotient: both are the correctly rounded quotient, so they
// agree to the last bit.
TEST(ParabolaVertex, EquallySpacedFitMatchesTheClosedForm)
{
    struct Case {
        double b, d, e, f;
    };
    const Case cases[] = {
        {10, 1, 4, 2}, {-3, 5, 2, 4}, {100, 0, 7, 3}, {12, 2, 8, 6}, {0, -1, 5, -3}, {1000, 7, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "b " << c.b << " samples (" << c.d << ", " << c.e << ", " << c.f
                                          << ")");
        const double curvature = c.d - 2.0 * c.e + c.f;
        const double expected = (2.0 * c.b * curvature + (c.d - c.f)) / (2.0 * curvature);
        double result = 0.0;
        EXPECT_EQ(vertex_output(c.b - 1.0, c.b, c.b + 1.0, c.d, c.e, c.f, result), "");
        EXPECT_EQ(result, expected);
    }
}

// Non-dyadic abscissae: the determinants themselves round, so the general
// formula and the closed form may differ in the last few bits. A few units
// of 1e-12 are far below anything a single-precision position can resolve.
TEST(ParabolaVertex, EquallySpacedFitAtFractionalPositionIsTheClosedFormWithinRounding)
{
    const double b = 17.3, d = 0.25, e = 1.75, f = 1.0;
    const double expected = b + (d - f) / (2.0 * (d - 2.0 * e + f));
    double result = 0.0;
    EXPECT_EQ(vertex_output(b - 1.0, b, b + 1.0, d, e, f, result), "");
    EXPECT_NEAR(result, expected, 1e-12);
}

TEST(ParabolaVertex, DegenerateFitsFallBackToTheMiddleAbscissaWithTheirMessage)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    char nan_line[64];
    std::snprintf(nan_line, sizeof nan_line, "%f\t%f\t%f\n", 1.0, nan, 2.0);
    struct Case {
        const char* name;
        double a, b, c, d, e, f;
        std::string message;
    };
    const Case cases[] = {
        {"middle equal to the first", 0, 1, 2, 1, 1, 2, "1.000000\t1.000000\t2.000000\n"},
        {"same samples at other abscissae", 5, 7, 9, 1, 1, 2, "1.000000\t1.000000\t2.000000\n"},
        {"monotone", 0, 1, 2, 1, 2, 3, "1.000000\t2.000000\t3.000000\n"},
        {"middle equal to the last", 0, 1, 2, -0.5, 2, 2, "-0.500000\t2.000000\t2.000000\n"},
        {"NaN in the middle", 3, 4, 5, 1, nan, 2, nan_line},
        {"coinciding abscissae, inconsistent", 0, 1, 0, 0, 1, 0.5, "No Solution\n "},
        {"all abscissae equal", 1, 1, 1, 0, 1, 0, "\n Infinite Solutions\n "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double result = 0.0;
        EXPECT_EQ(vertex_output(c.a, c.b, c.c, c.d, c.e, c.f, result), c.message);
        EXPECT_EQ(result, c.b);
    }
}

TEST(ParabolaVertex, NaNOutsideTheMiddleAlsoFailsTheExtremumGate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int where : {0, 2}) {
        SCOPED_TRACE(where);
        const double d = where == 0 ? nan : 1.0;
        const double f = where == 2 ? nan : 1.0;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%f\t%f\t%f\n", d, 3.0, f);
        double result = 0.0;
        EXPECT_EQ(vertex_output(0, 1, 2, d, 3, f, result), expected);
        EXPECT_EQ(result, 1.0);
    }
}

}  // namespace
}  // namespace quorvex
