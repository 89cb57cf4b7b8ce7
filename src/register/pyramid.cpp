/*
 * Builds a multi-resolution Gaussian pyramid of a volume placed in world millimetres by a 4x4
 * affine, and samples its levels. pyramid_build copies the input, zeroing non-finite samples, then
 * makes each further level by blurring axis by axis with blur_axis towards a target blur that
 * doubles per level, halving an axis whenever its spacing allows and scaling that affine column to
 * match. pyramid_add_spline turns a level's samples into cubic B-spline coefficients that
 * spline_sample reads with mirrored edges, while level_sample and padded_copy interpolate the
 * samples trilinearly. The parallel loops go through run_pieces, so each output row or line is
 * written by one piece.
 */
#include "register/pyramid.h"

#include "register/pieces.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorvex {

// The radius is ceil(3 sigma), at least 1, and the weights are normalised to sum to 1: sigma 1
// gives radius 3 and 7 weights, and sigma 0.2 gives radius 1 and 3 weights.
std::vector<double> gaussian_weights(double sigma)
{
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
    std::vector<double> w(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) {
        const double v = std::exp(-0.5 * k * k / (sigma * sigma));
        w[static_cast<std::size_t>(k + radius)] = v;
        sum += v;
    }
    for (double& v : w) v /= sum;
    return w;
}

