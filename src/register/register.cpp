// The registration's driver: the only place that knows the order of the
// steps (detect, describe, match, estimate, refine) and moves data between
// them.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "quorvex/detect.h"
#include "quorvex/errors.h"
#include "quorvex/register.h"
#include "register/describe.h"
#include "register/estimate.h"
#include "register/pieces.h"
#include "register/pyramid.h"
#include "register/refine.h"

namespace quorvex {

namespace {

// Fewest described keypoints a volume must have to be registered.
constexpr std::size_t MIN_KEYPOINTS = 8;
// Pyramid levels at most.
constexpr int LEVELS = 8;
// A refined map is kept only when its linear part stays within these
// singular values (a refinement gone astray is no better than none).
constexpr double STRETCH_LIMIT = 4.0;
// Voxels of padding around the copy the detector runs on.
constexpr std::int64_t DETECT_PADDING = 12;
// Samples the upsampled copy of the smaller foreground box holds at least
// (unless upsampling it twice gives fewer): keypoints enough to match on
// (about 130 in the benchmark's EPI head; upsampled twice its 2 mm voxels
// gave 200 in 1.6 times the detection time, 1.5 times gave 80).
constexpr std::int64_t DETECT_SAMPLES = std::int64_t{1} << 20;
// Samples the copy of the smaller foreground box holds at most when the
// volumes are not upsampled, thinned (trilinear) to no less than half their
// voxels along each axis: keypoints enough to match on and few enough to
// describe and match quickly (about 600 a volume in MRIcron's 1 mm head,
// at 1.5 mm, whose 250 to 290 inliers gave the same refined result as its
// 2100 keypoints at 1 mm in 60% of the time; 1 Mi samples gave 100).
constexpr std::int64_t DETECT_SAMPLES_LARGE = std::int64_t{2} << 20;

// Where each step's share of the whole run begins, and where the next one
// begins.
struct Step {
    const char* name;
    double start;
    double end;
};
constexpr Step DETECT_FIXED = {"detect fixed", 0.0, 0.3};
constexpr Step DETECT_MOVING = {"detect moving", 0.3, 0.6};
constexpr Step DESCRIBE = {"describe", 0.6, 0.7};
constexpr Step MATCH = {"match", 0.7, 0.75};
constexpr Step ESTIMATE = {"estimate", 0.75, 0.8};
constexpr Step REFINE = {"refine", 0.8, 1.0};

void report(const RegisterOptions& options, const Step& step)
{
    if (options.progress && !options.progress(RegisterProgress{step.name, step.start})) throw Cancelled();
}

// "N fixed and M moving keypoints described", counting each keypoint once
// however many frames it was described in.
std::string described(const DescriptorSet& fixed, const DescriptorSet& moving)
{
    return std::to_string(described_keypoints(fixed)) + " fixed and " + std::to_string(described_keypoints(moving)) +
           " moving keypoints described";
}

bool within_limits(const double (&a)[4][4])
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = a[r][c];
    if (!m.allFinite()) return false;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m);
    const Eigen::Vector3d s = svd.singularValues();
    return m.determinant() > 0 && s[0] <= STRETCH_LIMIT && s[2] >= 1.0 / STRETCH_LIMIT;
}

// Samples of a view, or -1 when they overflow or exceed 2^40.
std::int64_t samples_of(const VolumeView& v)
{
    std::int64_t n = 0;
    if (v.x < 1 || v.y < 1 || v.z < 1 || v.x > INT32_MAX || v.y > INT32_MAX || v.z > INT32_MAX ||
        __builtin_mul_overflow(v.x, v.y, &n) || __builtin_mul_overflow(n, v.z, &n) || n > (std::int64_t{1} << 40))
        return -1;
    return n;
}

}  // namespace

// The detector keeps only keypoints whose patch fits inside the volume, and
// finds few in small volumes; so it runs on a copy padded with the volume's
// lowest value and, for a small volume, upsampled twice (trilinear), and
// the keypoints are mapped back to the input's voxels.
bool upsampled_by_default(const VolumeView& volume)
{
    const std::int64_t n = samples_of(volume);
    return n > 0 && n <= UPSAMPLE_LIMIT / 8;
}

