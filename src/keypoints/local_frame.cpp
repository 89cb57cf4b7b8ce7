/*
 * Finds the principal axes of a keypoint's gradient structure tensor. Each local_frame entry point
 * checks that the spherical window lies inside the level and sums the gradient outer products of
 * its voxels into a symmetric 3 x 3 tensor. It passes that tensor to svd3x3, whose values and
 * right vectors sort_frame then orders decreasingly into the record. The gradients come either
 * from three ready volumes or, through LevelPlanes, from differences taken on the fly; no state is
 * kept between calls.
 */
#include "keypoints/local_frame.h"


#include <cmath>
#include <cstdint>

namespace quorvex {

// The decomposition keeps its matrices in single precision and does all its
// arithmetic in double: every float read below is meant to be widened.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdouble-promotion"

namespace {

// Length of (p, q), squared and rooted directly in double.
double hyp(double p, double q)
{
    return std::sqrt(p * p + q * q);
}

// Magnitude of a with the sign of b; a b of 0 counts as positive, so sign_of(2, 0) is 2.
double sign_of(double a, double b)
{
    return b >= 0.0 ? std::fabs(a) : -std::fabs(a);
}

// Narrows each double result back to the float storage of the matrices.
float to_float(double v)
{
    return static_cast<float>(v);
}

}  // namespace

// Reads a row by row and writes U over it, w with each converged value made non-negative, and V
// row by row with its columns as right vectors. Between phases the superdiagonal travels in e and
// the size bound in norm.
void svd3x3(float* a_in, float* w_out, float* v_out)
{
    // One-based indices, as the decomposition is usually written.
    float a[4][4] = {};
    float v[4][4] = {};
    float w[4] = {};
    double e[5] = {};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) a[i][j] = a_in[(i - 1) * 3 + (j - 1)];

    double g = 0.0, scale = 0.0, norm = 0.0, s = 0.0, f = 0.0, h = 0.0;
    double c = 0.0, x = 0.0, y = 0.0, z = 0.0;

    // Householder reduction to bidiagonal form.
    for (int i = 1; i <= 3; ++i) {
        const int l = i + 1;
        // e[i] takes the superdiagonal entry left by the previous row step; for i = 1 both factors
        // are still 0, so e[1] starts at 0.
        e[i] = scale * g;
        g = s = scale = 0.0;
        // Scaling the column by the sum of its magnitudes keeps s in range; a zero column skips
        // the reflection and leaves w[i] at 0.
        for (int k = i; k <= 3; ++k) scale += std::fabs(static_cast<double>(a[k][i]));
        if (scale != 0.0) {
            for (int k = i; k <= 3; ++k) {
                a[k][i] = to_float(a[k][i] / scale);
                s += static_cast<double>(a[k][i]) * a[k][i];
            }
            f = a[i][i];
            // g takes the sign opposite to f, so f - g adds magnitudes instead of cancelling; for
            // a first column (3, 4, 0), scale is 7, g is -5/7 and w[1] becomes -5 up to rounding.
            g = -sign_of(std::sqrt(s), f);
            // h equals minus half the squared length of the reflector kept in column i, so a dot
            // product divided by h gives that column's update factor.
            h = f * g - s;
            a[i][i] = to_float(f - g);
            for (int j = l; j <= 3; ++j) {
                double sum = 0.0;
                for (int k = i; k <= 3; ++k) sum += static_cast<double>(a[k][i]) * a[k][j];
                f = sum / h;
                for (int k = i; k <= 3; ++k) a[k][j] = to_float(a[k][j] + f * a[k][i]);
            }
            for (int k = i; k <= 3; ++k) a[k][i] = to_float(a[k][i] * scale);
        }
        w[i] = to_float(scale * g);
        g = s = scale = 0.0;
        // The last row has nothing right of the diagonal to reflect; row i's reflector stays in
        // a[i][l ..] for building V, with e[l ..] as scratch for its scaled copy.
        if (i != 3) {
            for (int k = l; k <= 3; ++k) scale += std::fabs(static_cast<double>(a[i][k]));
            if (scale != 0.0) {
                for (int k = l; k <= 3; ++k) {
                    a[i][k] = to_float(a[i][k] / scale);
                    s += static_cast<double>(a[i][k]) * a[i][k];
                }
                f = a[i][l];
                g = -sign_of(std::sqrt(s), f);
                h = f * g - s;
                a[i][l] = to_float(f - g);
                for (int k = l; k <= 3; ++k) e[k] = a[i][k] / h;
                for (int j = l; j <= 3; ++j) {
                    double sum = 0.0;
                    for (int k = l; k <= 3; ++k) sum += static_cast<double>(a[j][k]) * a[i][k];
                    for (int k = l; k <= 3; ++k) a[j][k] = to_float(a[j][k] + sum * e[k]);
                }
                for (int k = l; k <= 3; ++k) a[i][k] = to_float(a[i][k] * scale);
            }
        }
        // norm bounds the bidiagonal's entries; the diagonalisation treats x as zero when |x| +
        // norm == norm, so for a zero matrix every entry counts as zero.
        const double candidate = std::fabs(static_cast<double>(w[i])) + std::fabs(e[i]);
        if (candidate > norm) norm = candidate;
    }

