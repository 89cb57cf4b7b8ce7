// The intensity refinement: Levenberg-Marquardt on the squared difference
// between the fixed samples and the best linear map (gain and offset) of the
// moving ones, which is maximising their normalised cross-correlation,
// level by level from coarse to fine.

#include <omp.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quorvex/register.h"
#include "register/pyramid.h"
#include "register/refine.h"

namespace quorvex {

namespace {

// Fixed samples per level at most (the grid is thinned evenly beyond it).
constexpr std::int64_t SAMPLES_COARSE = 40000;
constexpr std::int64_t SAMPLES_FINE = 150000;
// Fewest overlapping samples a level is refined on.
constexpr std::int64_t MIN_OVERLAP = 500;
// Pieces the sums are split into; their order is fixed, so the result does
// not depend on the threads.
constexpr int PIECES = 64;
// A step that moves no sample further than this share of a fixed voxel ends
// a level.
constexpr double STILL = 0.005;

using Matrix12 = Eigen::Matrix<double, 12, 12>;
using Vector12 = Eigen::Matrix<double, 12, 1>;

struct Samples {
    std::vector<Eigen::Vector3d> x;  // normalised fixed positions: (p - centre) / extent
    std::vector<double> f;           // fixed values
    Eigen::Vector3d centre;
    double extent = 1;
};

// The map as it acts on normalised positions: y = b * x + u.
struct Map {
    Eigen::Matrix3d b;
    Eigen::Vector3d u;
};

Map to_map(const double (&affine)[4][4], const Samples& s)
{
    Map m;
    Eigen::Matrix3d a;
    Eigen::Vector3d t;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a(r, c) = affine[r][c];
        t[r] = affine[r][3];
    }
    m.b = a * s.extent;
    m.u = a * s.centre + t;
    return m;
}

void from_map(const Map& m, const Samples& s, double (&affine)[4][4])
{
    const Eigen::Matrix3d a = m.b / s.extent;
    const Eigen::Vector3d t = m.u - a * s.centre;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) affine[r][c] = a(r, c);
        affine[r][3] = t[r];
    }
    affine[3][0] = affine[3][1] = affine[3][2] = 0;
    affine[3][3] = 1;
}

// The linear part projected onto the model: the closest rotation (times
// the mean singular value for a similarity); the centre keeps its image.
void project(Map& m, Model model, double extent)
{
    if (model == Model::affine) return;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.b, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d v = svd.matrixV();
    if ((u * v.transpose()).determinant() < 0) u.col(2) = -u.col(2);
    const Eigen::Vector3d s = svd.singularValues();
    // For a rigid model the scale is that of the normalisation alone.
    const double scale = model == Model::similarity ? s.mean() : extent;
    m.b = scale * u * v.transpose();
}

Samples fixed_samples(const PyramidLevel& level, std::int64_t cap)
{
    Samples s;
    std::int64_t stride = 1;
    while ((level.x / stride) * (level.y / stride) * (level.z / stride) > cap) ++stride;
    const float* data = level.samples.data();
    Eigen::Vector3d lo(1e300, 1e300, 1e300), hi(-1e300, -1e300, -1e300);
    for (std::int64_t k = stride / 2; k < level.z; k += stride)
        for (std::int64_t j = stride / 2; j < level.y; j += stride)
            for (std::int64_t i = stride / 2; i < level.x; i += stride) {
                const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                double p[3];
                affine_apply(level.affine, v, p);
                const Eigen::Vector3d e(p[0], p[1], p[2]);
                s.x.push_back(e);
                s.f.push_back(static_cast<double>(data[(k * level.y + j) * level.x + i]));
                lo = lo.cwiseMin(e);
                hi = hi.cwiseMax(e);
            }
    s.centre = 0.5 * (lo + hi);
    s.extent = std::max(0.5 * (hi - lo).maxCoeff(), 1e-6);
    for (Eigen::Vector3d& e : s.x) e = (e - s.centre) / s.extent;
    return s;
}

struct Sums {
    double n = 0, m = 0, f = 0, mm = 0, ff = 0, mf = 0;
};

