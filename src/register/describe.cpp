// Descriptors: each keypoint's neighbourhood is sampled twice from the
// world pyramid, once on world axes to find its local frame, once on the
// frame's axes for the histograms, so that a rotated volume gives the same
// samples up to interpolation.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "quorvex/register.h"
#include "register/describe.h"
#include "register/pieces.h"
#include "register/pyramid.h"

namespace quorvex {

namespace {

// Samples per axis of the grid the frame is found on, and of the grid the
// histograms are made of (DESCRIPTOR_CELLS cells of SAMPLES_PER_CELL).
constexpr int FRAME_GRID = 10;
constexpr int SAMPLES_PER_CELL = 3;
constexpr int DESCRIPTOR_GRID = DESCRIPTOR_CELLS * SAMPLES_PER_CELL;
// Eigenvalues closer than this ratio leave their axes undetermined.
constexpr double EIGENVALUE_GAP = 1.05;
// A frame axis whose brighter side is this little of the moment's length
// is a coin toss.
constexpr double SIGN_MARGIN = 0.05;
// Eigenvalues within this ratio, or a brighter side within this share of
// the moment's length, are told apart by the data at hand but may come out
// the other way in another scan: both ways are described.
constexpr double ORDER_DOUBT = 1.25;
constexpr double SIGN_DOUBT = 0.2;
// Histogram entries are clipped here after the first normalisation, so
// that a few strong edges (or a change of gamma) do not dominate.
constexpr float CLIP = 0.2f;

// The offset from the centre of point (i, j, k) of a grid of n^3 points
// spanning [-radius, radius] on each axis.
Eigen::Vector3d grid_offset(int i, int j, int k, int n, double radius)
{
    const double h = 2.0 * radius / n;
    return {(i + 0.5) * h - radius, (j + 0.5) * h - radius, (k + 0.5) * h - radius};
}

// Weight of a grid point by its distance from the centre, in units of the
// grid's half-width: a Gaussian of half that width, nothing beyond the
// sphere.
double window(double r2) { return r2 > 1.0 ? 0.0 : std::exp(-r2 / (2.0 * 0.25)); }

// What a grid of n^3 points spanning [-1, 1] on each axis (x fastest) needs
// that does not depend on the keypoint, found once per grid: the points
// of the window, their offsets and weights, and the points their gradients
// read.
struct GridTable {
    int n = 0;
    std::vector<double> offset;   // n values: a point's offset along one axis
    std::vector<int> weighted;    // indices of the points of non-zero weight
    std::vector<double> weight;   // theirs
    std::vector<char> read;       // per point: a weighted point's gradient reads it
    // For the histogram grid: each weighted point's share of the nearest
    // cells (its weight times the trilinear weights), cells at `cell_base`
    // (the first bin of the cell) and `cell_weight`, `cells_of[p]` ..
    // `cells_of[p + 1] - 1` for weighted point p.
    std::vector<int> cells_of, cell_base;
    std::vector<double> cell_weight;

    explicit GridTable(int size, bool cells) : n(size)
    {
        offset.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) offset[static_cast<std::size_t>(i)] = grid_offset(i, 0, 0, n, 1.0)[0];
        read.assign(static_cast<std::size_t>(n * n * n), 0);
        cells_of.push_back(0);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const Eigen::Vector3d u = grid_offset(i, j, k, n, 1.0);
                    const double w = window(u.squaredNorm());
                    if (w == 0) continue;
                    weighted.push_back((k * n + j) * n + i);
                    weight.push_back(w);
                    const int idx[3] = {i, j, k};
                    for (int axis = 0; axis < 3; ++axis)
                        for (int d = -1; d <= 1; ++d) {
                            int at[3] = {i, j, k};
                            at[axis] = std::clamp(idx[axis] + d, 0, n - 1);
                            read[static_cast<std::size_t>((at[2] * n + at[1]) * n + at[0])] = 1;
                        }
                    if (!cells) continue;
                    // Cell coordinates: cell c covers samples c*S .. c*S+S-1.
                    int c0[3];
                    double f[3];
                    for (int a = 0; a < 3; ++a) {
                        const double cell = (idx[a] + 0.5) / SAMPLES_PER_CELL - 0.5;
                        const double fl = std::floor(cell);
                        c0[a] = static_cast<int>(fl);
                        f[a] = cell - fl;
                    }
                    for (int corner = 0; corner < 8; ++corner) {
                        double cw = w;
                        int cell[3];
                        bool inside = true;
                        for (int a = 0; a < 3; ++a) {
                            const int bit = (corner >> a) & 1;
                            cell[a] = c0[a] + bit;
                            cw *= bit ? f[a] : 1.0 - f[a];
                            if (cell[a] < 0 || cell[a] >= DESCRIPTOR_CELLS) inside = false;
                        }
                        if (!inside || cw == 0) continue;
                        cell_base.push_back(((cell[2] * DESCRIPTOR_CELLS + cell[1]) * DESCRIPTOR_CELLS + cell[0]) *
                                            DESCRIPTOR_BINS);
                        cell_weight.push_back(cw);
                    }
                    cells_of.push_back(static_cast<int>(cell_base.size()));
                }
    }
};

