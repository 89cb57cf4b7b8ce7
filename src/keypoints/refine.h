#pragma once
// Sub-voxel and scale refinement: the vertex of the parabola through three
// points, by Cramer's rule.

#include "base/messages.h"

namespace quorvex {

// Determinant of the 3 x 3 matrix given row by row, as the six products
// m11 m22 m33 - m11 m23 m32 - m12 m21 m33 + m21 m13 m32 + m12 m23 m31 - m22 m13 m31
// added from left to right.
[[nodiscard]] double det3(double m11, double m12, double m13, double m21, double m22, double m23,
                          double m31, double m32, double m33);

// Abscissa of the vertex of the parabola through (a, d), (b, e), (c, f).
// Falls back to b when e is not a strict extremum of the three (reporting
// "%f\t%f\t%f\n" with d, e, f to messages), when two abscissae coincide
// (reporting "No Solution\n " or "\n Infinite Solutions\n "), or when the
// points are collinear (silently).
[[nodiscard]] double parabola_vertex(double a, double b, double c, double d, double e, double f,
                                     const MessageSink& messages = {});

}  // namespace quorvex
