// The intensity refinement: Levenberg-Marquardt on the squared difference
// between the fixed samples and the best cubic map of the moving ones (a
// generalisation of normalised cross-correlation that follows changes of
// gamma), level by level from coarse to fine. The moving levels are sampled
// as cubic B-splines, values and gradients alike: trilinear sampling blurs
// by an amount that varies between the voxels, and the difference in blur
// biases the optimum (towards a smaller scale on a head).

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quorvex/errors.h"
#include "quorvex/register.h"
#include "register/pieces.h"
#include "register/pyramid.h"
#include "register/refine.h"

namespace quorvex {

namespace {

// Further blurs of the fixed volume's finest level tried, in its largest
// voxel spacings. Two volumes of one subject are rarely equally sharp (one
// resampled onto a turned grid, scanned with another point spread), and
// the sharper one seen through the other's blur makes a head look larger:
// the blur that fits best is found at the finest level's optimum and that
// level refined again with it.
constexpr double EXTRA_BLURS[] = {0.0, 0.15, 0.3, 0.45, 0.6, 0.75};
// Fixed samples per level at most (the grid is thinned evenly beyond it).
constexpr std::int64_t SAMPLES_COARSE = 40000;
constexpr std::int64_t SAMPLES_FINE = 60000;
// Fewest overlapping samples a level is refined on.
constexpr std::int64_t MIN_OVERLAP = 500;
// Pieces the sums are split into; their order is fixed, so the result does
// not depend on the threads.
constexpr int PIECES = 64;
// A step that moves no sample further than this share of a fixed voxel ends
// a level.
constexpr double STILL = 0.01;
// Blurs (Gaussian widths) of a level left out along each face of the fixed
// volume: three keep what a Gaussian carries across an edge below 1%.
constexpr double FACE_MARGIN = 3.0;

using Matrix12 = Eigen::Matrix<double, 12, 12>;
using Vector12 = Eigen::Matrix<double, 12, 1>;
using Matrix12x4 = Eigen::Matrix<double, 12, 4>;

struct Samples {
    std::vector<Eigen::Vector3d> x;  // normalised fixed positions: (p - centre) / extent
    std::vector<double> f;           // fixed values
    Eigen::Vector3d centre;
    double extent = 1;
    // The voxels of the level they were taken at: first[c], first[c] +
    // stride, ... below end[c] along axis c, i fastest and k slowest.
    std::int64_t first[3] = {0, 0, 0}, end[3] = {0, 0, 0}, stride = 1;
    // Per sample: whether it counts (empty: all do).
    std::vector<char> counted;
    [[nodiscard]] bool counts(std::size_t i) const { return counted.empty() || counted[i] != 0; }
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
    // Samples within FACE_MARGIN blurs of a face see the edge repeated
    // beyond it, which the other volume (whose field of view reaches
    // further, or ends elsewhere) does not; and where the other volume's
    // data end inside its grid (a slab turned in a larger one), its blur
    // carries what lies beyond into them. They are left out, up to a
    // quarter of an axis.
    std::int64_t margin[3];
    const std::int64_t n[3] = {level.x, level.y, level.z};
    for (int c = 0; c < 3; ++c) {
        const double reach = FACE_MARGIN * level.blur / affine_spacing(level.affine, c);
        margin[c] = std::min(static_cast<std::int64_t>(std::ceil(reach)), (n[c] - 1) / 4);
    }
    std::int64_t stride = 1;
    while (((n[0] - 2 * margin[0]) / stride) * ((n[1] - 2 * margin[1]) / stride) *
               ((n[2] - 2 * margin[2]) / stride) >
           cap)
        ++stride;
    for (int c = 0; c < 3; ++c) {
        s.first[c] = margin[c] + stride / 2;
        s.end[c] = n[c] - margin[c];
    }
    s.stride = stride;
    const float* data = level.samples.data();
    Eigen::Vector3d lo(1e300, 1e300, 1e300), hi(-1e300, -1e300, -1e300);
    for (std::int64_t k = margin[2] + stride / 2; k < level.z - margin[2]; k += stride)
        for (std::int64_t j = margin[1] + stride / 2; j < level.y - margin[1]; j += stride)
            for (std::int64_t i = margin[0] + stride / 2; i < level.x - margin[0]; i += stride) {
                const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                double p[3];
                affine_apply(level.affine, v, p);
                const Eigen::Vector3d e(p[0], p[1], p[2]);
                s.x.push_back(e);
                s.f.push_back(static_cast<double>(data[(k * level.y + j) * level.x + i]));
                lo = lo.cwiseMin(e);
                hi = hi.cwiseMax(e);
            }
    if (s.x.empty()) return s;
    s.centre = 0.5 * (lo + hi);
    s.extent = std::max(0.5 * (hi - lo).maxCoeff(), 1e-6);
    for (Eigen::Vector3d& e : s.x) e = (e - s.centre) / s.extent;
    return s;
}

// The values of level `level` blurred further by a Gaussian of `extra` mm
// (the faces' values repeated beyond them) at the voxels of `s`, in its
// order: three passes that compute only what the next one reads (all rows
// along i, the samples' columns along j, their rows along k).
std::vector<double> blurred_values(const PyramidLevel& level, const Samples& s, double extra, ThreadTeam& team)
{
    const std::int64_t n[3] = {level.x, level.y, level.z};
    std::vector<double> taps[3];
    std::vector<std::int64_t> at[3];  // the samples' voxels along each axis
    for (int c = 0; c < 3; ++c) {
        const double sigma = extra / affine_spacing(level.affine, c);
        taps[c] = sigma > 0 && n[c] > 1 ? gaussian_weights(sigma) : std::vector<double>{1.0};
        for (std::int64_t v = s.first[c]; v < s.end[c]; v += s.stride) at[c].push_back(v);
    }
    const auto count = [&](int c) { return static_cast<std::int64_t>(at[c].size()); };
    const auto tap = [&](int c, std::int64_t centre, std::int64_t t) {
        const auto radius = static_cast<std::int64_t>(taps[c].size() / 2);
        return std::min(std::max(centre + t - radius, std::int64_t{0}), n[c] - 1);
    };
    const auto taps_of = [&](int c) { return static_cast<std::int64_t>(taps[c].size()); };
    // Along i: every plane and row, at the samples' columns.
    std::vector<double> x(static_cast<std::size_t>(n[2] * n[1] * count(0)));
    const float* data = level.samples.data();
    run_pieces(team, n[2], piece_count(n[2], n[1] * count(0) * taps_of(0)), [&](std::int64_t k0, std::int64_t k1) {
        for (std::int64_t k = k0; k < k1; ++k)
            for (std::int64_t j = 0; j < n[1]; ++j) {
                const float* row = data + (k * n[1] + j) * n[0];
                double* out = x.data() + (k * n[1] + j) * count(0);
                for (std::int64_t a = 0; a < count(0); ++a) {
                    double sum = 0;
                    for (std::int64_t t = 0; t < taps_of(0); ++t)
                        sum += taps[0][static_cast<std::size_t>(t)] *
                               static_cast<double>(row[tap(0, at[0][static_cast<std::size_t>(a)], t)]);
                    out[a] = sum;
                }
            }
    });
    // Along j: every plane, at the samples' rows.
    std::vector<double> y(static_cast<std::size_t>(n[2] * count(1) * count(0)));
    run_pieces(team, n[2], piece_count(n[2], count(1) * count(0) * taps_of(1)), [&](std::int64_t k0, std::int64_t k1) {
        for (std::int64_t k = k0; k < k1; ++k)
            for (std::int64_t b = 0; b < count(1); ++b) {
                double* out = y.data() + (k * count(1) + b) * count(0);
                std::fill(out, out + count(0), 0.0);
                for (std::int64_t t = 0; t < taps_of(1); ++t) {
                    const double w = taps[1][static_cast<std::size_t>(t)];
                    const double* in = x.data() + (k * n[1] + tap(1, at[1][static_cast<std::size_t>(b)], t)) * count(0);
                    for (std::int64_t a = 0; a < count(0); ++a) out[a] += w * in[a];
                }
            }
    });
    // Along k: at the samples' planes.
    std::vector<double> z(static_cast<std::size_t>(count(2) * count(1) * count(0)));
    const std::int64_t plane = count(1) * count(0);
    run_pieces(team, count(2), piece_count(count(2), plane * taps_of(2)), [&](std::int64_t c0, std::int64_t c1) {
        for (std::int64_t c = c0; c < c1; ++c) {
            double* out = z.data() + c * plane;
            std::fill(out, out + plane, 0.0);
            for (std::int64_t t = 0; t < taps_of(2); ++t) {
                const double w = taps[2][static_cast<std::size_t>(t)];
                const double* in = y.data() + tap(2, at[2][static_cast<std::size_t>(c)], t) * plane;
                for (std::int64_t a = 0; a < plane; ++a) out[a] += w * in[a];
            }
        }
    });
    return z;
}

// Powers of the moving value the intensity map is a polynomial in: a cubic
// follows a change of gamma or contrast, which a linear map (plain
// correlation) would pay for with a biased alignment.
constexpr int TERMS = 4;
using Vector4 = Eigen::Matrix<double, TERMS, 1>;
using Matrix4 = Eigen::Matrix<double, TERMS, TERMS>;

// Moments of the overlap: sum of t t^T and f t over the terms t = (1, m,
// m^2, m^3) of the normalised moving value m, and of f and f^2.
struct Sums {
    double n = 0, inside = 0, f = 0, ff = 0;
    Matrix4 tt = Matrix4::Zero();
    Vector4 ft = Vector4::Zero();
};

// The moving values are normalised to about 0..1 before their powers are
// taken, so that the normal equations stay well conditioned.
struct Normalisation {
    double low = 0, scale = 1;
};

Normalisation normalisation_of(const PyramidLevel& level, ThreadTeam& team)
{
    const float* d = level.samples.data();
    const auto n = static_cast<std::int64_t>(level.samples.volume_size());
    // The samples are finite (the pyramid's): the least and greatest do not
    // depend on how the pieces split them.
    const std::int64_t pieces = piece_count(n, 1);
    std::vector<float> los(static_cast<std::size_t>(pieces), d[0]), his(static_cast<std::size_t>(pieces), d[0]);
    run_pieces(team, pieces, pieces, [&](std::int64_t q0, std::int64_t q1) {
        for (std::int64_t q = q0; q < q1; ++q) {
            const std::int64_t first = n * q / pieces, end = n * (q + 1) / pieces;
            float a = d[first], b = d[first];
            for (std::int64_t i = first + 1; i < end; ++i) {
                a = std::min(a, d[i]);
                b = std::max(b, d[i]);
            }
            los[static_cast<std::size_t>(q)] = a;
            his[static_cast<std::size_t>(q)] = b;
        }
    });
    const float lo = *std::min_element(los.begin(), los.end());
    const float hi = *std::max_element(his.begin(), his.end());
    Normalisation z;
    z.low = static_cast<double>(lo);
    z.scale = hi > lo ? 1.0 / (static_cast<double>(hi) - z.low) : 1.0;
    return z;
}

Vector4 terms(double m)
{
    Vector4 t;
    t << 1.0, m, m * m, m * m * m;
    return t;
}

// The moving values (normalised) at the mapped samples and their overlap.
Sums correlate(const Samples& s, const PyramidLevel& moving, const Normalisation& z, const Map& map,
               std::vector<double>& values, std::vector<char>& inside, ThreadTeam& team)
{
    const auto n = static_cast<std::int64_t>(s.x.size());
    values.resize(s.x.size());
    inside.resize(s.x.size());
    std::vector<Sums> piece(PIECES);
    team.run(PIECES, [&](std::int64_t q, int) {
        Sums acc;
        for (std::int64_t i = n * q / PIECES; i < n * (q + 1) / PIECES; ++i) {
            const auto si = static_cast<std::size_t>(i);
            if (!s.counts(si)) {
                values[si] = 0;
                inside[si] = 0;
                continue;
            }
            const Eigen::Vector3d y = map.b * s.x[si] + map.u;
            const double p[3] = {y[0], y[1], y[2]};
            bool in = false;
            double v[3];
            affine_apply(moving.inverse, p, v);
            const double mv = (spline_sample(moving, v, nullptr, &in) - z.low) * z.scale;
            values[si] = mv;
            inside[si] = in;
            // Samples mapped beyond the moving volume take its face's values
            // and still count: otherwise a map could raise the fit by
            // pushing the hard parts of the fixed volume out of the overlap.
            const Vector4 t = terms(mv);
            acc.inside += in ? 1 : 0;
            acc.n += 1;
            acc.f += s.f[si];
            acc.ff += s.f[si] * s.f[si];
            acc.tt += t * t.transpose();
            acc.ft += s.f[si] * t;
        }
        piece[static_cast<std::size_t>(q)] = acc;
    });
    Sums total;
    for (const Sums& p : piece) {
        total.n += p.n;
        total.inside += p.inside;
        total.f += p.f;
        total.ff += p.ff;
        total.tt += p.tt;
        total.ft += p.ft;
    }
    return total;
}

// The normal matrix of the cubic's fit: the terms' moments with a little
// ridge, which keeps a flat moving overlap from a singular system.
Matrix4 regression_matrix(const Sums& t)
{
    Matrix4 a = t.tt;
    for (int d = 0; d < TERMS; ++d) a(d, d) += 1e-9 * (a(0, 0) + 1.0);
    return a;
}

// The cubic that maps moving values onto fixed ones best, and the share of
// the fixed values' variance it explains (R^2, in 0..1; NaN when the overlap
// is too small or either side is flat).
double fit_of(const Sums& t, Vector4& coefficients)
{
    if (t.inside < static_cast<double>(MIN_OVERLAP) || t.inside < 0.25 * t.n)
        return std::numeric_limits<double>::quiet_NaN();
    const double vf = t.ff - t.f * t.f / t.n;
    if (!(vf > 0)) return std::numeric_limits<double>::quiet_NaN();
    coefficients = regression_matrix(t).ldlt().solve(t.ft);
    if (!coefficients.allFinite()) return std::numeric_limits<double>::quiet_NaN();
    const double rss = t.ff - 2.0 * coefficients.dot(t.ft) + coefficients.dot(t.tt * coefficients);
    const double r2 = 1.0 - rss / vf;
    return std::isfinite(r2) ? r2 : std::numeric_limits<double>::quiet_NaN();
}

// The samples of s that count at a level started from `map`: those it
// puts within the moving level and further than FACE_MARGIN of its blurs
// from the moving level's faces. Near and beyond those faces the moving
// values are the faces' own, repeated, not the data (a head turned in a
// field of view that cuts it off goes on beyond them), and samples there
// would pull the fit towards wherever the repeated values fit best. Chosen
// once, at the level's start, so that no step can gain by moving the hard
// parts of the fixed volume out of what counts. All count when too few
// (a quarter of them, or MIN_OVERLAP) would.
void count_within_faces(Samples& s, const PyramidLevel& moving, const Map& map)
{
    s.counted.clear();
    const std::int64_t n[3] = {moving.x, moving.y, moving.z};
    double lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        const double margin = n[c] > 1 ? std::max(FACE_MARGIN * moving.blur / affine_spacing(moving.affine, c), 1.0) : 0.0;
        lo[c] = margin;
        hi[c] = static_cast<double>(n[c] - 1) - margin;
    }
    std::vector<char> counted(s.x.size(), 0);
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.x.size(); ++i) {
        const Eigen::Vector3d y = map.b * s.x[i] + map.u;
        const double p[3] = {y[0], y[1], y[2]};
        double v[3];
        affine_apply(moving.inverse, p, v);
        bool within = true;
        for (int c = 0; c < 3; ++c)
            if (n[c] > 1 && !(v[c] >= lo[c] && v[c] <= hi[c])) within = false;
        counted[i] = within ? 1 : 0;
        count += within ? 1 : 0;
    }
    if (count < s.x.size() && count >= s.x.size() / 4 && count >= static_cast<std::size_t>(MIN_OVERLAP))
        s.counted = std::move(counted);
}

