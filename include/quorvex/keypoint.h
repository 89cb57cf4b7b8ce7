#pragma once
// A keypoint as the library gives it, and the keypoint file.

#include <string>
#include <vector>

#include "quorvex/export.h"

namespace quorvex {

// Samples per axis of a keypoint's patch; the keypoint is the middle one.
constexpr int PATCH_SIDE = 11;
// Samples of one patch, x fastest, then y, then z.
constexpr int PATCH_SIZE = PATCH_SIDE * PATCH_SIDE * PATCH_SIDE;

struct Keypoint {
    // Position in voxels of the input: sample (i, j, k) of the volume lies
    // at x = i, y = j, z = k.
    float x, y, z;
    // Twice the blur (sigma) at which the keypoint stands out most, in
    // voxels of the input.
    float scale;
    // The octave that found it; its voxels are 2^octave input voxels wide.
    // -1 for a keypoint read from a keypoint file, which does not record it.
    int octave;
    // A maximum of the difference-of-Gaussians stack (a bright blob on a
    // darker surround); false for a minimum (a dark blob).
    bool maximum;
    // The local frame: the principal axes of the gradient structure around
    // the keypoint as the columns of a 3 x 3 matrix stored row by row
    // (element (r, c) at 3r + c), in order of decreasing eigenvalue.
    float frame[9];
    // The structure tensor's eigenvalues, decreasing; eigenvalues[c] belongs
    // to column c of frame.
    float eigenvalues[3];
};

// Writes the keypoint file: "Features: N", the line "Scale-space locations
// [x y z scale]:", then "x<TAB>y<TAB>z<TAB>scale" per keypoint in order,
// each value printed with %f. All or nothing: a regular file (or a new path)
// is written to a temporary file beside it, synced and renamed over it when
// complete, so a process killed meanwhile leaves the previous file or none;
// a device, FIFO or symbolic link is written directly, through the link.
// Throws WriteError when the file cannot be written completely; a regular
// file at the path then keeps its previous content.
QUORVEX_API void write_keypoint_file(const std::string& path, const std::vector<Keypoint>& keypoints);

// Reads a keypoint file as write_keypoint_file writes it: exactly N lines of
// four finite numbers (tabs or spaces between them, the scale not negative)
// after the two header lines, and nothing after them. Only position and
// scale are in the file: octave is -1, maximum false, frame and eigenvalues
// 0. Throws LoadError for a file that cannot be read or is not such a file.
[[nodiscard]] QUORVEX_API std::vector<Keypoint> read_keypoint_file(const std::string& path);

}  // namespace quorvex
