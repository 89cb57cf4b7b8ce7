#pragma once
// The report of a batch: what a results folder holds, read into one record
// per volume, the outliers of a data set, and the self-contained HTML page
// that quorvex-report writes.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "picture.h"
#include "quorvex/keypoint.h"

namespace quorvex {

// The sum of the engine's first two blurs, 1.6 (1 + 2^(1/3)) voxels. The
// scale fit of a keypoint found in octave o puts twice its sigma strictly
// between 2^o (sigma0 + sigma1) and 2^o (sigma3 + sigma4) = 2^(o+1) (sigma0
// + sigma1): a parabola through three samples whose middle one is a strict
// extremum has its vertex between the midpoints of the two intervals, and
// the levels of an octave run from sigma0 to sigma4 = 2 sigma1.
constexpr double OCTAVE_SCALE_BASE = 3.6158736798317965;

// The octave that found a keypoint of this scale: the o >= 0 with
// 2^o B < scale <= 2^(o+1) B, B = OCTAVE_SCALE_BASE; 0 for any smaller
// scale, and at most 62. Exact for every scale the engine writes, except one
// within rounding (about 1e-6 relative) of a boundary.
[[nodiscard]] int keypoint_octave(double scale);

// The folder name of a volume as the batch scripts make it: the file name
// without a final ".gz" and then without its last extension.
[[nodiscard]] std::string volume_name(const std::string& path);

enum class VolumeStatus {
    ok,           // a keypoint file was read
    failed,       // listed in failed.txt
    unreadable,   // a keypoint file that is not one
    missing,      // named in the volume list, with neither
};

struct ReportVolume {
    std::string name;
    std::string volume_path;    // empty when no list names it
    std::string keypoint_path;  // empty when there is none
    VolumeStatus status = VolumeStatus::missing;
    std::string message;        // the failure's reason
    std::vector<Keypoint> keypoints;
    std::vector<std::int64_t> per_octave;  // counts by keypoint_octave
    std::string flag;           // why it is an outlier; empty when it is not
};

struct ResultsLayout {
    // Volume paths, one a line; empty: RESULTS_DIR/volumes.txt when it exists.
    std::string volume_list;
};

// Reads a results folder: the keypoint files NAME.key of RESULTS_DIR/keys
// (the batch scripts) or, when there is no such folder, of RESULTS_DIR
// itself (an out_dir with one file per volume); RESULTS_DIR/failed.txt, one
// failure a line, "PATH" or "PATH<TAB>message" (without a message, the last
// line of RESULTS_DIR/work/NAME/console.txt beginning "Error", if any); and
// the volume list, whose paths give the pictures' volumes and name the
// volumes that left nothing. A failure listed again after a later success
// counts as the success. One record per name, sorted by name. Throws
// LoadError when the folder or the named list cannot be read, std::bad_alloc.
[[nodiscard]] std::vector<ReportVolume> read_results(const std::string& results_dir, const ResultsLayout& layout);

// The median keypoint count of the volumes read (`ok`), and the rule: a
// failed, unreadable or missing volume, one with no keypoints, and one with
// fewer than half or more than twice the median keypoints is flagged, with
// the reason in `flag`. Returns the median (0 with no volume read).
double flag_outliers(std::vector<ReportVolume>& volumes);

struct ReportOptions {
    std::string title;
    PictureOptions picture;  // of each slice; numerator and denominator are set per slice
    int slices = 5;          // pictures per volume, at 1/(n+1) .. n/(n+1) of each axis; 0: none
};

// Writes the HTML page to `file`: a summary with the outlier rule, a table
// of volumes (sortable with JavaScript, complete without), a histogram of
// keypoint scales as inline SVG, and per volume its pictures (PNG as data
// URIs, loaded lazily) with radio buttons that step through the slices
// without JavaScript. Volumes whose file cannot be read have no picture.
// `progress`, when given, is called after each volume. Returns 1, or 0 when
// writing fails.
[[nodiscard]] int write_report(std::FILE* file, const std::vector<ReportVolume>& volumes, double median,
                               const ReportOptions& options, void (*progress)(std::size_t done, std::size_t all));

}  // namespace quorvex
