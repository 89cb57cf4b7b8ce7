#pragma once
// A head-like phantom defined in world millimetres: an ellipsoid of tissue
// holding ellipsoids of random size, orientation and contrast. Sampled on
// any grid through any transform, it gives volumes whose true alignment is
// known exactly, without interpolation.

#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvex/register.h"
#include "quorvex/volume.h"

namespace quorvex_test {

struct Ellipsoid {
    double centre[3];
    double inverse_axes[3][3];  // rows: the axes divided by their radii
    double contrast;
};

struct Phantom {
    double radii[3];  // of the head, mm, centred on the origin
    std::vector<Ellipsoid> parts;
};

// A small deterministic generator (the same numbers on every platform).
struct Lcg {
    std::uint64_t state;
    double uniform(double lo, double hi)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

// A rotation by `degrees` about `axis`, row by row.
inline void rotation(const double (&axis)[3], double degrees, double (&r)[3][3])
{
    const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double x = axis[0] / n, y = axis[1] / n, z = axis[2] / n;
    const double a = degrees * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a), t = 1 - c;
    const double m[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                            {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                            {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
}

inline Phantom make_phantom(std::uint64_t seed, double size_mm, int parts = 60)
{
    Lcg g{seed * 2654435761ULL + 1};
    Phantom p;
    p.radii[0] = 0.42 * size_mm;
    p.radii[1] = 0.36 * size_mm;
    p.radii[2] = 0.31 * size_mm;
    for (int i = 0; i < parts; ++i) {
        Ellipsoid e{};
        // Inside the head, away from its surface.
        for (int c = 0; c < 3; ++c) e.centre[c] = g.uniform(-0.6, 0.6) * p.radii[c];
        double r[3][3];
        const double axis[3] = {g.uniform(-1, 1), g.uniform(-1, 1), g.uniform(-1, 1) + 1e-3};
        rotation(axis, g.uniform(0, 180), r);
        for (int a = 0; a < 3; ++a) {
            const double radius = g.uniform(0.03, 0.09) * size_mm;
            for (int c = 0; c < 3; ++c) e.inverse_axes[a][c] = r[c][a] / radius;
        }
        e.contrast = g.uniform(-0.8, 0.8);
        p.parts.push_back(e);
    }
    return p;
}

inline double phantom_value(const Phantom& p, const double (&w)[3])
{
    const double q = (w[0] / p.radii[0]) * (w[0] / p.radii[0]) + (w[1] / p.radii[1]) * (w[1] / p.radii[1]) +
                     (w[2] / p.radii[2]) * (w[2] / p.radii[2]);
    // A smooth skull edge: about one millimetre wide.
    double v = 1.0 / (1.0 + std::exp((std::sqrt(q) - 1.0) * p.radii[2]));
    for (const Ellipsoid& e : p.parts) {
        double s = 0;
        for (int a = 0; a < 3; ++a) {
            double d = 0;
            for (int c = 0; c < 3; ++c) d += e.inverse_axes[a][c] * (w[c] - e.centre[c]);
            s += d * d;
        }
        if (s < 20) v += e.contrast * std::exp(-s) * (q < 1 ? 1.0 : 0.0);
    }
    return v;
}

// What a scanner makes of the phantom: voxel (i, j, k) of a grid placed by
// `grid` shows the phantom at world point inverse_transform * grid * (i, j, k),
// then gain, gamma, offset and Gaussian-ish noise of `noise` (a share of 1).
struct Scan {
    double gain = 1, gamma = 1, offset = 0, noise = 0;
    std::uint64_t seed = 7;
};

inline quorvex::VolumeBuffer scan_phantom(const Phantom& p, std::int64_t nx, std::int64_t ny, std::int64_t nz,
                                          const double (&grid)[4][4], const double (&inverse_transform)[4][4],
                                          const Scan& scan = {})
{
    quorvex::VolumeBuffer out(nx, ny, nz);
    Lcg g{scan.seed};
    float* d = out.data();
    for (std::int64_t k = 0; k < nz; ++k)
        for (std::int64_t j = 0; j < ny; ++j)
            for (std::int64_t i = 0; i < nx; ++i) {
                const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                double m[3], w[3];
                for (int r = 0; r < 3; ++r) m[r] = grid[r][0] * v[0] + grid[r][1] * v[1] + grid[r][2] * v[2] + grid[r][3];
                for (int r = 0; r < 3; ++r)
                    w[r] = inverse_transform[r][0] * m[0] + inverse_transform[r][1] * m[1] +
                           inverse_transform[r][2] * m[2] + inverse_transform[r][3];
                double value = std::max(phantom_value(p, w), 0.0);
                value = scan.gain * std::pow(value, scan.gamma) + scan.offset;
                // The sum of three uniforms: close enough to Gaussian noise.
                if (scan.noise > 0)
                    value += scan.noise * (g.uniform(-1, 1) + g.uniform(-1, 1) + g.uniform(-1, 1));
                d[(k * ny + j) * nx + i] = static_cast<float>(value);
            }
    return out;
}

}  // namespace quorvex_test
