#pragma once
// Registering one volume to another with keypoints: a rotation-invariant
// descriptor for each keypoint, matches between two volumes' descriptors, an
// affine found robustly from the matches, and an optional refinement of that
// affine on the intensities. Everything is in world millimetres: a volume's
// voxel index (i, j, k) is placed by its 4 x 4 affine (RAS, as NIfTI and
// nibabel use it), and the transform maps points of the fixed volume's world
// to points of the moving volume's world (the direction ITK and elastix
// transforms map).

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/export.h"
#include "quorvex/keypoint.h"
#include "quorvex/volume.h"

namespace quorvex {

// A registration that could not be made: too few keypoints, too few matches
// that agree on one transform, or an estimate that is degenerate (a
// near-singular or absurdly scaled affine). what() says which.
class QUORVEX_API RegistrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A volume and where it lies: voxel (i, j, k, 1) times `affine` (row by row)
// is the point in millimetres. A volume without an affine of its own takes
// the identity (voxel units). The view's samples are only read.
struct PlacedVolume {
    VolumeView volume;
    double affine[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

// Floats in one descriptor: 4 x 4 x 4 cells of the keypoint's neighbourhood
// in its local frame, 6 gradient directions (+x, -x, +y, -y, +z, -z of the
// frame) per cell.
constexpr int DESCRIPTOR_CELLS = 4;
constexpr int DESCRIPTOR_BINS = 6;
constexpr int DESCRIPTOR_SIZE = DESCRIPTOR_CELLS * DESCRIPTOR_CELLS * DESCRIPTOR_CELLS * DESCRIPTOR_BINS;

// A keypoint placed in the world, with the frame its descriptor was taken in.
struct WorldKeypoint {
    double position[3];  // millimetres
    double scale;        // twice the blur at which it stands out, millimetres
    // Orthonormal and right-handed, axes as columns (element (r, c) at
    // 3r + c): the principal axes of the gradients around the keypoint, in
    // decreasing order, each axis pointing toward the brighter side of the
    // neighbourhood, so that rotating the volume rotates the frame with it.
    double frame[9];
    bool maximum;  // a bright blob (the keypoint's `maximum`)
    int index;     // the keypoint's place in the list given to describe
};

// Keypoints with their descriptors: descriptors[DESCRIPTOR_SIZE * n ...] is
// that of keypoints[n], of unit length. A keypoint whose neighbourhood
// leaves its frame open (axes of nearly equal strength, a brighter side
// hard to call) is described in each likely frame: consecutive rows with
// the same `index`, the likeliest frame first.
struct DescriptorSet {
    std::vector<WorldKeypoint> keypoints;
    std::vector<float> descriptors;
    double spacing = 1;  // the volume's mean voxel spacing, mm (cube root of a voxel's volume)
};

// The keypoints of a set: its distinct indices.
[[nodiscard]] QUORVEX_API std::size_t described_keypoints(const DescriptorSet& set);

struct DescribeOptions {
    // Threads; 0: as OpenMP decides. The result never depends on it.
    int threads = 0;
    // At most this many keypoints are described, those of the most distinct
    // frames (largest smallest-to-largest eigenvalue ratios) first; 0: all.
    int limit = 6000;
};

// The descriptors of `keypoints` (voxel positions in `image`, as detect
// gives them), in one to four frames each. A keypoint whose neighbourhood
// has no structure to fix a frame by (flat, or with axes too alike to tell
// apart) is left out; the others keep their order. Throws std::invalid_argument for an empty view or an
// affine that is not invertible, std::bad_alloc.
[[nodiscard]] QUORVEX_API DescriptorSet describe(const PlacedVolume& image, const std::vector<Keypoint>& keypoints,
                                                 const DescribeOptions& options = {});

// One match: keypoint `fixed` of the first set and `moving` of the second,
// indices into their DescriptorSet::keypoints.
struct Match {
    int fixed;
    int moving;
    float distance;  // Euclidean distance between the descriptors
};

struct MatchOptions {
    // A match is kept when its distance is below `ratio` times that of the
    // second nearest neighbour (Lowe's ratio test).
    double ratio = 0.9;
    // Keep only matches that are each other's nearest neighbour.
    bool mutual = true;
    // Scales of matched keypoints differ by at most this factor either way.
    double scale_ratio = 2.0;
    int threads = 0;
};

// Exact nearest neighbours between the two sets' descriptors, among
// keypoints of the same kind (maximum or minimum), in the order of the
// fixed rows. Rows of one keypoint (its frames) count as one: the ratio
// test compares the nearest with the nearest of another keypoint, the
// mutual check asks for the same keypoint back, and each fixed keypoint
// (with `mutual`, each moving one too) keeps at most its closest match. The result never depends on
// the thread count.
[[nodiscard]] QUORVEX_API std::vector<Match> match(const DescriptorSet& fixed, const DescriptorSet& moving,
                                                   const MatchOptions& options = {});

// The transforms an estimate may take.
enum class Model {
    rigid,       // rotation and shift: 6 parameters
    similarity,  // and one scale: 7
    affine,      // any invertible linear map and shift: 12
};

// Parses "rigid", "similarity" or "affine"; returns 1, or 0 (model untouched).
[[nodiscard]] QUORVEX_API int model_from_name(const std::string& name, Model& model);

struct EstimateOptions {
    Model model = Model::affine;
    // A match is an inlier when the transform puts its fixed point within
    // this distance (mm) of its moving point, or within a quarter of the
    // fixed keypoint's scale when that is larger (coarse keypoints are
    // placed less precisely); 0: three times the fixed set's spacing.
    double inlier_distance = 0;
    // Fewest inliers a result may rest on.
    int min_inliers = 8;
    // Random samples drawn after every match has proposed its own
    // transform; the generator is seeded with `seed`, so a result repeats.
    int samples = 2000;
    std::uint64_t seed = 1;
};

// A transform found from matches.
struct Estimate {
    double affine[4][4];       // fixed world to moving world, mm
    std::vector<int> inliers;  // indices into the matches, increasing
    double residual;           // root mean square inlier distance, mm
};

// The transform that the largest consistent share of `matches` agree on:
// each match proposes the similarity its two keypoints' frames and scales
// imply, random triples and quadruples propose more, the best is refitted by
// least squares on its inliers until they stop changing. Throws
// RegistrationError when fewer than min_inliers agree or the result is
// degenerate (singular values of its linear part outside 1/4..4, or a
// reflection).
[[nodiscard]] QUORVEX_API Estimate estimate_transform(const DescriptorSet& fixed, const DescriptorSet& moving,
                                                      const std::vector<Match>& matches,
                                                      const EstimateOptions& options = {});

struct RefineOptions {
    Model model = Model::affine;
    // The finest level refined at: blur of about this many voxels of the
    // fixed volume (1: its own detail).
    double finest_blur = 1.0;
    int iterations = 30;  // Gauss-Newton steps per level at most
    int threads = 0;
    // Called on the calling thread before every step; returning false stops
    // the refinement (Cancelled, `affine` untouched).
    std::function<bool()> progress;
};

// Refines `affine` (fixed world to moving world) in place by maximising the
// correlation of the fixed volume's samples with the best cubic map of the
// moving volume's (normalised cross-correlation that follows a change of
// gamma or contrast), coarse to fine. The fixed samples are those more than
// three blurs from the fixed volume's faces; one mapped beyond the moving
// volume takes the value of its face. Returns that correlation, or leaves
// `affine` as it was and returns NaN when fewer than a quarter of the
// samples (or fewer than 500) fall inside the moving volume. Throws
// std::invalid_argument for an empty view or a singular affine, Cancelled,
// std::bad_alloc.
QUORVEX_API double refine_transform(const PlacedVolume& fixed, const PlacedVolume& moving, double (&affine)[4][4],
                                    const RefineOptions& options = {});

// What a registration is doing, reported from the calling thread.
struct RegisterProgress {
    const char* step;  // "detect fixed", "detect moving", "describe", "match", "estimate", "refine", "done"
    double fraction;   // of the whole run, rising from 0 to 1
};

struct RegisterOptions {
    Model model = Model::affine;
    bool refine = true;
    int threads = 0;
    MatchOptions matching;
    EstimateOptions estimation;  // its model is replaced by `model`
    // A transform that fewer than estimation.min_inliers but at least this
    // many matches agree on stands when the intensity refinement confirms
    // it: the refinement is kept and its correlation reaches
    // `confirming_correlation`. Without refinement, or for 0, or a count
    // not below min_inliers, estimation.min_inliers alone decides.
    int confirmed_inliers = 6;
    double confirming_correlation = 0.95;
    // Called between steps; returning false stops the run (Cancelled).
    std::function<bool(const RegisterProgress&)> progress;
};

struct Registration {
    double affine[4][4];  // fixed world to moving world, mm (RAS)
    DescriptorSet fixed;
    DescriptorSet moving;
    std::vector<Match> matches;
    std::vector<int> inliers;     // indices into matches
    double residual;              // inliers' RMS distance under the keypoint estimate, mm
    double refined_residual;      // the same under the final affine, mm
    bool refined;                 // the intensity refinement ran and was kept
    double correlation;           // refine_transform's correlation (NaN without refinement)
};

// Samples a volume's twice-upsampled copy may have for detect_for_registration
// to upsample it.
constexpr std::int64_t UPSAMPLE_LIMIT = std::int64_t{24} << 20;

// Whether detect_for_registration upsamples a volume of this view's size by
// default: when its upsampled copy stays within UPSAMPLE_LIMIT samples.
[[nodiscard]] QUORVEX_API bool upsampled_by_default(const VolumeView& volume);

// The keypoints register_volumes describes: detect's, found on a copy of
// the box of `volume` that holds its foreground (blocks of 4^3 voxels whose
// mean rises a tenth of the way from the lowest block mean to the 99th
// percentile, with 4 voxels around them) grown by 12 voxels (the volume's
// own where it has them, else its lowest value, so that keypoints near its
// faces keep their patch) and, when `upsample`, upsampled twice
// (trilinear), which finds the fine keypoints a small volume has; positions
// and scales are given back in voxels of `volume`. register_volumes
// upsamples both volumes or neither (both when both are upsampled by
// default), by one factor, so that their keypoints are found at the same
// resolution: twice, or less where the smaller foreground box would exceed
// 1 Mi samples (to about that many; the EPI of the benchmark, 1.7 times).
// Volumes too large to upsample are thinned instead where the smaller box
// exceeds 2 Mi samples, to about that many but never below half their
// voxels along each axis (a 1 mm head, to 1.5 mm).
// `progress` (when set) is called often; returning false stops the run
// (Cancelled). Throws std::invalid_argument for a view detect cannot
// process, std::bad_alloc.
[[nodiscard]] QUORVEX_API std::vector<Keypoint> detect_for_registration(
    const VolumeView& volume, bool upsample, int threads = 0, const std::function<bool()>& progress = {});

// Detects keypoints in both volumes, describes and matches them, estimates
// the transform and refines it. Throws RegistrationError when a volume has
// too few keypoints or the matches agree on no transform, Cancelled,
// std::invalid_argument for a view detect cannot process, std::bad_alloc.
[[nodiscard]] QUORVEX_API Registration register_volumes(const PlacedVolume& fixed, const PlacedVolume& moving,
                                                        const RegisterOptions& options = {});

// The moving volume resampled on the fixed volume's grid (x * y * z voxels
// placed by fixed_affine) through `affine`: trilinear, 0 outside the moving
// volume. Throws std::invalid_argument for an empty grid or a moving affine
// that is not invertible, std::bad_alloc.
[[nodiscard]] QUORVEX_API VolumeBuffer resample(const PlacedVolume& moving, std::int64_t x, std::int64_t y,
                                                std::int64_t z, const double (&fixed_affine)[4][4],
                                                const double (&affine)[4][4], int threads = 0);

// The output files, each written all or nothing (a regular file at the path
// keeps its previous content on failure). Each throws WriteError.
// The affine as 4 lines of 4 numbers.
QUORVEX_API void write_affine_file(const std::string& path, const double (&affine)[4][4]);
// An ITK transform file (AffineTransform_double_3_3, LPS millimetres), the
// same map as `affine`.
QUORVEX_API void write_itk_transform(const std::string& path, const double (&affine)[4][4]);
// Reads such a file (an affine or matrix-offset transform of 3-D points,
// with its centre) back into `affine` as RAS. Throws LoadError.
QUORVEX_API void read_itk_transform(const std::string& path, double (&affine)[4][4]);
// An elastix TransformParameters file with which transformix resamples the
// moving image onto the fixed grid (x * y * z voxels placed by fixed_affine,
// whose linear part must be a rotation times positive spacings: ITK's
// images have no shear; std::invalid_argument otherwise).
QUORVEX_API void write_elastix_transform(const std::string& path, const double (&affine)[4][4], std::int64_t x,
                                         std::int64_t y, std::int64_t z, const double (&fixed_affine)[4][4]);
// A float NIfTI-1 image, gzipped when the path ends in ".gz", placed by
// `affine` (sform and, for a rotation times spacings, qform).
QUORVEX_API void write_nifti(const std::string& path, const VolumeView& volume, const double (&affine)[4][4]);

}  // namespace quorvex