// One level's Levenberg-Marquardt. Returns the level's final R^2 (NaN when
// the overlap is too small: map untouched).
double refine_level(const Samples& s, PyramidLevel& moving, Map& map, Model model, const RefineOptions& options,
                    double voxel, ThreadTeam& team)
{
    pyramid_add_spline(moving, team);
    const Normalisation z = normalisation_of(moving, team);
    std::vector<double> values;
    std::vector<char> inside;
    Sums sums = correlate(s, moving, z, map, values, inside, team);
    Vector4 c;
    double score = fit_of(sums, c);
    if (!std::isfinite(score)) return score;
    double lambda = 1e-3;
    Eigen::Matrix3d gradient_to_world;  // voxel gradient (normalised values) to world gradient
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) gradient_to_world(r, col) = moving.inverse[col][r] * z.scale;
    const auto n = static_cast<std::int64_t>(s.x.size());
    for (int it = 0; it < options.iterations; ++it) {
        if (options.progress && !options.progress()) throw Cancelled();
        std::vector<Matrix12> hp(PIECES);
        std::vector<Vector12> gp(PIECES);
        std::vector<Matrix12x4> tp(PIECES);
        team.run(PIECES, [&](std::int64_t q, int) {
            Matrix12 h = Matrix12::Zero();
            Vector12 g = Vector12::Zero();
            Matrix12x4 jt = Matrix12x4::Zero();
            for (std::int64_t i = n * q / PIECES; i < n * (q + 1) / PIECES; ++i) {
                const auto si = static_cast<std::size_t>(i);
                // Beyond the faces the values are constant: no gradient.
                if (!s.counts(si) || !inside[si]) continue;
                const Eigen::Vector3d y = map.b * s.x[si] + map.u;
                double v[3];
                const double p[3] = {y[0], y[1], y[2]};
                affine_apply(moving.inverse, p, v);
                double sampled[3];
                (void)spline_sample(moving, v, sampled, nullptr);
                const Eigen::Vector3d gv(sampled[0], sampled[1], sampled[2]);
                const double m = values[si];
                const double slope = c[1] + 2.0 * c[2] * m + 3.0 * c[3] * m * m;
                const Eigen::Vector3d gw = slope * (gradient_to_world * gv);
                Vector12 j;
                for (int r = 0; r < 3; ++r) {
                    j.segment<3>(4 * r) = gw[r] * s.x[si];
                    j[4 * r + 3] = gw[r];
                }
                const Vector4 t = terms(m);
                const double residual = s.f[si] - c.dot(t);
                h.selfadjointView<Eigen::Upper>().rankUpdate(j);
                g += residual * j;
                jt += j * t.transpose();
            }
            hp[static_cast<std::size_t>(q)] = h;
            gp[static_cast<std::size_t>(q)] = g;
            tp[static_cast<std::size_t>(q)] = jt;
        });
        Matrix12 h = Matrix12::Zero();
        Vector12 g = Vector12::Zero();
        Matrix12x4 jt = Matrix12x4::Zero();
        for (int q = 0; q < PIECES; ++q) {
            h += hp[static_cast<std::size_t>(q)];
            g += gp[static_cast<std::size_t>(q)];
            jt += tp[static_cast<std::size_t>(q)];
        }
        h = h.selfadjointView<Eigen::Upper>();
        // The cubic is fitted again after every step, so what a step can
        // gain is only the part of the Jacobian that the terms (1, m, m^2,
        // m^3) cannot follow (Kaufman's variable projection): without
        // taking the rest out, the normal matrix is too large and every
        // step falls short, by a factor of 4 on a smooth volume.
        h -= jt * regression_matrix(sums).ldlt().solve(jt.transpose());
        h = 0.5 * (h + h.transpose()).eval();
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
            const Sums next_sums = correlate(s, moving, z, next, next_values, next_inside, team);
            Vector4 next_c;
            const double next_score = fit_of(next_sums, next_c);
            if (std::isfinite(next_score) && next_score > score) {
                // How far the step moved the farthest corner of the samples.
                moved = ((next.b - map.b).cwiseAbs().rowwise().sum() + (next.u - map.u).cwiseAbs()).maxCoeff();
                map = next;
                values.swap(next_values);
                inside.swap(next_inside);
                sums = next_sums;
                score = next_score;
                c = next_c;
                lambda = std::max(lambda * 0.3, 1e-7);
                improved = true;
            } else {
                lambda *= 10;
            }
        }
        if (!improved || moved < STILL * voxel) break;
    }
    return score;
}

