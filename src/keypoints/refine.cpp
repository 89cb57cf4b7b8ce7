/*
 * Locates a parabola's vertex from three samples by det3 and Cramer's rule, falling back to the
 * middle abscissa b when no single vertex can be found.
 */
#include "keypoints/refine.h"

#include <cstdio>

namespace quorvex {

double det3(double m11, double m12, double m13, double m21, double m22, double m23, double m31, double m32,
            double m33)
{
    return m11 * m22 * m33 - m11 * m23 * m32 - m12 * m21 * m33 + m21 * m13 * m32 + m12 * m23 * m31 -
           m22 * m13 * m31;
}

double parabola_vertex(double a, double b, double c, double d, double e, double f, const MessageSink& messages)
{
    const bool minimum = e < d && e < f;
    const bool maximum = e > d && e > f;
    if (!minimum && !maximum) {
        if (messages) {
            char line[1024];  // three %f values of doubles take at most 3 x 318 characters
            std::snprintf(line, sizeof line, "%f\t%f\t%f\n", d, e, f);
            messages(line);
        }
        return b;
    }
    const double a2 = a * a, b2 = b * b, c2 = c * c;
    // For p x^2 + q x + r through the points, d0 is the coefficient determinant, with p = d1 / d0,
    // q = d2 / d0 and r = d3 / d0.
    const double d0 = det3(a2, b2, c2, a, b, c, 1, 1, 1);
    const double d1 = det3(d, e, f, a, b, c, 1, 1, 1);
    const double d2 = det3(a2, b2, c2, d, e, f, 1, 1, 1);
    const double d3 = det3(a2, b2, c2, a, b, c, d, e, f);
    if (d0 == 0.0) {
        if (d1 == 0.0 && d2 == 0.0 && d3 == 0.0)
            report(messages, "\n Infinite Solutions\n ");
        else
            report(messages, "No Solution\n ");
        return b;
    }
    if (d1 == 0.0) return b;
    // The vertex -q / (2p) = -d2 / (2 d1) needs no d0. Points (0, 1), (1, 0), (2, 3) give d1 = -4
    // and d2 = 6, so the vertex is 0.75.
    return d2 / (d1 * -2.0);
}

}  // namespace quorvex