namespace {

// Voxels per side of the blocks whose means locate the foreground.
constexpr std::int64_t FOREGROUND_BLOCK = 4;
// A block is foreground when its mean rises above this share of the way
// from the lowest block mean to the 99th percentile of them.
constexpr double FOREGROUND_SHARE = 0.1;
// Voxels kept around the foreground blocks.
constexpr std::int64_t FOREGROUND_MARGIN = 4;

// What one pass over a volume finds: the box of its foreground, and its
// lowest finite value (0 when it has none), which pads the copy the
// detector runs on.
struct Foreground {
    VoxelBox box;
    float low = 0.0f;
};

// The foreground of `v`: the box of the blocks that hold it, grown by
// FOREGROUND_MARGIN voxels (within the volume); the whole volume when no
// block stands out. Background around an object (the air about a head in a
// field of view that was made larger than the head to hold it in any
// turn) yields no keypoint worth matching, and detection costs by the
// sample.
Foreground foreground_of(const VolumeView& v, ThreadTeam& team)
{
    const std::int64_t size[3] = {v.x, v.y, v.z};
    std::int64_t blocks[3];
    for (int c = 0; c < 3; ++c) blocks[c] = (size[c] + FOREGROUND_BLOCK - 1) / FOREGROUND_BLOCK;
    const auto count = static_cast<std::size_t>(blocks[0] * blocks[1] * blocks[2]);
    std::vector<double> sum(count, 0.0), finite(count, 0.0);
    // The lowest value of each plane of blocks, then of them in order: the
    // first of equal lowest values (0 and -0) wins, as in one pass.
    std::vector<float> plane_low(static_cast<std::size_t>(blocks[2]), std::numeric_limits<float>::infinity());
    // A piece owns whole planes of blocks: every block is summed by one
    // thread in one order.
    run_pieces(team, blocks[2], piece_count(blocks[2], v.x * v.y * FOREGROUND_BLOCK),
               [&](std::int64_t first, std::int64_t end) {
                   for (std::int64_t k = first * FOREGROUND_BLOCK; k < std::min(end * FOREGROUND_BLOCK, v.z); ++k)
                       for (std::int64_t j = 0; j < v.y; ++j) {
                           float& low = plane_low[static_cast<std::size_t>(k / FOREGROUND_BLOCK)];
                           const float* row = v.data + (k * v.y + j) * v.x;
                           const std::int64_t b0 =
                               ((k / FOREGROUND_BLOCK) * blocks[1] + j / FOREGROUND_BLOCK) * blocks[0];
                           for (std::int64_t bi = 0; bi < blocks[0]; ++bi) {
                               const auto b = static_cast<std::size_t>(b0 + bi);
                               const std::int64_t i1 = std::min((bi + 1) * FOREGROUND_BLOCK, v.x);
                               for (std::int64_t i = bi * FOREGROUND_BLOCK; i < i1; ++i)
                                   if (std::isfinite(row[i])) {
                                       sum[b] += static_cast<double>(row[i]);
                                       finite[b] += 1.0;
                                       low = std::min(low, row[i]);
                                   }
                           }
                       }
               });
    float lowest = std::numeric_limits<float>::infinity();
    for (const float low : plane_low) lowest = std::min(lowest, low);
    Foreground found;
    found.low = std::isfinite(lowest) ? lowest : 0.0f;
    found.box = whole_box(v);
    std::vector<double> mean;
    mean.reserve(count);
    for (std::size_t b = 0; b < count; ++b)
        if (finite[b] > 0) mean.push_back(sum[b] / finite[b]);
    if (mean.size() < 2) return found;
    const double low = *std::min_element(mean.begin(), mean.end());
    const auto rank = static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(mean.size() - 1));
    std::nth_element(mean.begin(), mean.begin() + rank, mean.end());
    const double high = mean[static_cast<std::size_t>(rank)];
    if (!(high > low)) return found;
    const double threshold = low + FOREGROUND_SHARE * (high - low);
    std::int64_t lo[3] = {blocks[0], blocks[1], blocks[2]}, hi[3] = {-1, -1, -1};
    for (std::int64_t bk = 0; bk < blocks[2]; ++bk)
        for (std::int64_t bj = 0; bj < blocks[1]; ++bj)
            for (std::int64_t bi = 0; bi < blocks[0]; ++bi) {
                const auto b = static_cast<std::size_t>((bk * blocks[1] + bj) * blocks[0] + bi);
                if (!(finite[b] > 0 && sum[b] / finite[b] > threshold)) continue;
                const std::int64_t at[3] = {bi, bj, bk};
                for (int c = 0; c < 3; ++c) {
                    lo[c] = std::min(lo[c], at[c]);
                    hi[c] = std::max(hi[c], at[c]);
                }
            }
    if (hi[0] < 0) return found;
    for (int c = 0; c < 3; ++c) {
        found.box.first[c] = std::max<std::int64_t>(lo[c] * FOREGROUND_BLOCK - FOREGROUND_MARGIN, 0);
        found.box.end[c] = std::min((hi[c] + 1) * FOREGROUND_BLOCK + FOREGROUND_MARGIN, size[c]);
    }
    return found;
}