// The moving values at the mapped samples and their overlap.
Sums correlate(const Samples& s, const PyramidLevel& moving, const Map& map, std::vector<double>& values,
               std::vector<char>& inside, int threads)
{
    const auto n = static_cast<std::int64_t>(s.x.size());
    values.resize(s.x.size());
    inside.resize(s.x.size());
    Sums piece[PIECES];
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int q = 0; q < PIECES; ++q) {
        Sums acc;
        for (std::int64_t i = n * q / PIECES; i < n * (q + 1) / PIECES; ++i) {
            const auto si = static_cast<std::size_t>(i);
            const Eigen::Vector3d y = map.b * s.x[si] + map.u;
            const double p[3] = {y[0], y[1], y[2]};
            bool in = false;
            const double mv = static_cast<double>(level_sample(moving, p, &in));
            values[si] = mv;
            inside[si] = in;
            if (!in) continue;
            acc.n += 1;
            acc.m += mv;
            acc.f += s.f[si];
            acc.mm += mv * mv;
            acc.ff += s.f[si] * s.f[si];
            acc.mf += mv * s.f[si];
        }
        piece[q] = acc;
    }
    Sums total;
    for (const Sums& p : piece) {
        total.n += p.n;
        total.m += p.m;
        total.f += p.f;
        total.mm += p.mm;
        total.ff += p.ff;
        total.mf += p.mf;
    }
    return total;
}

double ncc_of(const Sums& t)
{
    if (t.n < static_cast<double>(MIN_OVERLAP)) return std::numeric_limits<double>::quiet_NaN();
    const double vm = t.mm - t.m * t.m / t.n;
    const double vf = t.ff - t.f * t.f / t.n;
    const double c = t.mf - t.m * t.f / t.n;
    if (!(vm > 0) || !(vf > 0)) return std::numeric_limits<double>::quiet_NaN();
    return c / std::sqrt(vm * vf);
}

// One level's Levenberg-Marquardt. Returns the level's final NCC (NaN when
// the overlap is too small: map untouched).
double refine_level(const Samples& s, PyramidLevel& moving, Map& map, Model model, int iterations, double voxel,
                    int threads)
{
    pyramid_add_gradients(moving, threads);
    std::vector<double> values;
    std::vector<char> inside;
    Sums sums = correlate(s, moving, map, values, inside, threads);
    double ncc = ncc_of(sums);
    if (!std::isfinite(ncc)) return ncc;
    double lambda = 1e-3;
    Eigen::Matrix3d gradient_to_world;  // voxel gradient to world gradient
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) gradient_to_world(r, c) = moving.inverse[c][r];
    const auto n = static_cast<std::int64_t>(s.x.size());
    for (int it = 0; it < iterations; ++it) {
        // The gain and offset that fit the moving values to the fixed ones.
        const double vm = sums.mm - sums.m * sums.m / sums.n;
        const double gain = (sums.mf - sums.m * sums.f / sums.n) / vm;
        const double offset = (sums.f - gain * sums.m) / sums.n;
        Matrix12 hp[PIECES];
        Vector12 gp[PIECES];
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int q = 0; q < PIECES; ++q) {
            Matrix12 h = Matrix12::Zero();
            Vector12 g = Vector12::Zero();
            for (std::int64_t i = n * q / PIECES; i < n * (q + 1) / PIECES; ++i) {
                const auto si = static_cast<std::size_t>(i);
                if (!inside[si]) continue;
                const Eigen::Vector3d y = map.b * s.x[si] + map.u;
                double v[3];
                const double p[3] = {y[0], y[1], y[2]};
                affine_apply(moving.inverse, p, v);
                Eigen::Vector3d gv;
                for (int c = 0; c < 3; ++c)
                    gv[c] = static_cast<double>(trilinear(moving.gradient.data(c), moving.x, moving.y, moving.z, v));
                const Eigen::Vector3d gw = gain * (gradient_to_world * gv);
                Vector12 j;
                for (int r = 0; r < 3; ++r) {
                    j.segment<3>(4 * r) = gw[r] * s.x[si];
                    j[4 * r + 3] = gw[r];
                }
                const double residual = s.f[si] - gain * values[si] - offset;
                h.selfadjointView<Eigen::Upper>().rankUpdate(j);
                g += residual * j;
            }
            hp[q] = h;
            gp[q] = g;
        }
        Matrix12 h = Matrix12::Zero();
        Vector12 g = Vector12::Zero();
        for (int q = 0; q < PIECES; ++q) {
            h += hp[q];
            g += gp[q];
        }
        h = h.selfadjointView<Eigen::Upper>();
        bool improved = false;
        double moved = 0;
        for (int attempt = 0; attempt < 6 && !improved; ++attempt) {
            Matrix12 damped = h;
            for (int d = 0; d < 12; ++d) damped(d, d) += lambda * std::max(h(d, d), 1e-12);
            const Vector12 step = damped.ldlt().solve(g);
            if (!step.allFinite()) break;
            Map next = map;
            for (int r = 0; r < 3; ++r) {
                next.b.row(r) += step.segment<3>(4 * r).transpose();
                next.u[r] += step[4 * r + 3];
            }
            project(next, model, s.extent);
            std::vector<double> next_values;
            std::vector<char> next_inside;
            const Sums next_sums = correlate(s, moving, next, next_values, next_inside, threads);
            const double next_ncc = ncc_of(next_sums);
            if (std::isfinite(next_ncc) && next_ncc > ncc) {
                // How far the step moved the farthest corner of the samples.
                moved = ((next.b - map.b).cwiseAbs().rowwise().sum() + (next.u - map.u).cwiseAbs()).maxCoeff();
                map = next;
                sums = next_sums;
                values.swap(next_values);
                inside.swap(next_inside);
                ncc = next_ncc;
                lambda = std::max(lambda * 0.3, 1e-7);
                improved = true;
            } else {
                lambda *= 10;
            }
        }
        if (!improved || moved < STILL * voxel) break;
    }
    return ncc;
}

}  // namespace