    // Accumulation of the right-hand transformations.
    for (int i = 3; i >= 1; --i) {
        // Builds V from the right reflectors stored in the rows of a, from the last inward, each
        // applied to the identity block built so far.
        const int l = i + 1;
        if (i < 3) {
            g = e[i + 1];
            if (g != 0.0) {
                for (int j = l; j <= 3; ++j) v[j][i] = to_float((a[i][j] / static_cast<double>(a[i][l])) / g);
                for (int j = l; j <= 3; ++j) {
                    double sum = 0.0;
                    for (int k = l; k <= 3; ++k) sum += static_cast<double>(a[i][k]) * v[k][j];
                    for (int k = l; k <= 3; ++k) v[k][j] = to_float(v[k][j] + sum * v[k][i]);
                }
            }
            for (int j = l; j <= 3; ++j) v[i][j] = v[j][i] = 0.0f;
        }
        v[i][i] = 1.0f;
    }

    // Accumulation of the left-hand transformations.
    for (int i = 3; i >= 1; --i) {
        // Builds U in place of a: a column whose w[i] is 0 becomes zero with a 1 on the diagonal,
        // the others become the left reflectors scaled by 1 / w[i].
        const int l = i + 1;
        g = w[i];
        for (int j = l; j <= 3; ++j) a[i][j] = 0.0f;
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j <= 3; ++j) {
                double sum = 0.0;
                for (int k = l; k <= 3; ++k) sum += static_cast<double>(a[k][i]) * a[k][j];
                f = (sum / a[i][i]) * g;
                for (int k = i; k <= 3; ++k) a[k][j] = to_float(a[k][j] + f * a[k][i]);
            }
            for (int j = i; j <= 3; ++j) a[j][i] = to_float(a[j][i] * g);
        } else {
            for (int j = i; j <= 3; ++j) a[j][i] = 0.0f;
        }
        a[i][i] = to_float(a[i][i] + 1.0);
    }

    // Diagonalisation of the bidiagonal form.
    for (int k = 3; k >= 1; --k) {
        // At most 30 sweeps per value; a value still coupled after them keeps its last w and e,
        // with nothing reported.
        for (int iteration = 1; iteration <= 30; ++iteration) {
            bool cancel = true;
            int l = k;
            // Searches down from k for a negligible e[l], which splits off the block l .. k, or a
            // negligible w[l - 1]. Since e[1] is 0 at every search, the loop stops at l = 1 before
            // reading w[0].
            for (; l >= 1; --l) {
                if (std::fabs(e[l]) + norm == norm) {
                    cancel = false;
                    break;
                }
                if (std::fabs(static_cast<double>(w[l - 1])) + norm == norm) break;
            }
            // A negligible w[l - 1] lets rotations between column l - 1 and columns l .. k of U
            // drive e[l .. k] to zero.
            if (cancel) {
                c = 0.0;
                s = 1.0;
                for (int i = l; i <= k; ++i) {
                    f = s * e[i];
                    e[i] = c * e[i];
                    if (std::fabs(f) + norm == norm) break;
                    g = w[i];
                    h = hyp(f, g);
                    w[i] = to_float(h);
                    c = g / h;
                    s = -f / h;
                    for (int r = 1; r <= 3; ++r) {
                        y = a[r][l - 1];
                        z = a[r][i];
                        a[r][l - 1] = to_float(y * c + z * s);
                        a[r][i] = to_float(z * c - y * s);
                    }
                }
            }
            z = w[k];
            // w[k] has split off; a negative value is made positive and its V column negated, so a
            // = U diag(w) V^T still holds.
            if (l == k) {
                if (z < 0.0) {
                    w[k] = to_float(-z);
                    for (int r = 1; r <= 3; ++r) v[r][k] = -v[r][k];
                }
                break;
            }
            x = w[l];
            y = w[k - 1];
            g = e[k - 1];
            h = e[k];
            // The shift comes from the trailing block w[k - 1], e[k], w[k]; f then starts the
            // implicit sweep as x^2 minus that shift, divided by x.
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = hyp(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + sign_of(g, f))) - h)) / x;
            c = s = 1.0;
            // Each step moves the bulge one place down: a right rotation mixes V columns j and i,
            // a left one mixes U columns j and i, and w and e take the rotated values.
            for (int j = l; j <= k - 1; ++j) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = hyp(f, h);
                e[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y = y * c;
                for (int r = 1; r <= 3; ++r) {
                    const double p = v[r][j];
                    const double q = v[r][i];
                    v[r][j] = to_float(p * c + q * s);
                    v[r][i] = to_float(q * c - p * s);
                }
                z = hyp(f, h);
                w[j] = to_float(z);
                // A zero z keeps the previous c and s rather than dividing by zero.
                if (z != 0.0) {
                    c = f / z;
                    s = h / z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int r = 1; r <= 3; ++r) {
                    const double p = a[r][j];
                    const double q = a[r][i];
                    a[r][j] = to_float(p * c + q * s);
                    a[r][i] = to_float(q * c - p * s);
                }
            }
            // The bulge has left the block: e[l] is cleared and the sweep's last values become
            // e[k] and w[k].
            e[l] = 0.0;
            e[k] = f;
            w[k] = to_float(x);
        }
    }

    // Copies back to zero-based row-by-row storage, w_out in the order the values were found.
    for (int i = 1; i <= 3; ++i) {
        w_out[i - 1] = w[i];
        for (int j = 1; j <= 3; ++j) {
            a_in[(i - 1) * 3 + (j - 1)] = a[i][j];
            v_out[(i - 1) * 3 + (j - 1)] = v[i][j];
        }
    }
}