const GridTable& frame_table()
{
    static const GridTable table(FRAME_GRID, false);
    return table;
}

const GridTable& descriptor_table()
{
    static const GridTable table(DESCRIPTOR_GRID, true);
    return table;
}

// Samples of `level` at c + radius * axes * u for the points u of `table`
// that its gradients read (the others are left as they are).
void sample_grid(const PyramidLevel& level, const double (&c)[3], const Eigen::Matrix3d& axes, double radius,
                 const GridTable& table, float* out)
{
    // Voxel position of grid point (i, j, k): v0 + m (u_i, u_j, u_k).
    Eigen::Matrix3d inverse;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) inverse(r, k) = level.inverse[r][k];
    const Eigen::Matrix3d m = inverse * axes * radius;
    double v0[3];
    affine_apply(level.inverse, c, v0);
    const std::int64_t size[3] = {level.x, level.y, level.z};
    const float* data = level.samples.data();
    const int n = table.n;
    std::size_t o = 0;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j) {
            const double uj = table.offset[static_cast<std::size_t>(j)], uk = table.offset[static_cast<std::size_t>(k)];
            const double row[3] = {v0[0] + m(0, 1) * uj + m(0, 2) * uk, v0[1] + m(1, 1) * uj + m(1, 2) * uk,
                                   v0[2] + m(2, 1) * uj + m(2, 2) * uk};
            for (int i = 0; i < n; ++i, ++o) {
                if (!table.read[o]) continue;
                const double ui = table.offset[static_cast<std::size_t>(i)];
                const double v[3] = {row[0] + m(0, 0) * ui, row[1] + m(1, 0) * ui, row[2] + m(2, 0) * ui};
                out[o] = static_cast<float>(
                    trilinear_interpolate(data, size[0], size[1], corners_of(size[0], size[1], size[2], v)));
            }
        }
}

// The gradient of grid samples at point p = (i, j, k) along the grid's axes,
// per sample spacing (central differences, one-sided at the faces).
inline Eigen::Vector3d grid_gradient(const float* s, int n, int p)
{
    const int i = p % n, j = (p / n) % n, k = p / (n * n);
    const int idx[3] = {i, j, k};
    const int stride[3] = {1, n, n * n};
    Eigen::Vector3d g;
    for (int axis = 0; axis < 3; ++axis) {
        const int lo = std::max(idx[axis] - 1, 0), hi = std::min(idx[axis] + 1, n - 1);
        g[axis] = (static_cast<double>(s[p + (hi - idx[axis]) * stride[axis]]) -
                   static_cast<double>(s[p + (lo - idx[axis]) * stride[axis]])) /
                  (hi - lo);
    }
    return g;
}

