/*
 * Renders three orthogonal slices of a volume side by side into one packed RGB picture with cairo,
 * marks keypoints on them, and encodes pictures as PNG with libpng. orientation_from_affine (or
 * voxel_orientation for plain voxel axes) maps display axes R, A, S to voxel axes with a flip and
 * a spacing each. draw_picture picks a layout table from that orientation, sizes the panels,
 * windows the grey levels once for the whole volume, then draws each panel with draw_plane,
 * draw_keypoints and draw_letters before copying the cairo surface out. encode_png writes that
 * picture as a palette PNG when it has at most 256 colours, otherwise as RGB. picture_program_main
 * wraps a program's run function, freeing cairo's and fontconfig's static caches after a normal
 * return and turning std::bad_alloc and std::length_error into status 1.
 */
#include "picture.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>

namespace quorvex {

namespace {

// Black around each panel, wide enough for a 12-pixel letter.
constexpr int MARGIN = 16;
constexpr double LETTER_SIZE = 12.0;
// An explicit zoom is clamped to 0..64, where 0 asks draw_picture to choose one; a chosen zoom is
// capped at 16 instead.
constexpr int ZOOM_LIMIT = 64;
constexpr int DEFAULT_ZOOM_LIMIT = 16;
// Half-length in pixels of each arm of the yellow cross drawn at a keypoint centre.
constexpr double CROSS_ARM = 3.0;

// A panel in display axes: which axis runs across and down and whether it
// runs backwards there, the axis normal to it, and the letters of its edges.
struct PanelLayout {
    const char* name;
    // The three axis fields are display axes 0..2; in every shown layout they are a permutation of
    // the three. An empty edge letter draws nothing.
    int column_axis;
    bool column_reversed;  // display index 0 at the right edge
    int row_axis;
    bool row_reversed;  // display index 0 at the bottom edge
    int normal_axis;
    const char* left;
    const char* right;
    const char* top;
    const char* bottom;
};

// Display axes 0, 1, 2 are R, A, S: superior up everywhere, anterior up in
// the axial panel and on the left of the sagittal one.
constexpr PanelLayout NEUROLOGICAL[3] = {
    {"axial", 0, false, 1, true, 2, "L", "R", "A", "P"},
    {"coronal", 0, false, 2, true, 1, "L", "R", "S", "I"},
    {"sagittal", 1, true, 2, true, 0, "A", "P", "S", "I"},
};
// Axial and coronal are mirrored left to right compared with NEUROLOGICAL, putting R on the left;
// sagittal is identical.
constexpr PanelLayout RADIOLOGICAL[3] = {
    {"axial", 0, true, 1, true, 2, "R", "L", "A", "P"},
    {"coronal", 0, true, 2, true, 1, "R", "L", "S", "I"},
    {"sagittal", 1, true, 2, true, 0, "A", "P", "S", "I"},
};
// On voxel axes the letter names the axis at the edge it grows toward.
constexpr PanelLayout VOXEL_AXES[3] = {
    {"x-y", 0, false, 1, false, 2, "", "x", "", "y"},
    {"x-z", 0, false, 2, false, 1, "", "x", "", "z"},
    {"y-z", 1, false, 2, false, 0, "", "y", "", "z"},
};

// The permutations tried by orientation_from_affine, in its tie order:
// entry p gives the voxel axis of display axes R, A, S.
constexpr int PERMUTATIONS[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// open is true only when p99 > p1; a closed window makes grey_level return 128 for every finite
// sample.
struct Window {
    double p1, p99;
    bool open;
};

// The 1st and 99th percentiles of the finite samples by nearest rank,
// indices floor((n-1)/100) and floor(99(n-1)/100), as quorvex-view has
// always windowed.
Window compute_window(const Volume& volume)
{
    const auto n = static_cast<std::size_t>(volume_element_count(volume));
    std::vector<float> finite;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(volume.data[i])) finite.push_back(volume.data[i]);
    if (finite.empty()) return {0.0, 0.0, false};
    // Example: 1000 finite samples give low = 999/100 = 9 and high = 98901/100 = 989; a single
    // sample gives 0 and 0, so the window is closed.
    const std::size_t low = (finite.size() - 1) / 100;
    const std::size_t high = (99 * (finite.size() - 1)) / 100;
    const auto high_at = finite.begin() + static_cast<std::ptrdiff_t>(high);
    // The high rank is placed first so that everything before high_at is no greater than it; the
    // second nth_element then searches only that prefix and cannot move finite[high].
    std::nth_element(finite.begin(), high_at, finite.end());
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(low), high_at);
    const double p1 = static_cast<double>(finite[low]);
    const double p99 = static_cast<double>(finite[high]);
    return {p1, p99, p99 > p1};
}

// NaN and -inf black, +inf white, everything 128 in an empty window, else
// linear from p1 (0) to p99 (255), clamped, rounded half up.
std::uint32_t grey_level(float sample, const Window& window)
{
    if (std::isnan(sample)) return 0;
    if (std::isinf(sample)) return sample > 0.0f ? 255 : 0;
    if (!window.open) return 128;
    // Example: p1 = 0, p99 = 10 and a sample of 5 give g = 127.5, which rounds half up to 128.
    const double g = (static_cast<double>(sample) - window.p1) * 255.0 / (window.p99 - window.p1);
    if (g <= 0.0) return 0;
    if (g >= 255.0) return 255;
    return static_cast<std::uint32_t>(std::floor(g + 0.5));
}

// Axis 0 is x, 1 is y, and any other value is z; keypoint_coordinate follows the same rule.
int voxel_size(const Volume& volume, int axis)
{
    return axis == 0 ? volume.x : axis == 1 ? volume.y : volume.z;
}

double keypoint_coordinate(const Keypoint& keypoint, int axis)
{
    return static_cast<double>(axis == 0 ? keypoint.x : axis == 1 ? keypoint.y : keypoint.z);
}

// The cairo objects of one drawing, freed on every path.
struct Canvas {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    Canvas() = default;
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    // The context is destroyed before its surface; copying is deleted so each handle is destroyed
    // once.
    ~Canvas()
    {
        if (cr != nullptr) cairo_destroy(cr);
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

// An RGB24 surface of width x height, or std::bad_alloc.
cairo_surface_t* create_surface(int width, int height)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // cairo returns an error surface rather than null on failure, including for invalid sizes, so
    // the status is what reveals it.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw std::bad_alloc();
    }
    return surface;
}

// Everything about one panel that drawing needs.
struct PanelGeometry {
    const PanelLayout* layout;
    int columns, rows;  // display sizes across and down
    // display_position is the slice index along the normal axis in display coordinates; panel is
    // what the caller receives, with its pixel rectangle, voxel position and keypoint count.
    int display_position;
    PicturePanel panel;
};

// The voxel index along display axis d of display index n.
double voxel_index(const Orientation& o, const Volume& volume, int d, double n)
{
    const int size = voxel_size(volume, o.voxel_axis[d]);
    // Example: size 10, flipped, display index 2 gives voxel index 7.
    return o.flipped[d] ? static_cast<double>(size - 1) - n : n;
}

// The display index along display axis d of a keypoint (the same map, as
// flipping is its own inverse).
double display_coordinate(const Orientation& o, const Volume& volume, const Keypoint& k, int d)
{
    return voxel_index(o, volume, d, keypoint_coordinate(k, o.voxel_axis[d]));
}

bool within_reach(const Orientation& o, const Keypoint& k, const PanelGeometry& g)
{
    const double along = keypoint_coordinate(k, o.voxel_axis[g.layout->normal_axis]);
    // Compares in voxel units along the panel's normal voxel axis: position 20, scale 3 and a
    // coordinate of 22.5 differ by 2.5, so the keypoint counts. A negative scale never passes.
    return std::fabs(along - g.panel.position) <= static_cast<double>(k.scale);
}

// The plane's grey levels into the panel, each display voxel stretched
// to its physical size with nearest-neighbour sampling.
void draw_plane(cairo_t* cr, const Volume& volume, const Orientation& o, const PanelGeometry& g, const Window& window,
                bool compact)
{
    // One pixel per display voxel; the cairo transform below stretches it to the panel size.
    cairo_surface_t* plane = create_surface(g.columns, g.rows);
    // Flushing before writing the pixel data directly and marking it dirty afterwards is what
    // cairo requires for direct access; without them cairo may paint stale contents.
    cairo_surface_flush(plane);
    unsigned char* data = cairo_image_surface_get_data(plane);
    const int stride = cairo_image_surface_get_stride(plane);
    const PanelLayout& l = *g.layout;
    for (int row = 0; row < g.rows; ++row) {
        for (int column = 0; column < g.columns; ++column) {
            int display[3] = {0, 0, 0};
            // A reversed column puts display index columns-1 at panel column 0, matching the
            // reversal in keypoint_mark.
            display[l.column_axis] = l.column_reversed ? g.columns - 1 - column : column;
            display[l.row_axis] = l.row_reversed ? g.rows - 1 - row : row;
            display[l.normal_axis] = g.display_position;
            int at[3] = {0, 0, 0};
            for (int d = 0; d < 3; ++d)
                at[o.voxel_axis[d]] = static_cast<int>(voxel_index(o, volume, d, static_cast<double>(display[d])));
            std::uint32_t grey = grey_level(volume_value_at(volume, at[0], at[1], at[2]), window);
            // Clearing the low bit leaves at most 128 distinct greys.
            if (compact) grey &= ~1u;
            // RGB24 pixels are 0x00RRGGBB native-endian 32-bit words, so copying the word stores
            // it as cairo reads it.
            const std::uint32_t pixel = (grey << 16) | (grey << 8) | grey;
            std::memcpy(data + static_cast<std::ptrdiff_t>(row) * stride + static_cast<std::ptrdiff_t>(column) * 4,
                        &pixel, 4);
        }
    }
    cairo_surface_mark_dirty(plane);
    cairo_save(cr);
    cairo_rectangle(cr, g.panel.left, g.panel.top, g.panel.width, g.panel.height);
    cairo_clip(cr);
    cairo_translate(cr, g.panel.left, g.panel.top);
    // Each plane pixel then covers width/columns by height/rows panel pixels; the NEAREST filter
    // keeps those blocks sharp instead of interpolated.
    cairo_scale(cr, static_cast<double>(g.panel.width) / g.columns, static_cast<double>(g.panel.height) / g.rows);
    cairo_set_source_surface(cr, plane, 0.0, 0.0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(plane);
}

// The panel position of a keypoint's centre, and pixels per display voxel.
struct Mark {
    double x, y, across, down;
};

Mark keypoint_mark(const Volume& volume, const Orientation& o, const PanelGeometry& g, const Keypoint& k)
{
    const PanelLayout& l = *g.layout;
    const double across = static_cast<double>(g.panel.width) / g.columns;
    const double down = static_cast<double>(g.panel.height) / g.rows;
    double c = display_coordinate(o, volume, k, l.column_axis);
    double r = display_coordinate(o, volume, k, l.row_axis);
    if (l.column_reversed) c = g.columns - 1 - c;
    if (l.row_reversed) r = g.rows - 1 - r;
    // The +0.5 puts the mark at the centre of its display voxel. Example: width 200 over 100
    // columns gives across 2, so display column 10 lands at left + 21.
    return {g.panel.left + (c + 0.5) * across, g.panel.top + (r + 0.5) * down, across, down};
}

// Keypoints within reach, every ellipse before any cross so that no centre
// is hidden under another keypoint's ellipse. Returns how many are within
// reach. Marks far outside the panel are skipped before cairo sees them.
std::int64_t draw_keypoints(cairo_t* cr, const Volume& volume, const Orientation& o, const PanelGeometry& g,
                            const std::vector<Keypoint>& keypoints)
{
    cairo_save(cr);
    cairo_rectangle(cr, g.panel.left, g.panel.top, g.panel.width, g.panel.height);
    cairo_clip(cr);
    // PICTURE_SIDE_LIMIT serves as the bound on mark positions and radii passed to cairo.
    const double reach = static_cast<double>(PICTURE_SIDE_LIMIT);
    std::int64_t count = 0;
    cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
    cairo_set_line_width(cr, 1.5);
    for (const Keypoint& k : keypoints) {
        if (!within_reach(o, k, g)) continue;
        // The count includes keypoints whose mark is skipped below, as long as they are within
        // reach.
        ++count;
        const Mark m = keypoint_mark(volume, o, g, k);
        const double rx = static_cast<double>(k.scale) * m.across, ry = static_cast<double>(k.scale) * m.down;
        // The negated comparisons also reject NaN positions and radii.
        if (!(std::fabs(m.x) < reach && std::fabs(m.y) < reach && rx < reach && ry < reach)) continue;
        // A zero scale is still counted and gets a cross, but no ellipse.
        if (rx <= 0.0 || ry <= 0.0) continue;
        cairo_save(cr);
        cairo_translate(cr, m.x, m.y);
        cairo_scale(cr, rx, ry);
        cairo_new_path(cr);
        cairo_arc(cr, 0.0, 0.0, 1.0, 0.0, 2.0 * M_PI);
        // Restoring before the stroke keeps the 1.5-pixel line width in unscaled panel pixels, so
        // the ellipse outline is even rather than stretched with the radii.
        cairo_restore(cr);
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 1.0, 1.0, 0.0);
    cairo_set_line_width(cr, 1.0);
    for (const Keypoint& k : keypoints) {
        if (!within_reach(o, k, g)) continue;
        const Mark m = keypoint_mark(volume, o, g, k);
        if (!(std::fabs(m.x) < reach && std::fabs(m.y) < reach)) continue;
        cairo_move_to(cr, m.x - CROSS_ARM, m.y);
        cairo_line_to(cr, m.x + CROSS_ARM, m.y);
        cairo_move_to(cr, m.x, m.y - CROSS_ARM);
        cairo_line_to(cr, m.x, m.y + CROSS_ARM);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
    return count;
}

// Text centred on (x, y).
void draw_letter(cairo_t* cr, const char* text, double x, double y)
{
    if (text[0] == '\0') return;
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    // Subtracting the bearings centres the ink box itself rather than the text origin, and
    // rounding puts the text on whole pixels.
    cairo_move_to(cr, std::round(x - extents.width / 2.0 - extents.x_bearing),
                  std::round(y - extents.height / 2.0 - extents.y_bearing));
    cairo_show_text(cr, text);
}

void draw_letters(cairo_t* cr, const PanelGeometry& g)
{
    const PicturePanel& p = g.panel;
    // Each letter is centred in the middle of the margin, half of MARGIN out from the panel edge.
    const double half = MARGIN / 2.0;
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    draw_letter(cr, g.layout->left, p.left - half, p.top + p.height / 2.0);
    draw_letter(cr, g.layout->right, p.left + p.width + half, p.top + p.height / 2.0);
    draw_letter(cr, g.layout->top, p.left + p.width / 2.0, p.top - half);
    draw_letter(cr, g.layout->bottom, p.left + p.width / 2.0, p.top + p.height + half);
}

void ignore_png_warning(png_structp, png_const_charp) {}

// A libpng error callback must not return; png_longjmp jumps back to the setjmp in encode_rows.
[[noreturn]] void fail_png(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void append_png_bytes(png_structp png, png_bytep bytes, png_size_t length)
{
    // The io pointer is the std::string that encode_rows registers with png_set_write_fn.
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(bytes), length);
}

void flush_nothing(png_structp) {}

}  // namespace

void release_font_caches()
{
    cairo_debug_reset_static_data();
    FcFini();
}

int picture_program_main(const char* name, int (*run)(int argc, char** argv), int argc, char** argv)
{
    try {
        // The caches are released only when run returns normally; after an exception they are left
        // as they are.
        const int status = run(argc, argv);
        release_font_caches();
        return status;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", name);
    } catch (const std::length_error& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
    }
    return 1;
}

Orientation voxel_orientation()
{
    // Not anatomical, voxel axes in order, nothing flipped, spacing 1 on every axis.
    return {false, {0, 1, 2}, {false, false, false}, {1.0, 1.0, 1.0}};
}

int orientation_from_affine(const double (&affine)[4][4], Orientation& orientation)
{
    double length[3] = {0.0, 0.0, 0.0};
    for (int a = 0; a < 3; ++a) {
        // Column a of the 3x3 part is voxel axis a's step in mm, so its length is that axis's
        // spacing; a zero, infinite or NaN length returns 0 with orientation untouched.
        length[a] = std::sqrt(affine[0][a] * affine[0][a] + affine[1][a] * affine[1][a] + affine[2][a] * affine[2][a]);
        if (!std::isfinite(length[a]) || !(length[a] > 0.0)) return 0;
    }
    int best = 0;
    double best_sum = -1.0;
    for (int p = 0; p < 6; ++p) {
        double sum = 0.0;
        for (int d = 0; d < 3; ++d) {
            const int a = PERMUTATIONS[p][d];
            // Each term is the absolute cosine between display axis d and voxel axis a, so a
            // perfectly aligned permutation scores 3.
            sum += std::fabs(affine[d][a]) / length[a];
        }
        // Strict comparison keeps the earliest permutation on a tie, so the tie order of
        // PERMUTATIONS decides.
        if (sum > best_sum) {
            best_sum = sum;
            best = p;
        }
    }
    Orientation o{};
    o.anatomical = true;
    for (int d = 0; d < 3; ++d) {
        const int a = PERMUTATIONS[best][d];
        o.voxel_axis[d] = a;
        // Example: affine[1][0] = 2, affine[0][1] = -1 and affine[2][2] = 3 select {1, 0, 2} with
        // a score of 3, flipped {true, false, false} and spacing {1, 2, 3}.
        o.flipped[d] = affine[d][a] < 0.0;
        o.spacing[d] = length[a];
    }
    orientation = o;
    return 1;
}

int draw_picture(const Volume& volume, const Orientation& orientation, const std::vector<Keypoint>& keypoints,
                 const PictureOptions& options, Picture& picture)
{
    // On voxel axes the radiological option has no effect.
    const PanelLayout* layouts =
        !orientation.anatomical ? VOXEL_AXES : options.radiological ? RADIOLOGICAL : NEUROLOGICAL;
    int display_size[3];
    for (int d = 0; d < 3; ++d) display_size[d] = voxel_size(volume, orientation.voxel_axis[d]);

    // Pixels per mm: zoom pixels per voxel along the finest axis.
    const double finest = std::min({orientation.spacing[0], orientation.spacing[1], orientation.spacing[2]});
    double longest = 0.0;
    // Example: spacing {1, 1, 2} and sizes {100, 100, 50} give finest 1 and longest 100 in
    // finest-voxel units.
    for (int d = 0; d < 3; ++d) longest = std::max(longest, display_size[d] * orientation.spacing[d] / finest);
    int zoom = std::clamp(options.zoom, 0, ZOOM_LIMIT);
    if (zoom == 0)
        zoom = static_cast<int>(std::clamp(std::ceil(std::max(options.min_pixels, 1) / longest), 1.0, double{DEFAULT_ZOOM_LIMIT}));
    const double pixels_per_mm = zoom / finest;

    PanelGeometry geometry[3];
    double width = 0.0, height = 0.0;
    for (int i = 0; i < 3; ++i) {
        const PanelLayout& l = layouts[i];
        PanelGeometry& g = geometry[i];
        g.layout = &l;
        g.columns = display_size[l.column_axis];
        g.rows = display_size[l.row_axis];
        const double w = std::max(1.0, std::round(g.columns * orientation.spacing[l.column_axis] * pixels_per_mm));
        const double h = std::max(1.0, std::round(g.rows * orientation.spacing[l.row_axis] * pixels_per_mm));
        // The negated comparison also rejects NaN; returning 0 here leaves picture untouched.
        if (!(w <= PICTURE_SIDE_LIMIT && h <= PICTURE_SIDE_LIMIT)) return 0;
        const int n = display_size[l.normal_axis];
        const int denominator = std::max(options.denominator, 1);
        // Example: 50 slices and 1/2 give slice 25; a negative result clamps to 0 and one past the
        // end to n-1. A denominator below 1 counts as 1.
        const std::int64_t position =
            std::clamp<std::int64_t>(std::int64_t{n} * options.numerator / denominator, 0, n - 1);
        g.display_position = static_cast<int>(position);
        g.panel.name = l.name;
        // Panels run left to right, each with MARGIN on both sides, so a panel's left edge is the
        // width so far plus one MARGIN.
        g.panel.left = static_cast<int>(width) + MARGIN;
        g.panel.top = MARGIN;
        g.panel.width = static_cast<int>(w);
        g.panel.height = static_cast<int>(h);
        g.panel.normal_voxel_axis = orientation.voxel_axis[l.normal_axis];
        // The position is reported as a voxel index, undoing any flip of the normal axis.
        g.panel.position = static_cast<int>(voxel_index(orientation, volume, l.normal_axis, g.display_position));
        width += w + 2 * MARGIN;
        height = std::max(height, h + 2 * MARGIN);
        if (width > PICTURE_SIDE_LIMIT) return 0;
    }

    Canvas canvas;
    canvas.surface = create_surface(static_cast<int>(width), static_cast<int>(height));
    canvas.cr = cairo_create(canvas.surface);
    // cairo_create returns a context in an error state rather than null, so its status is checked.
    if (cairo_status(canvas.cr) != CAIRO_STATUS_SUCCESS) throw std::bad_alloc();
    cairo_set_source_rgb(canvas.cr, 0.0, 0.0, 0.0);
    cairo_paint(canvas.cr);
    cairo_select_font_face(canvas.cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(canvas.cr, LETTER_SIZE);
    if (options.compact) {
        // Compact mode turns antialiasing off for shapes and text alike, so edges use only the
        // drawn colours.
        cairo_set_antialias(canvas.cr, CAIRO_ANTIALIAS_NONE);
        cairo_font_options_t* font = cairo_font_options_create();
        cairo_font_options_set_antialias(font, CAIRO_ANTIALIAS_NONE);
        cairo_set_font_options(canvas.cr, font);
        cairo_font_options_destroy(font);
    }

    // One window for the whole volume gives all three panels the same grey scale.
    const Window window = compute_window(volume);
    for (PanelGeometry& g : geometry) {
        draw_plane(canvas.cr, volume, orientation, g, window, options.compact);
        g.panel.keypoints = draw_keypoints(canvas.cr, volume, orientation, g, keypoints);
        if (options.labels) draw_letters(canvas.cr, g);
    }
    cairo_surface_flush(canvas.surface);
    // cairo latches drawing errors in the context status, so one check after all drawing covers
    // every panel.
    if (cairo_status(canvas.cr) != CAIRO_STATUS_SUCCESS) throw std::bad_alloc();

    Picture result;
    result.width = static_cast<int>(width);
    result.height = static_cast<int>(height);
    // Rows are packed at 3 bytes per pixel, without cairo's stride padding.
    result.rgb.resize(static_cast<std::size_t>(result.width) * static_cast<std::size_t>(result.height) * 3);
    const unsigned char* data = cairo_image_surface_get_data(canvas.surface);
    const int stride = cairo_image_surface_get_stride(canvas.surface);
    unsigned char* out = result.rgb.data();
    for (int row = 0; row < result.height; ++row)
        for (int column = 0; column < result.width; ++column, out += 3) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(row) * stride + std::ptrdiff_t{column} * 4, 4);
            out[0] = static_cast<unsigned char>(pixel >> 16);
            out[1] = static_cast<unsigned char>(pixel >> 8);
            out[2] = static_cast<unsigned char>(pixel);
        }
    for (int i = 0; i < 3; ++i) result.panels[i] = geometry[i].panel;
    // picture is assigned only here, so every failing path leaves the caller's value as it was.
    picture = std::move(result);
    return 1;
}

namespace {

// Rows of `width` pixels, RGB or palette indices when `palette` is given, as
// a PNG file in `png`. Returns 1, or 0 when libpng fails (png untouched).
int encode_rows(int width, int height, const unsigned char* const* rows, const std::vector<png_color>* palette,
                std::string& png)
{
    std::string bytes;
    // fail_png replaces libpng's default error handling; warnings are dropped.
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail_png, ignore_png_warning);
    if (writer == nullptr) return 0;
    png_infop info = png_create_info_struct(writer);
    if (info == nullptr) {
        png_destroy_write_struct(&writer, nullptr);
        return 0;
    }
    // Nothing between here and the jumps owns resources but libpng's own.
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        return 0;
    }
    // Output collects in a local string that is moved into png only after a complete write.
    png_set_write_fn(writer, &bytes, append_png_bytes, flush_nothing);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 palette != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Each row byte is then an index into this PLTE table.
    if (palette != nullptr) png_set_PLTE(writer, info, palette->data(), static_cast<int>(palette->size()));
    png_write_info(writer, info);
    // libpng takes the rows as writable pointers but only reads them.
    png_write_image(writer, const_cast<png_bytepp>(rows));
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    png = std::move(bytes);
    return 1;
}

}  // namespace

