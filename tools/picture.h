#pragma once
// Pictures of a volume and its keypoints as the field reads them: three
// planes on the closest anatomical axes when the volume has an affine, or
// on its voxel axes when it has none, drawn with cairo. quorvex-view and
// quorvex-report draw through it.

#include <cstdint>
#include <string>
#include <vector>

#include "quorvex/keypoint.h"
#include "volume/volume.h"

namespace quorvex {

// The display grid of a volume: display axis d runs along voxel axis
// `voxel_axis[d]`, reversed when `flipped[d]`, so display index n of that
// axis is voxel index n, or size - 1 - n when flipped. With an affine the
// display axes are R, A, S (index growing toward the subject's right,
// anterior, superior); without one they are the voxel axes x, y, z.
struct Orientation {
    bool anatomical;
    int voxel_axis[3];
    bool flipped[3];
    double spacing[3];  // mm between neighbours along display axis d (1 without an affine)
};

// The voxel axes as they are: x, y, z, unit spacing, not anatomical.
[[nodiscard]] Orientation voxel_orientation();

// The closest anatomical axes of an affine (voxel (i, j, k, 1) to world
// mm, RAS): of the six ways to give each voxel axis its own world axis, the
// one whose unit columns have the largest sum of |cosine| with their world
// axes (the first in the order x->R,y->A,z->S; x->R,z->A,y->S; y->R,x->A;
// y->R,z->A; z->R,x->A; z->R,y->A on a tie); the sign of that cosine says
// whether the axis is flipped, the column's length is its spacing. Returns
// 1 and sets `orientation`, or 0 when the 3 x 3 part has a column that is
// zero or not finite (orientation untouched).
[[nodiscard]] int orientation_from_affine(const double (&affine)[4][4], Orientation& orientation);

struct PictureOptions {
    // Anatomical pictures: the subject's right on the right of the axial and
    // coronal panels (neurological), or on the left (radiological).
    bool radiological = false;
    // Pixels per voxel along the finest axis, 1..64; 0 chooses it so that
    // the longest panel side is at least min_pixels, at most 16.
    int zoom = 0;
    int min_pixels = 256;
    // The planes shown: display index size * numerator / denominator of each
    // normal axis (integer division); 1/2 gives the middle planes.
    int numerator = 1;
    int denominator = 2;
    // Orientation letters, and axis names without an affine, in the margins.
    bool labels = true;
    // A picture of few colours, for pages that hold thousands: grey levels
    // rounded down to even ones, lines and letters without antialiasing, so
    // that encode_png can store it with a palette.
    bool compact = false;
};

// One panel of a picture: where it lies, the plane it shows (as the voxel
// axis normal to it and the voxel index along that axis), and how many
// keypoints lie within reach of it (distance along the normal at most the
// scale), drawn or clipped away.
struct PicturePanel {
    const char* name;  // "axial", "coronal", "sagittal"; "x-y", "x-z", "y-z" on voxel axes
    int left, top, width, height;
    int normal_voxel_axis;  // 0 = x, 1 = y, 2 = z
    int position;           // voxel index of the plane along that axis
    std::int64_t keypoints;
};

// A picture: 8-bit RGB, rows top to bottom, no padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    PicturePanel panels[3] = {};
};

// The largest side a picture may have, in pixels.
constexpr int PICTURE_SIDE_LIMIT = 32767;  // cairo's image surfaces stop there

// Draws the three panels of `volume` seen through `orientation`, left to
// right axial, coronal, sagittal (anatomical: superior up, anterior up in
// the axial panel, anterior on the left of the sagittal panel) or x-y, x-z,
// y-z (voxel axes: the first axis across, the second down), each panel
// stretched to the physical size of its voxels and set in a black margin
// holding its letters. Intensities are windowed to the 1st..99th percentile
// of the finite samples; NaN is black. A keypoint within reach of a plane is
// a red ellipse of radius `scale` voxels with a yellow cross on its centre.
// Returns 1, or 0 when a side would exceed PICTURE_SIDE_LIMIT (`picture`
// untouched). Throws std::bad_alloc.
[[nodiscard]] int draw_picture(const Volume& volume, const Orientation& orientation,
                               const std::vector<Keypoint>& keypoints, const PictureOptions& options,
                               Picture& picture);

// The picture as a PNG file in `png`: 8-bit colour with a palette when it
// has at most 256 colours, else 8-bit RGB; no interlace. Returns 1, or 0
// when libpng fails (png then holds no complete file).
[[nodiscard]] int encode_png(const Picture& picture, std::string& png);

// Rows of `width` 8-bit RGB pixels as a PNG file in `png`, always RGB, no
// interlace. Returns 1, or 0 when libpng fails.
[[nodiscard]] int encode_rgb_png(int width, int height, const unsigned char* const* rows, std::string& png);

// Gives back what cairo and fontconfig keep between pictures (fonts, their
// configuration), so that leak checkers see a clean exit. Call it once, at
// the end of a program, after its last picture.
void release_font_caches();

// The main of a program that draws pictures: its status from run, the font
// caches released after it, and exhausted memory or an oversized container
// reported as "NAME: out of memory" / "NAME: what" on stderr with status 1.
[[nodiscard]] int picture_program_main(const char* name, int (*run)(int argc, char** argv), int argc, char** argv);

}  // namespace quorvex