// The frames a keypoint's neighbourhood may be described in, the likeliest
// first: the structure tensor's axes in decreasing order, each pointing to
// the brighter side, and, where the data leave a choice open (two
// eigenvalues within ORDER_DOUBT of each other, a brighter side within
// SIGN_DOUBT of the moment's length), the other choices as well, up to
// KEYPOINT_FRAMES in all. A frame that only a reordering of close
// eigenvalues or a doubtful side gives is what a slightly stretched or
// noisier copy of the volume would give instead, so describing both lets
// the copy's keypoint match whichever it chose. Returns the number of
// frames written to `frames` (0: flat or no structure at all).
int candidate_frames(const PyramidLevel& level, const double (&centre)[3], double radius,
                     Eigen::Matrix3d (&frames)[KEYPOINT_FRAMES])
{
    // The frame: structure tensor and intensity moment on world axes.
    const GridTable& table = frame_table();
    float s[FRAME_GRID * FRAME_GRID * FRAME_GRID];
    sample_grid(level, centre, Eigen::Matrix3d::Identity(), radius, table, s);
    // Weighted sums of 1, the value, the value times the offset (the
    // moment about the origin, made central below) and the gradient's square.
    double weight_sum = 0, mean = 0;
    Eigen::Vector3d offset_sum = Eigen::Vector3d::Zero();
    Eigen::Matrix3d tensor = Eigen::Matrix3d::Zero();
    Eigen::Vector3d moment = Eigen::Vector3d::Zero();
    constexpr int n = FRAME_GRID;
    for (std::size_t q = 0; q < table.weighted.size(); ++q) {
        const int p = table.weighted[q];
        const double w = table.weight[q];
        const Eigen::Vector3d u(radius * table.offset[static_cast<std::size_t>(p % n)],
                                radius * table.offset[static_cast<std::size_t>((p / n) % n)],
                                radius * table.offset[static_cast<std::size_t>(p / (n * n))]);
        const double value = static_cast<double>(s[p]);
        weight_sum += w;
        mean += w * value;
        offset_sum += w * u;
        moment += w * value * u;
        const Eigen::Vector3d g = grid_gradient(s, n, p);
        tensor += w * g * g.transpose();
    }
    if (!(weight_sum > 0)) return 0;
    mean /= weight_sum;
    moment -= mean * offset_sum;  // sum of w (value - mean) u
    if (!tensor.allFinite() || !moment.allFinite()) return 0;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(tensor);
    if (eigen.info() != Eigen::Success) return 0;
    const Eigen::Vector3d values = eigen.eigenvalues();  // increasing
    if (!(values[2] > 0) || !(values[0] >= 0 || values[0] > -1e-9 * values[2])) return 0;
    if (values[2] < EIGENVALUE_GAP * values[1] || values[1] < EIGENVALUE_GAP * std::max(values[0], 0.0)) return 0;
    const double m = moment.norm();
    if (!(m > 0)) return 0;
    // Orders of the axes: which eigenvector is the first axis and which
    // the second, the likeliest first.
    struct Order {
        int first, second;
    };
    Order orders[3] = {{2, 1}, {0, 0}, {0, 0}};
    int order_count = 1;
    if (values[2] < ORDER_DOUBT * values[1]) orders[order_count++] = {1, 2};
    if (values[1] < ORDER_DOUBT * values[0]) orders[order_count++] = {2, 0};
    int count = 0;
    for (int oi = 0; oi < order_count; ++oi) {
        const Eigen::Vector3d a = eigen.eigenvectors().col(orders[oi].first);
        const Eigen::Vector3d b = eigen.eigenvectors().col(orders[oi].second);
        const double d1 = moment.dot(a), d2 = moment.dot(b);
        // An axis whose brighter side is too close to call fixes no frame.
        if (std::fabs(d1) < SIGN_MARGIN * m || std::fabs(d2) < SIGN_MARGIN * m) continue;
        const double s1 = d1 < 0 ? -1.0 : 1.0, s2 = d2 < 0 ? -1.0 : 1.0;
        // Signs: as the moment says, then each doubtful one turned.
        const bool doubt1 = std::fabs(d1) < SIGN_DOUBT * m, doubt2 = std::fabs(d2) < SIGN_DOUBT * m;
        const double signs[4][2] = {{s1, s2}, {-s1, s2}, {s1, -s2}, {-s1, -s2}};
        const bool taken[4] = {true, doubt1, doubt2, doubt1 && doubt2};
        for (int si = 0; si < 4 && count < KEYPOINT_FRAMES; ++si) {
            if (!taken[si]) continue;
            const Eigen::Vector3d e1 = signs[si][0] * a, e2 = signs[si][1] * b;
            frames[count].col(0) = e1;
            frames[count].col(1) = e2;
            frames[count].col(2) = e1.cross(e2);
            ++count;
        }
    }
    return count;
}