#pragma GCC diagnostic pop

// Three compare-exchange passes: w = {1, 3, 2} swaps positions 0 and 1, then 1 and 2, giving {3,
// 2, 1} with v's columns moved alike. A NaN compares false and is never exchanged.
void sort_frame(float* w, float* v)
{
    for (int i = 0; i < 2; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            if (w[j] > w[i]) {
                const float t = w[i];
                w[i] = w[j];
                w[j] = t;
                for (int r = 0; r < 3; ++r) {
                    const float u = v[r * 3 + i];
                    v[r * 3 + i] = v[r * 3 + j];
                    v[r * 3 + j] = u;
                }
            }
        }
    }
}

namespace {

// The frame of a keypoint, with the gradient at a voxel given by gradient(x,
// y, z, g); x_size, y_size and z_size bound the window.
template <class Gradient>
int local_frame(Feature& feature, int x_size, int y_size, int z_size, Gradient gradient)
{
    // A position or scale that is not a finite number (possible only when the
    // data hold infinities) has no window; neither has a radius beyond int.
    if (!std::isfinite(feature.x) || !std::isfinite(feature.y) || !std::isfinite(feature.z)) return -1;
    // Adding 0.5 before truncation rounds a non-negative scale to the nearest integer: 2.4 gives r
    // = 2, 2.5 gives r = 3.
    const double radius = static_cast<double>(feature.scale) + 0.5;
    // Negated so that a NaN radius, from a NaN scale, also returns -1.
    if (!(radius > -2147483648.0 && radius < 2147483647.0)) return -1;
    const int r = static_cast<int>(radius);
    const auto rf = static_cast<float>(r);
    // With x - r >= 0 and x + r < x_size on each axis, every window index lies inside the volume
    // and truncating a position equals its floor. For x = 10.3 and r = 2 this needs 8.3 >= 0 and
    // 12.3 < x_size.
    if (feature.x - rf < 0.0f || feature.y - rf < 0.0f || feature.z - rf < 0.0f) return -1;
    if (feature.x + rf >= static_cast<float>(x_size) || feature.y + rf >= static_cast<float>(y_size) ||
        feature.z + rf >= static_cast<float>(z_size))
        return -1;

    // T[i][j] and T[j][i] receive the same products in the same order
    // (g_i g_j = g_j g_i exactly), so the six distinct sums are kept and the
    // matrix is completed at the end.
    double t[6] = {};  // xx, xy, xz, yy, yz, zz, each held at float precision
    // Offsets with kx^2 + ky^2 + kz^2 <= r(r + 1) form the window; no sum of integer squares lies
    // between r^2 + r and (r + 0.5)^2, so this is the ball of radius r + 0.5.
    const std::int64_t bound = std::int64_t{r} * (r + 1);
    for (int kz = -r; kz <= r; ++kz) {
        for (int ky = -r; ky <= r; ++ky) {
            // The offsets kx of this row inside the sphere.
            const std::int64_t room = bound - std::int64_t{ky} * ky - std::int64_t{kz} * kz;
            if (room < 0) continue;
            // reach ends as the largest integer with reach^2 <= room, at most r. For r = 2 (bound
            // 6), rows ky = kz = 0 and ky = kz = 1 reach 2, ky = 2 with kz = 1 reaches 1, and ky =
            // kz = 2 is skipped.
            int reach = 0;
            while (std::int64_t{reach + 1} * (reach + 1) <= room && reach < r) ++reach;
            const auto zi = static_cast<int>(feature.z + static_cast<float>(kz));
            const auto yi = static_cast<int>(feature.y + static_cast<float>(ky));
            for (int kx = -reach; kx <= reach; ++kx) {
                const auto xi = static_cast<int>(feature.x + static_cast<float>(kx));
                float g[3];
                // The callback fills g[0 .. 2] for each window voxel, visited in z, then y, then x
                // order.
                gradient(xi, yi, zi, g);
                const double gx = static_cast<double>(g[0]);
                const double gy = static_cast<double>(g[1]);
                const double gz = static_cast<double>(g[2]);
                // Each entry gains the exact product and is rounded once.
                t[0] = static_cast<double>(static_cast<float>(t[0] + gx * gx));
                t[1] = static_cast<double>(static_cast<float>(t[1] + gx * gy));
                t[2] = static_cast<double>(static_cast<float>(t[2] + gx * gz));
                t[3] = static_cast<double>(static_cast<float>(t[3] + gy * gy));
                t[4] = static_cast<double>(static_cast<float>(t[4] + gy * gz));
                t[5] = static_cast<double>(static_cast<float>(t[5] + gz * gz));
            }
        }
    }
    // The mirrored entries reuse the same sums, so the tensor is exactly symmetric. As a sum of
    // outer products it is positive semi-definite, so up to rounding its singular values are its
    // eigenvalues and V's columns its axes.
    float tensor[9] = {static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]),
                       static_cast<float>(t[1]), static_cast<float>(t[3]), static_cast<float>(t[4]),
                       static_cast<float>(t[2]), static_cast<float>(t[4]), static_cast<float>(t[5])};
    // tensor is overwritten with U, which is not kept.
    svd3x3(tensor, feature.eigenvalues, feature.frame);
    sort_frame(feature.eigenvalues, feature.frame);
    return 0;
}

}  // namespace