namespace {

// gaussian_weights in float.
std::vector<float> gaussian_taps(double sigma)
{
    const std::vector<double> w = gaussian_weights(sigma);
    std::vector<float> taps(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) taps[i] = static_cast<float>(w[i]);
    return taps;
}

// Repeats the edge sample for indices outside [0, n), so n must be at least 1.
std::int64_t clamp_index(std::int64_t i, std::int64_t n) { return std::min(std::max(i, std::int64_t{0}), n - 1); }

// Four floats side by side (SSE2 on any x86-64, generic code elsewhere):
// each lane is an output of its own, multiplied and added as a float alone
// would be.
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float4Unaligned __attribute__((vector_size(16), aligned(4), may_alias));
typedef int Int4 __attribute__((vector_size(16)));

// Reads four floats from any float address through the unaligned, may_alias type.
inline Float4 load4(const float* p) { return *reinterpret_cast<const Float4Unaligned*>(p); }
inline void store4(float* p, Float4 v) { *reinterpret_cast<Float4Unaligned*>(p) = v; }
// Samples p[0], p[2], p[4], p[6], reading nothing beyond p[6].
inline Float4 load4_even(const float* p) { return __builtin_shuffle(load4(p), load4(p + 3), Int4{0, 2, 5, 7}); }

// out[b] = sum over taps k of w[k] * at(k)[b] for b = 0 .. 15, four lanes at
// a time, each sum in tap order.
template <typename Rows>
inline void sum_block16(const float* w, std::int64_t taps, const Rows& at, float* out)
{
    // Float4{} + w[k] broadcasts the weight to all lanes. Each lane then adds its products in tap
    // order from zero, just as clamped does for a single output.
    Float4 a0{}, a1{}, a2{}, a3{};
    for (std::int64_t k = 0; k < taps; ++k) {
        const Float4 t = Float4{} + w[k];
        a0 = a0 + t * at(k, 0);
        a1 = a1 + t * at(k, 4);
        a2 = a2 + t * at(k, 8);
        a3 = a3 + t * at(k, 12);
    }
    store4(out, a0);
    store4(out + 4, a1);
    store4(out + 8, a2);
    store4(out + 12, a3);
}

// Blurs `in` (n[0] * n[1] * n[2]) along `axis` with `taps` (edge values
// repeated beyond the faces) and keeps every `factor`-th sample along it.
VolumeBuffer blur_axis(const VolumeBuffer& in, const std::int64_t (&n)[3], int axis, const std::vector<float>& taps,
                       int factor, std::int64_t (&out_n)[3], ThreadTeam& team)
{
    // The output length along the axis is rounded up: 9 samples at factor 2 give 5, taken at input
    // samples 0, 2, 4, 6 and 8.
    std::int64_t m[3] = {n[0], n[1], n[2]};
    m[axis] = (n[axis] + factor - 1) / factor;
    VolumeBuffer out(m[0], m[1], m[2]);
    const float* src = in.data();
    float* dst = out.data();
    // The taps come from gaussian_weights (or a single 1), so their count is odd, 2 radius + 1,
    // and tap radius is centred on the output sample.
    const auto radius = static_cast<std::int64_t>(taps.size() / 2);
    const std::int64_t taps_n = static_cast<std::int64_t>(taps.size());
    // Pieces of whole planes; each output row is written by one piece.
    run_pieces(team, m[2], piece_count(m[2], m[0] * m[1] * taps_n), [&](std::int64_t z0, std::int64_t z1) {
        for (std::int64_t z = z0; z < z1; ++z) {
            for (std::int64_t y = 0; y < m[1]; ++y) {
                float* row = dst + (z * m[1] + y) * m[0];
                if (axis == 0) {
                    // Along x the y and z sizes are unchanged, so the input line sits at the same
                    // y and z as the output row.
                    const float* line = src + (z * n[1] + y) * n[0];
                    const float* w = taps.data();
                    // Outputs lo .. hi - 1 read no sample beyond the ends:
                    // there they are made a block at a time, tap by tap
                    // across the block (each output summing its taps in
                    // the same order as one at a time).
                    const std::int64_t lo = std::min(m[0], (radius + factor - 1) / factor);
                    // Output x keeps its last tap inside the line while x factor - radius + taps -
                    // 1 <= n[0] - 1. For n[0] = 20, 7 taps and factor 2, hi is 9, and x = 8 reads
                    // samples 13 to 19. Lines shorter than the kernel go entirely through clamped.
                    const std::int64_t hi =
                        std::max(lo, std::min(m[0], n[0] >= taps_n ? (n[0] - taps_n + radius) / factor + 1 : 0));
                    // The scalar path clamps every tap index, so it is used near the faces and for
                    // outputs the blocks leave over.
                    const auto clamped = [&](std::int64_t x) {
                        const std::int64_t first = x * factor - radius;
                        float acc = 0.0f;
                        for (std::int64_t k = 0; k < taps_n; ++k) acc += w[k] * line[clamp_index(first + k, n[0])];
                        row[x] = acc;
                    };
                    for (std::int64_t x = 0; x < lo; ++x) clamped(x);
                    std::int64_t x0 = lo;
                    // The vector path handles only factors 1 and 2. Output x0 + b + i, tap k,
                    // reads at[k + factor (b + i)], which is four consecutive samples for factor 1
                    // and every second sample (load4_even) for factor 2.
                    if (factor <= 2) {
                        for (; x0 + 16 <= hi; x0 += 16) {
                            const float* at = line + x0 * factor - radius;
                            if (factor == 1)
                                sum_block16(w, taps_n, [at](std::int64_t k, int b) { return load4(at + k + b); },
                                            row + x0);
                            else
                                sum_block16(w, taps_n,
                                            [at](std::int64_t k, int b) { return load4_even(at + k + 2 * b); },
                                            row + x0);
                        }
                    }
                    // The outputs from x0 on, past the last whole block of 16, and those beyond hi
                    // are done one at a time with clamping.
                    for (std::int64_t x = x0; x < m[0]; ++x) clamped(x);
                } else {
                    // The rows the taps read, then a block of outputs at a
                    // time summed over them in tap order (as one output at
                    // a time would), the block's sums kept in registers.
                    const float* lines[64];
                    // Kernels longer than the 64 row pointers add tap by tap straight into the
                    // zeroed row, keeping the same tap order for each output. The continue moves
                    // on to the next y.
                    if (taps_n > 64) {
                        std::fill(row, row + m[0], 0.0f);
                        for (std::int64_t k = 0; k < taps_n; ++k) {
                            const float w = taps[static_cast<std::size_t>(k)];
                            const float* line =
                                axis == 1 ? src + (z * n[1] + clamp_index(y * factor + k - radius, n[1])) * n[0]
                                          : src + (clamp_index(z * factor + k - radius, n[2]) * n[1] + y) * n[0];
                            for (std::int64_t x = 0; x < m[0]; ++x) row[x] += w * line[x];
                        }
                        continue;
                    }
                    // For y the source row is the clamped row y factor + k - radius of the same
                    // plane. For z it is row y of the clamped plane. x is unchanged in both cases,
                    // so the rows can be read contiguously.
                    for (std::int64_t k = 0; k < taps_n; ++k)
                        lines[k] = axis == 1 ? src + (z * n[1] + clamp_index(y * factor + k - radius, n[1])) * n[0]
                                             : src + (clamp_index(z * factor + k - radius, n[2]) * n[1] + y) * n[0];
                    std::int64_t x0 = 0;
                    // Each block of 16 outputs is four contiguous loads per source row. Only the
                    // leftover columns below go through the scalar loop.
                    for (; x0 + 16 <= m[0]; x0 += 16)
                        sum_block16(taps.data(), taps_n,
                                    [&lines, x0](std::int64_t k, int b) { return load4(lines[k] + x0 + b); }, row + x0);
                    for (; x0 < m[0]; ++x0) {
                        float acc = 0.0f;
                        for (std::int64_t k = 0; k < taps_n; ++k) acc += taps[static_cast<std::size_t>(k)] * lines[k][x0];
                        row[x0] = acc;
                    }
                }
            }
        }
    });
    // The caller takes the new sizes from out_n and passes them back as n for the next axis.
    out_n[0] = m[0];
    out_n[1] = m[1];
    out_n[2] = m[2];
    return out;
}

}  // namespace