// The histograms of the neighbourhood on the frame's axes, DESCRIPTOR_SIZE
// floats of unit length; 0, or -1 for a neighbourhood without gradients.
int histogram_descriptor(const PyramidLevel& level, const double (&centre)[3], double radius,
                         const Eigen::Matrix3d& axes, float* descriptor)
{
    // Each sample's gradient goes to the eight nearest cells by trilinear
    // weights.
    const GridTable& table = descriptor_table();
    float s[DESCRIPTOR_GRID * DESCRIPTOR_GRID * DESCRIPTOR_GRID];
    sample_grid(level, centre, axes, radius, table, s);
    std::fill(descriptor, descriptor + DESCRIPTOR_SIZE, 0.0f);
    double hist[DESCRIPTOR_SIZE] = {};
    for (std::size_t q = 0; q < table.weighted.size(); ++q) {
        const Eigen::Vector3d g = grid_gradient(s, DESCRIPTOR_GRID, table.weighted[q]);
        const double bins[DESCRIPTOR_BINS] = {std::max(g[0], 0.0), std::max(-g[0], 0.0), std::max(g[1], 0.0),
                                              std::max(-g[1], 0.0), std::max(g[2], 0.0), std::max(-g[2], 0.0)};
        const int last = table.cells_of[q + 1];
        for (int c = table.cells_of[q]; c < last; ++c) {
            const double cw = table.cell_weight[static_cast<std::size_t>(c)];
            double* h = hist + table.cell_base[static_cast<std::size_t>(c)];
            for (int b = 0; b < DESCRIPTOR_BINS; ++b) h[b] += cw * bins[b];
        }
    }
    double norm = 0;
    for (double v : hist) norm += v * v;
    norm = std::sqrt(norm);
    if (!(norm > 0) || !std::isfinite(norm)) return -1;
    for (int b = 0; b < DESCRIPTOR_SIZE; ++b)
        descriptor[b] = std::min(static_cast<float>(hist[b] / norm), CLIP);
    double norm2 = 0;
    for (int b = 0; b < DESCRIPTOR_SIZE; ++b) norm2 += static_cast<double>(descriptor[b]) * static_cast<double>(descriptor[b]);
    const auto inv = static_cast<float>(1.0 / std::sqrt(norm2));
    for (int b = 0; b < DESCRIPTOR_SIZE; ++b) descriptor[b] *= inv;
    return 0;
}

}  // namespace

int describe_keypoint(const PyramidLevel& level, const double (&centre)[3], double scale_mm,
                      double (&frames)[KEYPOINT_FRAMES][9], float* descriptors)
{
    const double radius = DESCRIBE_RADIUS * 0.5 * scale_mm;
    Eigen::Matrix3d axes[KEYPOINT_FRAMES];
    const int candidates = candidate_frames(level, centre, radius, axes);
    int count = 0;
    for (int f = 0; f < candidates; ++f) {
        if (histogram_descriptor(level, centre, radius, axes[f], descriptors + count * DESCRIPTOR_SIZE) != 0) continue;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) frames[count][3 * r + c] = axes[f](r, c);
        ++count;
    }
    return count;
}