// The foreground of a volume the detector can take; throws
// std::invalid_argument for one it cannot.
Foreground checked_foreground(const VolumeView& v, ThreadTeam& team)
{
    if (v.data == nullptr || v.x < 1 || v.y < 1 || v.z < 1)
        throw std::invalid_argument("a volume without samples cannot be registered");
    if (samples_of(v) < 0) throw std::invalid_argument("a volume too large to register");
    return foreground_of(v, team);
}

std::int64_t box_voxels(const VoxelBox& b)
{
    return (b.end[0] - b.first[0]) * (b.end[1] - b.first[1]) * (b.end[2] - b.first[2]);
}

// detect_for_registration on the foreground box of v (checked_foreground's)
// resampled by `factor` (0.5 to 2), padded with its lowest value, the copy
// made on `team`; detect itself runs on `threads` threads of its own.
std::vector<Keypoint> detect_on_team(const VolumeView& v, const Foreground& foreground, double factor, int threads,
                                     ThreadTeam& team, const std::function<bool(double)>& progress)
{
    const VoxelBox& box = foreground.box;
    const VolumeBuffer copy = padded_copy(v, factor, DETECT_PADDING, foreground.low, team, &box);
    const std::int64_t size[3] = {v.x, v.y, v.z};
    DetectOptions d;
    d.threads = threads;
    if (progress) d.progress = [&](const Progress& p) { return progress(p.fraction); };
    std::vector<Keypoint> keypoints = detect(copy.view(), d).keypoints;
    const auto back = [&](float x, int c) {
        return size[c] == 1 ? x
                            : static_cast<float>(static_cast<double>(box.first[c]) +
                                                 (static_cast<double>(x) - DETECT_PADDING) / factor);
    };
    std::vector<Keypoint> kept;
    for (Keypoint k : keypoints) {
        k.x = back(k.x, 0);
        k.y = back(k.y, 1);
        k.z = back(k.z, 2);
        k.scale = static_cast<float>(static_cast<double>(k.scale) / factor);
        // Keypoints of the padding itself (its corners) are not the volume's.
        if (k.x < -0.5f || k.y < -0.5f || k.z < -0.5f || k.x > static_cast<float>(v.x) - 0.5f ||
            k.y > static_cast<float>(v.y) - 0.5f || k.z > static_cast<float>(v.z) - 0.5f)
            continue;
        kept.push_back(k);
    }
    return kept;
}

std::vector<Keypoint> detect_for(const PlacedVolume& image, const Foreground& foreground, double factor,
                                 const RegisterOptions& options, const Step& step, ThreadTeam& team)
{
    // Detection's own share of its work done moves the run's fraction
    // through the step's share.
    std::function<bool(double)> progress;
    if (options.progress)
        progress = [&](double done) {
            const double f = step.start + (step.end - step.start) * std::clamp(done, 0.0, 1.0);
            return options.progress(RegisterProgress{step.name, f});
        };
    return detect_on_team(image.volume, foreground, factor, options.threads, team, progress);
}

}  // namespace