// The finest level's refinement (`score` reached at `map`, on samples `s`
// of level `f`) repeated with the fixed level blurred further by the
// EXTRA_BLURS entry, or the point between entries (a parabola through the
// best and its neighbours), where the fit at `map` is best. Returns the
// score then reached, `map` moved to its optimum (expressed on `s`).
double match_blur(const PyramidLevel& f, const Samples& s, PyramidLevel& moving, Map& map, Model model,
                  const RefineOptions& options, double voxel, double largest, double score, ThreadTeam& team)
{
    const Normalisation z = normalisation_of(moving, team);
    constexpr std::size_t N = sizeof EXTRA_BLURS / sizeof EXTRA_BLURS[0];
    const auto samples_for = [&](double extra) {
        Samples blurred = s;
        blurred.f = blurred_values(f, s, extra * largest, team);
        return blurred;
    };
    double residual[N];
    std::vector<double> values;
    std::vector<char> inside;
    std::size_t best = 0;
    for (std::size_t e = 0; e < N; ++e) {
        Vector4 c;
        const double r2 =
            e == 0 ? score : fit_of(correlate(samples_for(EXTRA_BLURS[e]), moving, z, map, values, inside, team), c);
        residual[e] = std::isfinite(r2) ? 1.0 - r2 : std::numeric_limits<double>::infinity();
        if (residual[e] < residual[best]) best = e;
    }
    if (best == 0) return score;
    double extra = EXTRA_BLURS[best];
    if (best + 1 < N && std::isfinite(residual[best + 1])) {
        // The vertex of the parabola through the best and its neighbours
        // (the entries are evenly spaced), within half a step of the best.
        const double a = residual[best - 1], b = residual[best], c = residual[best + 1];
        const double curvature = a - 2.0 * b + c;
        if (curvature > 0) {
            const double step = EXTRA_BLURS[best + 1] - EXTRA_BLURS[best];
            extra += std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) * step;
        }
    }
    // The blurred samples stand where those of `s` do: `map` holds for them.
    Map on_blurred = map;
    const double blurred_score = refine_level(samples_for(extra), moving, on_blurred, model, options, voxel, team);
    if (!std::isfinite(blurred_score)) return score;
    map = on_blurred;
    return blurred_score;
}

}  // namespace