DescriptorSet describe_with_pyramid(const Pyramid& pyramid, const std::vector<Keypoint>& keypoints,
                                    const DescribeOptions& options, ThreadTeam& team)
{
    const PyramidLevel& base = pyramid.levels.front();
    const double voxel = std::cbrt(std::fabs(base.affine[0][0] * (base.affine[1][1] * base.affine[2][2] -
                                                                  base.affine[1][2] * base.affine[2][1]) -
                                             base.affine[0][1] * (base.affine[1][0] * base.affine[2][2] -
                                                                  base.affine[1][2] * base.affine[2][0]) +
                                             base.affine[0][2] * (base.affine[1][0] * base.affine[2][1] -
                                                                  base.affine[1][1] * base.affine[2][0])));
    // Which keypoints: all, or the `limit` of most distinct frames.
    std::vector<int> chosen;
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        const Keypoint& k = keypoints[i];
        if (std::isfinite(k.x) && std::isfinite(k.y) && std::isfinite(k.z) && std::isfinite(k.scale) && k.scale > 0)
            chosen.push_back(static_cast<int>(i));
    }
    if (options.limit > 0 && chosen.size() > static_cast<std::size_t>(options.limit)) {
        const auto distinctness = [&](int i) {
            const Keypoint& k = keypoints[static_cast<std::size_t>(i)];
            const double top = static_cast<double>(k.eigenvalues[0]);
            return top > 0 ? static_cast<double>(k.eigenvalues[2]) / top : 0.0;
        };
        std::stable_sort(chosen.begin(), chosen.end(),
                         [&](int a, int b) { return distinctness(a) > distinctness(b); });
        chosen.resize(static_cast<std::size_t>(options.limit));
        std::sort(chosen.begin(), chosen.end());
    }

    const auto n = static_cast<std::int64_t>(chosen.size());
    constexpr std::size_t F = KEYPOINT_FRAMES;
    std::vector<WorldKeypoint> placed(chosen.size() * F);
    std::vector<float> values(chosen.size() * F * DESCRIPTOR_SIZE);
    std::vector<int> frames(chosen.size(), 0);
    // A keypoint reads about 2700 samples (the frame's grid and the
    // histograms'), more for each further frame: pieces of a few keypoints.
    constexpr std::int64_t work = FRAME_GRID * FRAME_GRID * FRAME_GRID + DESCRIPTOR_GRID * DESCRIPTOR_GRID * DESCRIPTOR_GRID;
    run_pieces(team, n, piece_count(n, work), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t t = first; t < end; ++t) {
            const auto st = static_cast<std::size_t>(t);
            const Keypoint& k = keypoints[static_cast<std::size_t>(chosen[st])];
            WorldKeypoint w{};
            const double v[3] = {k.x, k.y, k.z};
            affine_apply(base.affine, v, w.position);
            w.scale = static_cast<double>(k.scale) * voxel;
            w.maximum = k.maximum;
            w.index = chosen[st];
            // Sample spacing of the histogram grid, about the blur it needs.
            const double spacing = 2.0 * DESCRIBE_RADIUS * 0.5 * w.scale / DESCRIPTOR_GRID;
            const PyramidLevel& level = pyramid.levels[static_cast<std::size_t>(pyramid_level_for(pyramid, spacing))];
            double axes[KEYPOINT_FRAMES][9];
            const int count = describe_keypoint(level, w.position, w.scale, axes, values.data() + st * F * DESCRIPTOR_SIZE);
            for (int f = 0; f < count; ++f) {
                WorldKeypoint& out = placed[st * F + static_cast<std::size_t>(f)];
                out = w;
                std::copy(std::begin(axes[f]), std::end(axes[f]), out.frame);
            }
            frames[st] = count;
        }
    });
    DescriptorSet set;
    set.spacing = voxel;
    for (std::size_t t = 0; t < chosen.size(); ++t)
        for (std::size_t f = 0; f < static_cast<std::size_t>(frames[t]); ++f) {
            set.keypoints.push_back(placed[t * F + f]);
            const auto from = values.begin() + static_cast<std::ptrdiff_t>((t * F + f) * DESCRIPTOR_SIZE);
            set.descriptors.insert(set.descriptors.end(), from, from + DESCRIPTOR_SIZE);
        }
    return set;
}

std::size_t described_keypoints(const DescriptorSet& set)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < set.keypoints.size(); ++i)
        if (i == 0 || set.keypoints[i].index != set.keypoints[i - 1].index) ++count;
    return count;
}

DescriptorSet describe(const PlacedVolume& image, const std::vector<Keypoint>& keypoints,
                       const DescribeOptions& options)
{
    ThreadTeam team(team_size(options.threads));
    const Pyramid pyramid = pyramid_build(image, 8, team);
    return describe_with_pyramid(pyramid, keypoints, options, team);
}

}  // namespace quorvex