std::vector<Keypoint> detect_for_registration(const VolumeView& v, bool upsample, int threads,
                                              const std::function<bool()>& progress)
{
    ThreadTeam team(team_size(threads));
    const Foreground foreground = checked_foreground(v, team);
    std::function<bool(double)> each;
    if (progress) each = [&progress](double) { return progress(); };
    return detect_on_team(v, foreground, upsample ? 2.0 : 1.0, threads, team, each);
}

Registration register_volumes(const PlacedVolume& fixed, const PlacedVolume& moving, const RegisterOptions& options)
{
    // One team for every parallel step of the run (detect runs its own).
    ThreadTeam team(team_size(options.threads));
    report(options, DETECT_FIXED);
    const Foreground fixed_foreground = checked_foreground(fixed.volume, team);
    const Foreground moving_foreground = checked_foreground(moving.volume, team);
    // Upsampled, the smaller foreground is given DETECT_SAMPLES samples, up
    // to twice its voxels along each axis; not, it is thinned to
    // DETECT_SAMPLES_LARGE, down to half its voxels along each axis; the
    // larger one alike.
    const double smaller =
        static_cast<double>(std::min(box_voxels(fixed_foreground.box), box_voxels(moving_foreground.box)));
    const double factor = upsampled_by_default(fixed.volume) && upsampled_by_default(moving.volume)
                              ? std::clamp(std::cbrt(static_cast<double>(DETECT_SAMPLES) / smaller), 1.0, 2.0)
                              : std::clamp(std::cbrt(static_cast<double>(DETECT_SAMPLES_LARGE) / smaller), 0.5, 1.0);
    const std::vector<Keypoint> fixed_keypoints = detect_for(fixed, fixed_foreground, factor, options, DETECT_FIXED, team);
    report(options, DETECT_MOVING);
    const std::vector<Keypoint> moving_keypoints =
        detect_for(moving, moving_foreground, factor, options, DETECT_MOVING, team);

    report(options, DESCRIBE);
    // Each volume is described from levels at its own voxel size.
    Pyramid fixed_pyramid = pyramid_build(fixed, LEVELS, team);
    Pyramid moving_pyramid = pyramid_build(moving, LEVELS, team);
    DescribeOptions describing;
    Registration result{};
    result.fixed = describe_with_pyramid(fixed_pyramid, fixed_keypoints, describing, team);
    result.moving = describe_with_pyramid(moving_pyramid, moving_keypoints, describing, team);
    const auto too_few = [](const char* which, std::size_t found, std::size_t described) {
        return RegistrationError(std::string("too few keypoints in the ") + which + " volume: " +
                                 std::to_string(described) + " described of " + std::to_string(found) +
                                 " found (at least " + std::to_string(MIN_KEYPOINTS) + " needed)");
    };
    const std::size_t fixed_described = described_keypoints(result.fixed);
    const std::size_t moving_described = described_keypoints(result.moving);
    if (fixed_described < MIN_KEYPOINTS) throw too_few("fixed", fixed_keypoints.size(), fixed_described);
    if (moving_described < MIN_KEYPOINTS) throw too_few("moving", moving_keypoints.size(), moving_described);

    report(options, MATCH);
    result.matches = match_on_team(result.fixed, result.moving, options.matching, team);

    report(options, ESTIMATE);
    EstimateOptions estimating = options.estimation;
    estimating.model = options.model;
    // Fewer agreeing matches than min_inliers may do when the intensities
    // are to confirm the transform; whether they did is decided after the
    // refinement.
    const int required = std::max(estimating.min_inliers, 4);
    const bool confirmable = options.refine && options.confirmed_inliers > 0 && options.confirmed_inliers < required;
    if (confirmable) estimating.min_inliers = options.confirmed_inliers;
    Estimate estimate;
    try {
        estimate = estimate_transform(result.fixed, result.moving, result.matches, estimating);
    } catch (const RegistrationError& e) {
        throw RegistrationError(std::string(e.what()) +
                                (confirmable ? ", and " + std::to_string(required) +
                                                   " unless the intensity refinement confirms the transform"
                                             : std::string()) +
                                "; " + described(result.fixed, result.moving));
    }
    std::memcpy(result.affine, estimate.affine, sizeof result.affine);
    result.inliers = estimate.inliers;
    result.residual = estimate.residual;
    result.refined = false;
    result.correlation = std::numeric_limits<double>::quiet_NaN();

    if (options.refine) {
        report(options, REFINE);
        double refined[4][4];
        std::memcpy(refined, result.affine, sizeof refined);
        RefineOptions refining;
        refining.model = options.model;
        if (options.progress)
            refining.progress = [&options]() { return options.progress(RegisterProgress{REFINE.name, REFINE.start}); };
        // The refinement compares levels of equal blur: both pyramids start
        // from the coarser voxel size.
        const double fixed_base = largest_spacing(fixed.affine), moving_base = largest_spacing(moving.affine);
        if (fixed_base < moving_base) fixed_pyramid = pyramid_build(fixed, LEVELS, team, moving_base);
        if (moving_base < fixed_base) moving_pyramid = pyramid_build(moving, LEVELS, team, fixed_base);
        const double ncc = refine_with_pyramids(fixed_pyramid, moving_pyramid, refined, refining, team);
        // A refinement that left the keypoints it started from far behind
        // found some other optimum of the intensities: the keypoint estimate
        // stands.
        const double drift = inlier_residual(result.fixed, result.moving, result.matches, result.inliers, refined);
        const double allowed = std::max(2.0 * result.residual, result.residual + 2.0 * result.fixed.spacing);
        if (std::isfinite(ncc) && within_limits(refined) && drift <= allowed) {
            std::memcpy(result.affine, refined, sizeof refined);
            result.refined = true;
            result.correlation = ncc;
        }
    }
    if (static_cast<int>(result.inliers.size()) < required &&
        !(result.refined && result.correlation >= options.confirming_correlation)) {
        char reason[160];
        if (result.refined)
            std::snprintf(reason, sizeof reason, "the intensity refinement reached a correlation of %.4f, below %.4f",
                          result.correlation, options.confirming_correlation);
        else
            std::snprintf(reason, sizeof reason, "the intensity refinement could not confirm it");
        throw RegistrationError("too few matches agree on one transform: " + std::to_string(result.inliers.size()) +
                                " of " + std::to_string(result.matches.size()) + " (at least " +
                                std::to_string(required) + " needed, or " + std::to_string(options.confirmed_inliers) +
                                " when the intensities confirm the transform, and " + reason + "); " +
                                described(result.fixed, result.moving));
    }
    result.refined_residual = inlier_residual(result.fixed, result.moving, result.matches, result.inliers, result.affine);
    if (options.progress) (void)options.progress(RegisterProgress{"done", 1.0});  // the run is over either way
    return result;
}