double refine_with_pyramids(const Pyramid& fixed, Pyramid& moving, double (&affine)[4][4],
                            const RefineOptions& options)
{
    const int threads = options.threads > 0 ? options.threads : omp_get_max_threads();
    const PyramidLevel& base = fixed.levels.front();
    double largest = 0;
    for (int c = 0; c < 3; ++c) largest = std::max(largest, affine_spacing(base.affine, c));
    const double finest = std::max(options.finest_blur, 0.25) * largest;
    // Blurs coarse to fine: 4, 2 and 1 times the finest.
    std::vector<int> levels;
    for (double factor : {4.0, 2.0, 1.0}) {
        const int l = pyramid_level_for(fixed, finest * factor);
        if (levels.empty() || levels.back() != l) levels.push_back(l);
    }
    double current[4][4];
    std::memcpy(current, affine, sizeof current);
    double ncc = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t li = 0; li < levels.size(); ++li) {
        const PyramidLevel& f = fixed.levels[static_cast<std::size_t>(levels[li])];
        const bool last = li + 1 == levels.size();
        const Samples s = fixed_samples(f, last ? SAMPLES_FINE : SAMPLES_COARSE);
        PyramidLevel& m = moving.levels[static_cast<std::size_t>(pyramid_level_for(moving, f.blur))];
        Map map = to_map(current, s);
        const double voxel = affine_spacing(base.affine, 0) / s.extent;
        const double level_ncc = refine_level(s, m, map, options.model, options.iterations, voxel, threads);
        if (!std::isfinite(level_ncc)) {
            if (last) ncc = level_ncc;
            continue;
        }
        from_map(map, s, current);
        ncc = level_ncc;
    }
    if (!std::isfinite(ncc)) return ncc;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(current[r][c])) return std::numeric_limits<double>::quiet_NaN();
    std::memcpy(affine, current, sizeof current);
    return ncc;
}

double refine_transform(const PlacedVolume& fixed, const PlacedVolume& moving, double (&affine)[4][4],
                        const RefineOptions& options)
{
    const Pyramid f = pyramid_build(fixed, 8, options.threads);
    Pyramid m = pyramid_build(moving, 8, options.threads);
    return refine_with_pyramids(f, m, affine, options);
}

}  // namespace quorvex