int encode_png(const Picture& picture, std::string& png)
{
    // A palette of the colours in order of first appearance, when there
    // are at most 256 of them.
    std::vector<png_color> palette;
    std::vector<unsigned char> indices;
    {
        std::map<std::uint32_t, unsigned char> index_of;
        const std::size_t pixels = picture.rgb.size() / 3;
        indices.resize(pixels);
        // The palette.size() <= 256 test stops the loop once the 257th colour has been seen.
        for (std::size_t i = 0; i < pixels && palette.size() <= 256; ++i) {
            const unsigned char* p = picture.rgb.data() + 3 * i;
            const std::uint32_t key = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            const auto found = index_of.find(key);
            if (found != index_of.end()) {
                indices[i] = found->second;
                continue;
            }
            if (palette.size() == 256) {
                palette.push_back({});  // one too many: RGB after all
                break;
            }
            // Example: a picture whose pixels are black, grey, black, red gets palette {black,
            // grey, red} and indices 0, 1, 0, 2.
            index_of.emplace(key, static_cast<unsigned char>(palette.size()));
            indices[i] = static_cast<unsigned char>(palette.size());
            palette.push_back({p[0], p[1], p[2]});
        }
    }
    // After the break the palette holds 257 entries, which selects RGB output from the original
    // bytes.
    const bool indexed = palette.size() <= 256;
    const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * (indexed ? 1 : 3);
    const unsigned char* base = indexed ? indices.data() : picture.rgb.data();
    std::vector<const unsigned char*> rows(static_cast<std::size_t>(picture.height));
    // The row pointers point into indices or picture.rgb without copying, so both must outlive
    // encode_rows.
    for (int r = 0; r < picture.height; ++r) rows[static_cast<std::size_t>(r)] = base + static_cast<std::size_t>(r) * row_bytes;
    return encode_rows(picture.width, picture.height, rows.data(), indexed ? &palette : nullptr, png);
}

int encode_rgb_png(int width, int height, const unsigned char* const* rows, std::string& png)
{
    // The rows must already be RGB, 3 bytes per pixel and width pixels long, since no palette is
    // built here.
    return encode_rows(width, height, rows, nullptr, png);
}

}  // namespace quorvex