double refine_with_pyramids(const Pyramid& fixed, Pyramid& moving, double (&affine)[4][4],
                            const RefineOptions& options, ThreadTeam& team)
{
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
    double score = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t li = 0; li < levels.size(); ++li) {
        const PyramidLevel& f = fixed.levels[static_cast<std::size_t>(levels[li])];
        const bool last = li + 1 == levels.size();
        Samples s = fixed_samples(f, last ? SAMPLES_FINE : SAMPLES_COARSE);
        PyramidLevel& m = moving.levels[static_cast<std::size_t>(pyramid_level_for(moving, f.blur))];
        Map map = to_map(current, s);
        count_within_faces(s, m, map);
        const double voxel = affine_spacing(base.affine, 0);
        // The coarsest level has few samples for twelve parameters: an affine
        // model starts there as a similarity.
        const Model model = (li == 0 && levels.size() > 2 && options.model == Model::affine) ? Model::similarity
                                                                                             : options.model;
        double level_score = refine_level(s, m, map, model, options, voxel, team);
        if (!std::isfinite(level_score)) {
            if (last) score = level_score;
            continue;
        }
        if (last) level_score = match_blur(f, s, m, map, model, options, voxel, largest, level_score, team);
        from_map(map, s, current);
        score = level_score;
    }
    if (!std::isfinite(score)) return score;
    score = std::sqrt(std::max(score, 0.0));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(current[r][c])) return std::numeric_limits<double>::quiet_NaN();
    std::memcpy(affine, current, sizeof current);
    return score;
}

double refine_transform(const PlacedVolume& fixed, const PlacedVolume& moving, double (&affine)[4][4],
                        const RefineOptions& options)
{
    const double base = std::max(largest_spacing(fixed.affine), largest_spacing(moving.affine));
    ThreadTeam team(team_size(options.threads));
    const Pyramid f = pyramid_build(fixed, 8, team, base);
    Pyramid m = pyramid_build(moving, 8, team, base);
    return refine_with_pyramids(f, m, affine, options, team);
}

}  // namespace quorvex