// Inverts the upper 3x4 part by the adjugate over the determinant, with translation -R^-1 t, and
// always sets the bottom row to 0 0 0 1. It returns 0, leaving inverse untouched, when the
// determinant is not finite or below 1e-12 in size, or when any result is not finite. For example,
// diag(2, 2, 2) with translation (4, 0, 0) inverts to diag(0.5) with translation (-2, 0, 0).
int affine_invert(const Affine& a, Affine& inverse)
{
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return 0;
    Affine r = {};
    r[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
    r[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    r[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    r[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
    r[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    r[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    r[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
    r[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    r[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    for (int i = 0; i < 3; ++i) {
        r[i][3] = -(r[i][0] * a[0][3] + r[i][1] * a[1][3] + r[i][2] * a[2][3]);
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(r[i][j])) return 0;
    }
    r[3][3] = 1;
    // The result is built in r and copied last, so inverse may be the same array as a.
    std::memcpy(inverse, r, sizeof r);
    return 1;
}

void affine_multiply(const Affine& a, const Affine& b, Affine& out)
{
    // The result goes through r, so out may alias a or b.
    Affine r = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * b[k][j];
    std::memcpy(out, r, sizeof r);
}

void affine_apply(const Affine& a, const double (&p)[3], double (&out)[3])
{
    // The result goes through r, so out may alias p.
    double r[3];
    for (int i = 0; i < 3; ++i) r[i] = a[i][0] * p[0] + a[i][1] * p[1] + a[i][2] * p[2] + a[i][3];
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

// The length of column c is the distance in mm of one voxel step along axis c: a column (0, 0.5,
// 0) gives 0.5.
double affine_spacing(const Affine& a, int c)
{
    return std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]);
}

double largest_spacing(const Affine& affine)
{
    return std::max({affine_spacing(affine, 0), affine_spacing(affine, 1), affine_spacing(affine, 2)});
}

// Throws for an empty volume or for an affine that cannot be inverted. max_levels below 2 leaves
// only the copied base level.
Pyramid pyramid_build(const PlacedVolume& image, int max_levels, ThreadTeam& team, double base_blur)
{
    const VolumeView& v = image.volume;
    if (v.data == nullptr || v.x < 1 || v.y < 1 || v.z < 1)
        throw std::invalid_argument("a volume without samples cannot be registered");
    Pyramid pyramid;
    PyramidLevel base;
    base.samples = VolumeBuffer(v.x, v.y, v.z);
    base.x = v.x;
    base.y = v.y;
    base.z = v.z;
    std::memcpy(base.affine, image.affine, sizeof base.affine);
    // The bottom row is forced to 0 0 0 1 so the matrix is affine whatever the input holds there.
    base.affine[3][0] = base.affine[3][1] = base.affine[3][2] = 0;
    base.affine[3][3] = 1;
    if (!affine_invert(base.affine, base.inverse))
        throw std::invalid_argument("the volume's affine is singular or not finite");
    const std::int64_t count = v.x * v.y * v.z;
    float* dst = base.samples.data();
    // piece_count with one unit per sample gives pieces of about PIECE_WORK samples each.
    run_pieces(team, count, piece_count(count, 1), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t i = first; i < end; ++i) dst[i] = std::isfinite(v.data[i]) ? v.data[i] : 0.0f;
    });
    double spacing[3];
    double largest = 0;
    for (int c = 0; c < 3; ++c) {
        spacing[c] = affine_spacing(base.affine, c);
        largest = std::max(largest, spacing[c]);
    }
    // The base is taken to hold half a voxel of blur along its coarsest axis.
    base.blur = 0.5 * largest;
    pyramid.levels.push_back(std::move(base));

    // Blur carried along each axis, mm: half a voxel for the input.
    double carried[3] = {0.5 * spacing[0], 0.5 * spacing[1], 0.5 * spacing[2]};
    for (int l = 1; l < max_levels; ++l) {
        const PyramidLevel& prev = pyramid.levels.back();
        // Level 1 aims at max(largest spacing, base_blur), and each later level doubles it: 1 mm
        // spacing with base_blur 0 gives 1, 2, 4, 8 mm.
        const double target = std::max(largest, base_blur) * std::ldexp(1.0, l - 1);
        std::int64_t n[3] = {prev.x, prev.y, prev.z};
        int factor[3];
        bool too_small = false;
        for (int c = 0; c < 3; ++c) {
            const double sp = affine_spacing(prev.affine, c);
            // An axis is halved when two of its voxels fit within the target (with 1e-4 relative
            // slack) and it has at least 8 samples. With isotropic 1 mm voxels, level 1 (target 1)
            // only blurs and level 2 (target 2) halves every axis.
            factor[c] = (2.0 * sp <= target * 1.0001 && n[c] >= 8) ? 2 : 1;
            if ((n[c] + factor[c] - 1) / factor[c] < 4) too_small = true;
        }
        // Stops once any axis would drop below 4 samples, but level 1 is always built.
        if (too_small && l > 1) break;
        PyramidLevel level;
        std::memcpy(level.affine, prev.affine, sizeof level.affine);
        VolumeBuffer current;
        const VolumeBuffer* source = &prev.samples;
        for (int c = 0; c < 3; ++c) {
            const double sp = affine_spacing(prev.affine, c);
            // Blurs add in quadrature, so only the missing part is applied: carried 0.5 mm and
            // target 1 mm need sqrt(0.75), about 0.87 mm.
            const double extra = target > carried[c] ? std::sqrt(target * target - carried[c] * carried[c]) : 0.0;
            // An axis is skipped when the missing blur is at most 5% of a voxel and it is not
            // decimated.
            if (extra <= 0.05 * sp && factor[c] == 1) continue;
            // The sigma is converted from mm to voxels of the previous level. An axis that is only
            // decimated uses the single tap 1.
            const std::vector<float> taps = extra > 0.05 * sp ? gaussian_taps(extra / sp) : std::vector<float>{1.0f};
            std::int64_t m[3];
            VolumeBuffer next = blur_axis(*source, n, c, taps, factor[c], m, team);
            n[0] = m[0];
            n[1] = m[1];
            n[2] = m[2];
            current = std::move(next);
            source = &current;
            // The max keeps the carried blur from decreasing when the target was already exceeded.
            carried[c] = std::max(carried[c], target);
            // One new voxel spans factor old ones, so column c is scaled. The origin stays put
            // because output sample 0 sits on input sample 0.
            for (int r = 0; r < 3; ++r) level.affine[r][c] *= factor[c];
        }
        if (source == &prev.samples) {  // nothing to blur or decimate: a copy
            current = VolumeBuffer(n[0], n[1], n[2]);
            std::memcpy(current.data(), prev.samples.data(), prev.samples.volume_size() * sizeof(float));
        }
        level.samples = std::move(current);
        level.x = n[0];
        level.y = n[1];
        level.z = n[2];
        // The level records the target as its blur, even along axes whose carried blur was already
        // larger.
        level.blur = target;
        if (!affine_invert(level.affine, level.inverse))
            throw std::invalid_argument("the volume's affine is singular or not finite");
        pyramid.levels.push_back(std::move(level));
    }
    return pyramid;
}

// Adds extra mm of blur on the same grid, combined in quadrature: blur 1 with extra 1 gives about
// 1.41. Axes with fewer than 2 samples, or a sigma that is not positive (NaN included), are
// skipped.
PyramidLevel pyramid_blurred(const PyramidLevel& level, double extra, ThreadTeam& team)
{
    PyramidLevel out;
    std::memcpy(out.affine, level.affine, sizeof out.affine);
    std::memcpy(out.inverse, level.inverse, sizeof out.inverse);
    out.x = level.x;
    out.y = level.y;
    out.z = level.z;
    out.blur = std::sqrt(level.blur * level.blur + extra * extra);
    std::int64_t n[3] = {level.x, level.y, level.z};
    VolumeBuffer current;
    const VolumeBuffer* source = &level.samples;
    for (int c = 0; c < 3; ++c) {
        const double sigma = extra / affine_spacing(level.affine, c);
        if (!(sigma > 0) || n[c] < 2) continue;
        std::int64_t m[3];
        current = blur_axis(*source, n, c, gaussian_taps(sigma), 1, m, team);
        source = &current;
    }
    // When no axis was blurred, the samples are copied so that out owns a buffer of its own.
    if (source == &level.samples) {
        current = VolumeBuffer(n[0], n[1], n[2]);
        std::memcpy(current.data(), level.samples.data(), level.samples.volume_size() * sizeof(float));
    }
    out.samples = std::move(current);
    return out;
}

namespace {

// The pole of the cubic B-spline's inverse filter.
const double SPLINE_POLE = std::sqrt(3.0) - 2.0;
// Samples the causal filter's first value sums at most: the pole's power
// beyond it is below 1e-17.
constexpr std::int64_t SPLINE_HORIZON = 30;

// Turns `width` interleaved lines of n samples (sample k of line w at
// c[k * stride + w]) into cubic B-spline coefficients in place, mirrored at
// both ends: a causal and an anticausal first-order filter along each line.
void spline_lines(double* c, std::int64_t n, std::int64_t stride, std::int64_t width)
{
    // Lines of one sample are left as they are.
    if (n < 2) return;
    const double z = SPLINE_POLE;
    const auto at = [&](std::int64_t k) { return c + k * stride; };
    // The gain is 6, since with z = sqrt 3 - 2 we get 1 - z = 3 - sqrt 3 and 1 - 1/z = 3 + sqrt 3,
    // whose product is 9 - 3.
    for (std::int64_t k = 0; k < n; ++k)
        for (std::int64_t w = 0; w < width; ++w) at(k)[w] *= 6.0;  // (1 - z) (1 - 1 / z)
    for (std::int64_t w = 0; w < width; ++w) {
        double first = 0;
        // For long lines, the causal start is the sum of z^k c[k] truncated after SPLINE_HORIZON
        // terms.
        if (n > SPLINE_HORIZON) {
            double zk = 1;
            for (std::int64_t k = 0; k < SPLINE_HORIZON; ++k) {
                first += zk * at(k)[w];
                zk *= z;
            }
        } else {
            // The mirrored line summed exactly.
            const double zn = std::pow(z, static_cast<double>(n - 1));
            const double z2n = zn * zn;
            first = at(0)[w] + zn * at(n - 1)[w];
            double zk = z;
            for (std::int64_t k = 1; k < n - 1; ++k) {
                first += (zk + z2n / zk) * at(k)[w];
                zk *= z;
            }
            first /= 1.0 - z2n;
        }
        at(0)[w] = first;
    }
    // Causal pass: c[k] += z c[k - 1], from the start value onward.
    for (std::int64_t k = 1; k < n; ++k) {
        double* row = at(k);
        const double* previous = at(k - 1);
        for (std::int64_t w = 0; w < width; ++w) row[w] += z * previous[w];
    }
    // The anticausal pass starts from its mirror-boundary value at the last sample, built from the
    // last two causal values.
    for (std::int64_t w = 0; w < width; ++w) at(n - 1)[w] = z / (z * z - 1.0) * (at(n - 1)[w] + z * at(n - 2)[w]);
    // Anticausal pass: c[k] = z (c[k + 1] - c[k]), running backwards to index 0.
    for (std::int64_t k = n - 2; k >= 0; --k) {
        double* row = at(k);
        const double* next = at(k + 1);
        for (std::int64_t w = 0; w < width; ++w) row[w] = z * (next[w] - row[w]);
    }
}

// Index i of an axis of n samples mirrored into it (the mirrored axis
// repeats every 2n - 2 samples: the four of a position reach one or two
// periods past the end when n is 2).
std::int64_t mirrored(std::int64_t i, std::int64_t n)
{
    // A single sample maps every index to 0. For n = 4 the period is 6, so -1 maps to 1, 4 to 2
    // and 5 to 1. For n = 2 both -1 and 3 map to 1.
    if (n == 1) return 0;
    const std::int64_t period = 2 * n - 2;
    i = (i < 0 ? -i : i) % period;
    return i < n ? i : period - i;
}

// The four B-spline weights (and their derivatives) of the samples
// i - 1 .. i + 2 at i + t.
void spline_weights(double t, double (&w)[4], double (&d)[4])
{
    // The four weights sum to 1 and the four derivatives sum to 0. At t = 0 the weights are 1/6,
    // 4/6, 1/6 and 0.
    const double u = 1.0 - t;
    w[0] = u * u * u / 6.0;
    w[1] = (4.0 - 6.0 * t * t + 3.0 * t * t * t) / 6.0;
    w[2] = (1.0 + 3.0 * t + 3.0 * t * t - 3.0 * t * t * t) / 6.0;
    w[3] = t * t * t / 6.0;
    d[0] = -0.5 * u * u;
    d[1] = 0.5 * t * (3.0 * t - 4.0);
    d[2] = 0.5 * (1.0 + 2.0 * t - 3.0 * t * t);
    d[3] = 0.5 * t * t;
}

}  // namespace

// Does nothing if coefficients already exist. Otherwise it copies the samples and filters them
// along x, then y, then z. Each run_pieces call returns before the next begins, so each pass sees
// the previous one complete.
void pyramid_add_spline(PyramidLevel& level, ThreadTeam& team)
{
    if (!level.spline.empty()) return;
    const std::int64_t n[3] = {level.x, level.y, level.z};
    level.spline = VolumeBuffer(n[0], n[1], n[2]);
    float* d = level.spline.data();
    std::memcpy(d, level.samples.data(), level.samples.volume_size() * sizeof(float));
    // Each group of lines (count samples `stride` apart, `width` lines side
    // by side) is filtered in double and stored back; a group belongs to
    // one piece.
    const auto filter = [](float* base, std::int64_t count, std::int64_t stride, std::int64_t width,
                           std::vector<double>& scratch) {
        // Gathers count samples, stride apart, for width adjacent lines into double scratch laid
        // out k * width + w. spline_lines then sees the lines interleaved with stride width.
        scratch.resize(static_cast<std::size_t>(count * width));
        for (std::int64_t k = 0; k < count; ++k)
            for (std::int64_t w = 0; w < width; ++w)
                scratch[static_cast<std::size_t>(k * width + w)] = static_cast<double>(base[k * stride + w]);
        spline_lines(scratch.data(), count, width, width);
        for (std::int64_t k = 0; k < count; ++k)
            for (std::int64_t w = 0; w < width; ++w)
                base[k * stride + w] = static_cast<float>(scratch[static_cast<std::size_t>(k * width + w)]);
    };
    const std::int64_t plane = n[0] * n[1];
    // Rows go through the filter eight at a time, interleaved, so that the
    // filter's recursion runs on eight independent lines at once.
    constexpr std::int64_t ROWS = 8;
    // There are n[1] n[2] lines along x. They are grouped eight at a time, and the last group may
    // hold fewer.
    const std::int64_t rows = n[1] * n[2], groups = (rows + ROWS - 1) / ROWS;
    run_pieces(team, groups, piece_count(groups, n[0] * 8 * ROWS), [&](std::int64_t first, std::int64_t end) {
        std::vector<double> scratch;
        for (std::int64_t g = first; g < end; ++g) {
            const std::int64_t r0 = g * ROWS, width = std::min(ROWS, rows - r0);
            float* base = d + r0 * n[0];
            scratch.resize(static_cast<std::size_t>(n[0] * width));
            for (std::int64_t w = 0; w < width; ++w)
                for (std::int64_t k = 0; k < n[0]; ++k)
                    scratch[static_cast<std::size_t>(k * width + w)] = static_cast<double>(base[w * n[0] + k]);
            spline_lines(scratch.data(), n[0], width, width);
            for (std::int64_t w = 0; w < width; ++w)
                for (std::int64_t k = 0; k < n[0]; ++k)
                    base[w * n[0] + k] = static_cast<float>(scratch[static_cast<std::size_t>(k * width + w)]);
        }
    });
    run_pieces(team, n[2], piece_count(n[2], plane * 8), [&](std::int64_t first, std::int64_t end) {
        std::vector<double> scratch;
        // y pass: within each plane, n[1] samples n[0] apart, for all n[0] columns side by side.
        for (std::int64_t k = first; k < end; ++k) filter(d + k * plane, n[1], n[0], n[0], scratch);
    });
    run_pieces(team, n[1], piece_count(n[1], n[0] * n[2] * 8), [&](std::int64_t first, std::int64_t end) {
        std::vector<double> scratch;
        // z pass: for each y, n[2] samples a plane apart, again n[0] columns wide.
        for (std::int64_t j = first; j < end; ++j) filter(d + j * n[0], n[2], plane, n[0], scratch);
    });
}

namespace {

// spline_sample with the derivatives (G) or without. Each axis's four
// samples are found first, as offsets into the coefficients.
template <bool G>
double spline_at(const PyramidLevel& level, const double (&v)[3], double* gradient, bool* inside)
{
    const std::int64_t n[3] = {level.x, level.y, level.z};
    const std::int64_t stride[3] = {1, n[0], n[0] * n[1]};
    double w[3][4], d[3][4];
    std::int64_t at[3][4];
    bool in = true;
    for (int a = 0; a < 3; ++a) {
        double p = v[a];
        // A point counts as inside within half a voxel beyond the first and last samples.
        if (!(p >= -0.5 && p <= static_cast<double>(n[a]) - 0.5)) in = false;
        // Positions are clamped to [0, n - 1] (NaN becomes 0), so points outside take the edge's
        // value.
        if (!(p > 0)) p = 0;
        const double top = static_cast<double>(n[a] - 1);
        if (p > top) p = top;
        const double fl = std::floor(p);
        const auto i = static_cast<std::int64_t>(fl);
        spline_weights(p - fl, w[a], d[a]);
        // At p = n - 1 the four samples reach n + 1, which mirrored folds back into the axis.
        for (int k = 0; k < 4; ++k) at[a][k] = mirrored(i - 1 + k, n[a]) * stride[a];
    }
    if (inside != nullptr) *inside = in;
    const float* c = level.spline.data();
    double value = 0, gx = 0, gy = 0, gz = 0;
    for (int kz = 0; kz < 4; ++kz) {
        double pv = 0, px = 0, py = 0;  // the plane's value and derivatives
        for (int ky = 0; ky < 4; ++ky) {
            const float* row = c + at[2][kz] + at[1][ky];
            const double s0 = static_cast<double>(row[at[0][0]]), s1 = static_cast<double>(row[at[0][1]]),
                         s2 = static_cast<double>(row[at[0][2]]), s3 = static_cast<double>(row[at[0][3]]);
            // The x sum of the row is then weighted along y and along z. The derivative sums use d
            // in place of w on one axis each, giving a gradient per voxel step.
            const double rv = w[0][0] * s0 + w[0][1] * s1 + w[0][2] * s2 + w[0][3] * s3;
            pv += w[1][ky] * rv;
            if (G) {
                const double rx = d[0][0] * s0 + d[0][1] * s1 + d[0][2] * s2 + d[0][3] * s3;
                px += w[1][ky] * rx;
                py += d[1][ky] * rv;
            }
        }
        value += w[2][kz] * pv;
        if (G) {
            gx += w[2][kz] * px;
            gy += w[2][kz] * py;
            gz += d[2][kz] * pv;
        }
    }
    if (G) {
        gradient[0] = gx;
        gradient[1] = gy;
        gradient[2] = gz;
    }
    return value;
}

}  // namespace

double spline_sample(const PyramidLevel& level, const double (&v)[3], double* gradient, bool* inside)
{
    // With no gradient requested, the derivative sums are left out at compile time.
    return gradient != nullptr ? spline_at<true>(level, v, gradient, inside)
                               : spline_at<false>(level, v, nullptr, inside);
}

// Picks the level whose blur is closest in ratio, that is, in log distance. For blurs 0.5, 1, 2
// and 4 and a request of 1.5, level 2 (ratio 1.33) beats level 1 (ratio 1.5). Ties keep the
// earlier level, and an empty pyramid returns 0.
int pyramid_level_for(const Pyramid& pyramid, double blur)
{
    int best = 0;
    double best_distance = 1e300;
    for (std::size_t l = 0; l < pyramid.levels.size(); ++l) {
        const double d = std::fabs(std::log(pyramid.levels[l].blur / blur));
        if (d < best_distance) {
            best_distance = d;
            best = static_cast<int>(l);
        }
    }
    return best;
}

// Works in voxel coordinates, delegating both the inside test and the interpolation to corners_of
// and trilinear_interpolate.
float trilinear(const float* data, std::int64_t nx, std::int64_t ny, std::int64_t nz, const double (&v)[3],
                bool* inside)
{
    const Corners c = corners_of(nx, ny, nz, v);
    if (inside != nullptr) *inside = c.inside;
    return static_cast<float>(trilinear_interpolate(data, nx, ny, c));
}

// Sets only the end of each axis to the volume's size, leaving first as VoxelBox sets it.
VoxelBox whole_box(const VolumeView& v)
{
    VoxelBox b;
    b.end[0] = v.x;
    b.end[1] = v.y;
    b.end[2] = v.z;
    return b;
}

// Resamples the box at factor samples per voxel with padding extra samples on each side. Positions
// outside the volume, and non-finite values, become low. The corners along each axis are found
// once per axis, not per sample.
VolumeBuffer padded_copy(const VolumeView& v, double factor, std::int64_t padding, float low, ThreadTeam& team,
                         const VoxelBox* box)
{
    const std::int64_t size[3] = {v.x, v.y, v.z};
    const VoxelBox b = box != nullptr ? *box : whole_box(v);
    std::int64_t grown[3];
    // Per axis and sample of the copy: whether it lies within the volume,
    // and the corners and weight corners_of finds there.
    struct Axis {
        std::vector<char> inside;
        std::vector<std::int64_t> i0, i1;
        std::vector<double> f;
    };
    Axis axes[3];
    for (int c = 0; c < 3; ++c) {
        const double upsampled = std::floor(static_cast<double>(b.end[c] - b.first[c] - 1) * factor);
        // The copy spans floor((length - 1) factor) + 1 + 2 padding samples: a 10-sample box at
        // factor 2 with padding 3 gives 25. An axis of one sample stays at one sample, without
        // padding.
        grown[c] = size[c] == 1 ? 1 : static_cast<std::int64_t>(upsampled) + 1 + 2 * padding;
        Axis& a = axes[c];
        const auto g = static_cast<std::size_t>(grown[c]);
        a.inside.resize(g);
        a.i0.resize(g);
        a.i1.resize(g);
        a.f.resize(g);
        const double top = static_cast<double>(size[c] - 1);
        for (std::int64_t at = 0; at < grown[c]; ++at) {
            const auto s = static_cast<std::size_t>(at);
            // The position is in input voxels: at = 0 in the example above lies at first - 1.5,
            // which is outside and so takes low.
            const double p = size[c] == 1 ? 0.0
                                           : static_cast<double>(b.first[c]) +
                                                 static_cast<double>(at - padding) / factor;
            // Inside here means within the first and last samples, with none of the half voxel
            // spline_at allows.
            a.inside[s] = !(p < 0 || p > top);
            double q = p > 0 ? p : 0.0;
            if (q > top) q = top;
            const double fl = std::floor(q);
            a.i0[s] = static_cast<std::int64_t>(fl);
            // i1 is clamped so that the last sample never reads one past the edge.
            a.i1[s] = std::min(a.i0[s] + 1, size[c] - 1);
            a.f[s] = q - fl;
        }
    }
    VolumeBuffer copy(grown[0], grown[1], grown[2]);
    float* dst = copy.data();
    run_pieces(team, grown[2], piece_count(grown[2], grown[0] * grown[1] * 8), [&](std::int64_t first, std::int64_t end) {
        Corners c{};
        for (std::int64_t k = first; k < end; ++k) {
            const auto sk = static_cast<std::size_t>(k);
            for (std::int64_t j = 0; j < grown[1]; ++j) {
                const auto sj = static_cast<std::size_t>(j);
                float* row = dst + (k * grown[1] + j) * grown[0];
                // When y or z lies outside, the whole row is low, so the x loop is skipped.
                if (!axes[2].inside[sk] || !axes[1].inside[sj]) {
                    std::fill(row, row + grown[0], low);
                    continue;
                }
                c.i0[1] = axes[1].i0[sj];
                c.i1[1] = axes[1].i1[sj];
                c.f[1] = axes[1].f[sj];
                c.i0[2] = axes[2].i0[sk];
                c.i1[2] = axes[2].i1[sk];
                c.f[2] = axes[2].f[sk];
                for (std::int64_t i = 0; i < grown[0]; ++i) {
                    const auto si = static_cast<std::size_t>(i);
                    float value = low;
                    if (axes[0].inside[si]) {
                        c.i0[0] = axes[0].i0[si];
                        c.i1[0] = axes[0].i1[si];
                        c.f[0] = axes[0].f[si];
                        // At factor 1 every position is a whole voxel, so f is 0 and the sample is
                        // read directly.
                        value = factor == 1.0 ? v.data[(c.i0[2] * v.y + c.i0[1]) * v.x + c.i0[0]]
                                            : static_cast<float>(trilinear_interpolate(v.data, v.x, v.y, c));
                        if (!std::isfinite(value)) value = low;
                    }
                    row[i] = value;
                }
            }
        }
    });
    return copy;
}

// Maps a world point in mm to voxels through the level's inverse, then interpolates its samples
// trilinearly.
float level_sample(const PyramidLevel& level, const double (&p)[3], bool* inside)
{
    double v[3];
    affine_apply(level.inverse, p, v);
    return trilinear(level.samples.data(), level.x, level.y, level.z, v, inside);
}

}  // namespace quorvex