VolumeBuffer resample(const PlacedVolume& moving, std::int64_t x, std::int64_t y, std::int64_t z,
                      const double (&fixed_affine)[4][4], const double (&affine)[4][4], int threads)
{
    const VolumeView& m = moving.volume;
    if (m.data == nullptr || m.x < 1 || m.y < 1 || m.z < 1)
        throw std::invalid_argument("the moving volume has no samples");
    double inverse[4][4];
    if (!affine_invert(moving.affine, inverse))
        throw std::invalid_argument("the moving volume's affine is singular or not finite");
    // Fixed voxel to moving voxel in one map.
    double world[4][4], voxel[4][4];
    affine_multiply(affine, fixed_affine, world);
    affine_multiply(inverse, world, voxel);
    VolumeBuffer out(x, y, z);
    float* dst = out.data();
    ThreadTeam team(team_size(threads));
    run_pieces(team, z, piece_count(z, x * y * 8), [&](std::int64_t first, std::int64_t end) {
        for (std::int64_t k = first; k < end; ++k)
            for (std::int64_t j = 0; j < y; ++j)
                for (std::int64_t i = 0; i < x; ++i) {
                    const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                    double p[3];
                    affine_apply(voxel, v, p);
                    bool inside = false;
                    const float value = trilinear(m.data, m.x, m.y, m.z, p, &inside);
                    dst[(k * y + j) * x + i] = inside ? value : 0.0f;
                }
    });
    return out;
}

}  // namespace quorvex