int compute_local_frame(Feature& feature, const Volume& gx, const Volume& gy, const Volume& gz)
{
    // The window is bounded by gx's x extent, gy's y extent and gz's z extent.
    return local_frame(feature, gx.x, gy.y, gz.z, [&](int x, int y, int z, float* g) {
        g[0] = volume_value_at(gx, x, y, z);
        g[1] = volume_value_at(gy, x, y, z);
        g[2] = volume_value_at(gz, x, y, z);
    });
}

int compute_local_frame_in_planes(Feature& feature, const LevelPlanes& level)
{
    // The central differences volume_gradient takes, 0 on the faces.
    return local_frame(feature, level.x, level.y, level.z, [&level](int x, int y, int z, float* g) {
        // Faces give 0 without reading, so planes are read only at z - 1 .. z + 1 of inner voxels.
        if (x <= 0 || y <= 0 || z <= 0 || x >= level.x - 1 || y >= level.y - 1 || z >= level.z - 1) {
            g[0] = g[1] = g[2] = 0.0f;
            return;
        }
        const std::ptrdiff_t X = level.stride();
        // Columns count from x0 within a stored row: with row = 8 and x0 = 40, voxel (43, 2, k) is
        // at 2 * 8 + 3 = 19 in plane k.
        const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * X + (x - level.x0);
        const float* c = level.plane(z) + i;
        // Plain differences, not halved: one column, one stride and one plane apart, all at the
        // same in-plane index.
        g[0] = c[1] - c[-1];
        g[1] = c[X] - c[-X];
        g[2] = level.plane(z + 1)[i] - level.plane(z - 1)[i];
    });
}

}  // namespace quorvex
