// quorvex-view: draws the keypoints of a keypoint file over the three middle
// planes of the volume they were found in, as one PNG picture.
//
//   quorvex-view VOLUME KEYPOINTS OUT.png [--zoom N] [--radiological] [--voxel-axes]
//
// A volume with an affine (NIfTI) is shown on its closest anatomical axes:
// axial, coronal and sagittal panels drawn by the picture library
// (tools/picture.h), with orientation letters, each panel at the physical
// aspect of its voxels. Standard output then names each panel, the voxel
// plane it shows, where it lies in the picture and how many keypoints it
// shows. --radiological puts the subject's right on the left; --voxel-axes
// draws such a volume on its voxel axes as below.
//
// Any other volume keeps the voxel layout: left to right, the x-y plane at
// z = Z/2, the x-z plane at y = Y/2 and the y-z plane at x = X/2, each voxel
// a zoom x zoom block, 8 black pixels between the panels. Intensities are windowed to the 1st..99th percentile of the
// finite samples. A keypoint whose distance to a plane along its normal is at
// most its scale is drawn on that panel: a red circle of radius scale*zoom
// pixels and a yellow cross on its centre. Standard output names the planes,
// how many keypoints each shows, and the picture written; any failure is one
// line on standard error, exit status 1, and no picture.


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "picture.h"
#include "quorvex/quorvex.h"
#include "raster/raster.h"
#include "volume/volume.h"

namespace {

using quorvex::Keypoint;
using quorvex::Raster;
using quorvex::Volume;

constexpr int ZOOM_MIN = 1;
constexpr int ZOOM_MAX = 64;
// The default zoom makes the longest axis at least this many pixels ...
constexpr int DEFAULT_MIN_PIXELS = 256;
// ... but never magnifies more than this.
constexpr int DEFAULT_ZOOM_MAX = 16;
constexpr int PANEL_GAP = 8;
constexpr std::int64_t PICTURE_SIDE_MAX = 32768;

constexpr unsigned char RED[3] = {255, 0, 0};
constexpr unsigned char YELLOW[3] = {255, 255, 0};
constexpr int CROSS_ARM = 2;

struct Options {
    const char* volume_path;
    const char* keypoint_path;
    const char* picture_path;
    int zoom;  // 0: chosen from the volume's size
    bool radiological;
    bool voxel_axes;  // the voxel layout even for a volume with an affine
};

// The intensity window: finite samples map linearly from p1..p99 onto
// 0..255. `open` is false when p99 <= p1 (or there are no finite samples).
struct Window {
    double p1, p99;
    bool open;
};

// Where a panel sits in the picture, in pixels.
struct Panel {
    int left;
    int width;
    int height;
};

void print_usage()
{
    std::fprintf(stderr, "quorvex-view: usage: quorvex-view VOLUME KEYPOINTS OUT.png [--zoom N] [--radiological] "
                         "[--voxel-axes]\n");
}

// A decimal integer of digits only, within [low, high]. Returns 1 and sets
// value, or 0 (value untouched).
[[nodiscard]] int parse_bounded_integer(const char* text, std::int64_t low, std::int64_t high, std::int64_t& value)
{
    std::int64_t n = 0;
    const char* p = text;
    if (*p == '\0') return 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > high) return 0;
    }
    if (n < low) return 0;
    value = n;
    return 1;
}

// Reads the command line. Returns 1, or 0 after printing the reason (usage
// text or a bad zoom).
[[nodiscard]] int parse_options(int argc, char** argv, Options& options)
{
    options = {nullptr, nullptr, nullptr, 0, false, false};
    const char* paths[3] = {nullptr, nullptr, nullptr};
    int path_count = 0;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!options_ended && std::strcmp(argument, "--") == 0) {
            options_ended = true;
        } else if (!options_ended && std::strcmp(argument, "--zoom") == 0) {
            if (i + 1 >= argc) {
                print_usage();
                return 0;
            }
            std::int64_t zoom = 0;
            if (!parse_bounded_integer(argv[i + 1], ZOOM_MIN, ZOOM_MAX, zoom)) {
                std::fprintf(stderr, "quorvex-view: bad zoom: %s (expected %d..%d)\n", argv[i + 1], ZOOM_MIN,
                             ZOOM_MAX);
                return 0;
            }
            options.zoom = static_cast<int>(zoom);
            ++i;
        } else if (!options_ended && std::strcmp(argument, "--radiological") == 0) {
            options.radiological = true;
        } else if (!options_ended && std::strcmp(argument, "--voxel-axes") == 0) {
            options.voxel_axes = true;
        } else if (!options_ended && argument[0] == '-' && argument[1] != '\0') {
            print_usage();
            return 0;
        } else {
            if (path_count == 3) {
                print_usage();
                return 0;
            }
            paths[path_count++] = argument;
        }
    }
    if (path_count != 3) {
        print_usage();
        return 0;
    }
    options.volume_path = paths[0];
    options.keypoint_path = paths[1];
    options.picture_path = paths[2];
    return 1;
}

// The smallest zoom that gives the longest axis DEFAULT_MIN_PIXELS pixels,
// within 1..DEFAULT_ZOOM_MAX.
int default_zoom(const Volume& volume)
{
    const std::int64_t longest = std::max({std::int64_t{volume.x}, std::int64_t{volume.y}, std::int64_t{volume.z}});
    const std::int64_t zoom = (DEFAULT_MIN_PIXELS + longest - 1) / longest;
    return static_cast<int>(std::clamp<std::int64_t>(zoom, 1, DEFAULT_ZOOM_MAX));
}

// The 1st and 99th percentiles of the finite samples, by nearest rank on the
// sorted samples: indices floor((n-1)/100) and floor(99(n-1)/100), computed
// in integers so no rounding moves them.
Window compute_window(const Volume& volume)
{
    const std::int64_t n_all = quorvex::volume_element_count(volume);
    const std::size_t n_samples = static_cast<std::size_t>(n_all);
    std::size_t n_finite = 0;
    for (std::size_t i = 0; i < n_samples; ++i) n_finite += std::isfinite(volume.data[i]) ? 1u : 0u;
    if (n_finite == 0) return {0.0, 0.0, false};
    std::vector<float> finite;
    finite.reserve(n_finite);
    for (std::size_t i = 0; i < n_samples; ++i)
        if (std::isfinite(volume.data[i])) finite.push_back(volume.data[i]);
    const std::size_t low = (n_finite - 1) / 100;
    const std::size_t high = (99 * (n_finite - 1)) / 100;
    const auto high_at = finite.begin() + static_cast<std::ptrdiff_t>(high);
    std::nth_element(finite.begin(), high_at, finite.end());
    // Everything before `high` is now no larger than it, so the low rank lies there.
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(low), high_at);
    const double p1 = static_cast<double>(finite[low]);
    const double p99 = static_cast<double>(finite[high]);
    return {p1, p99, p99 > p1};
}

// The grey level of a sample: NaN is 0; in an empty window every finite
// sample is 128; otherwise (v - p1)/(p99 - p1)*255, clamped to 0..255 and
// rounded half up. Infinities fall outside any window: -inf is 0, +inf 255.
unsigned char grey_level(float sample, const Window& window)
{
    if (std::isnan(sample)) return 0;
    if (std::isinf(sample)) return sample > 0.0f ? 255 : 0;
    if (!window.open) return 128;
    const double g = (static_cast<double>(sample) - window.p1) * 255.0 / (window.p99 - window.p1);
    if (g <= 0.0) return 0;
    if (g >= 255.0) return 255;
    return static_cast<unsigned char>(std::floor(g + 0.5));
}

unsigned char* pixel_at(const Raster& picture, int column, int row)
{
    return picture.pixels + static_cast<std::ptrdiff_t>(row) * picture.stride + static_cast<std::ptrdiff_t>(column) * 3;
}

// Sets pixel (column, row) of the panel, ignoring positions outside it.
void panel_set(const Raster& picture, const Panel& panel, std::int64_t column, std::int64_t row,
               const unsigned char (&colour)[3])
{
    if (column < 0 || column >= panel.width || row < 0 || row >= panel.height) return;
    unsigned char* p = pixel_at(picture, panel.left + static_cast<int>(column), static_cast<int>(row));
    p[0] = colour[0];
    p[1] = colour[1];
    p[2] = colour[2];
}

// Clips the pixel range [ceil(first), floor(last)] to [0, size-1]. Returns 1
// with the bounds, or 0 when nothing remains. NaN bounds and bounds far
// outside the panel are handled before any conversion to an integer.
[[nodiscard]] int clip_range(double first, double last, int size, std::int64_t& begin, std::int64_t& end)
{
    first = std::ceil(first);
    last = std::floor(last);
    if (!(first <= last) || !(last >= 0.0) || !(first <= static_cast<double>(size - 1))) return 0;
    begin = first < 0.0 ? 0 : static_cast<std::int64_t>(first);
    end = last > static_cast<double>(size - 1) ? size - 1 : static_cast<std::int64_t>(last);
    return 1;
}

// Fills the panel pixels of one row whose centres lie in [a, b] (panel x).
void fill_span(const Raster& picture, const Panel& panel, std::int64_t row, double a, double b,
               const unsigned char (&colour)[3])
{
    std::int64_t begin = 0, end = 0;
    if (!clip_range(a - 0.5, b - 0.5, panel.width, begin, end)) return;
    for (std::int64_t column = begin; column <= end; ++column) panel_set(picture, panel, column, row, colour);
}

// A circle one pixel wide: the pixels whose centres lie within half a pixel
// of radius `radius` around (cx, cy), in panel pixels. Done row by row, so
// the work is bounded by the panel however large the circle is.
void draw_circle(const Raster& picture, const Panel& panel, double cx, double cy, double radius)
{
    const double outer = radius + 0.5;
    const double inner = radius - 0.5;
    std::int64_t first_row = 0, last_row = 0;
    if (!clip_range(cy - outer - 0.5, cy + outer - 0.5, panel.height, first_row, last_row)) return;
    for (std::int64_t row = first_row; row <= last_row; ++row) {
        const double dy = static_cast<double>(row) + 0.5 - cy;
        const double outer_sq = outer * outer - dy * dy;
        if (!(outer_sq >= 0.0)) continue;
        const double outer_dx = std::sqrt(outer_sq);
        const double inner_sq = inner > 0.0 ? inner * inner - dy * dy : 0.0;
        const double inner_dx = inner_sq > 0.0 ? std::sqrt(inner_sq) : 0.0;
        fill_span(picture, panel, row, cx - outer_dx, cx - inner_dx, RED);
        fill_span(picture, panel, row, cx + inner_dx, cx + outer_dx, RED);
    }
}

// A plus sign with arms of CROSS_ARM pixels on the pixel holding (cx, cy).
void draw_cross(const Raster& picture, const Panel& panel, double cx, double cy)
{
    const double column = std::floor(cx);
    const double row = std::floor(cy);
    const double reach = static_cast<double>(CROSS_ARM);
    if (!(column >= -reach && column < panel.width + reach && row >= -reach && row < panel.height + reach)) return;
    const auto c = static_cast<std::int64_t>(column);
    const auto r = static_cast<std::int64_t>(row);
    for (std::int64_t k = -CROSS_ARM; k <= CROSS_ARM; ++k) {
        panel_set(picture, panel, c + k, r, YELLOW);
        panel_set(picture, panel, c, r + k, YELLOW);
    }
}

// One of the three middle planes: the voxel axes along the panel's columns
// and rows, and the fixed coordinate along the plane's normal.
struct Plane {
    int column_axis;  // 0 = x, 1 = y, 2 = z
    int row_axis;
    int normal_axis;
    int position;  // the normal coordinate of the plane
};

double keypoint_coordinate(const Keypoint& keypoint, int axis)
{
    return static_cast<double>(axis == 0 ? keypoint.x : axis == 1 ? keypoint.y : keypoint.z);
}

int volume_size(const Volume& volume, int axis)
{
    return axis == 0 ? volume.x : axis == 1 ? volume.y : volume.z;
}

// Within reach: the distance to the plane along its normal is at most the scale.
bool within_reach(const Keypoint& keypoint, const Plane& plane)
{
    return std::fabs(keypoint_coordinate(keypoint, plane.normal_axis) - plane.position) <=
           static_cast<double>(keypoint.scale);
}

// Paints the plane's voxels as grey blocks of zoom x zoom pixels.
void draw_plane(const Raster& picture, const Panel& panel, const Volume& volume, const Plane& plane,
                const Window& window, int zoom)
{
    const int columns = volume_size(volume, plane.column_axis);
    const int rows = volume_size(volume, plane.row_axis);
    std::vector<unsigned char> levels(static_cast<std::size_t>(columns));
    for (int v = 0; v < rows; ++v) {
        for (int u = 0; u < columns; ++u) {
            int at[3] = {0, 0, 0};
            at[plane.column_axis] = u;
            at[plane.row_axis] = v;
            at[plane.normal_axis] = plane.position;
            const float sample = quorvex::volume_value_at(volume, at[0], at[1], at[2]);
            levels[static_cast<std::size_t>(u)] = grey_level(sample, window);
        }
        for (int dy = 0; dy < zoom; ++dy) {
            unsigned char* p = pixel_at(picture, panel.left, v * zoom + dy);
            for (int u = 0; u < columns; ++u)
                for (int dx = 0; dx < zoom; ++dx, p += 3)
                    p[0] = p[1] = p[2] = levels[static_cast<std::size_t>(u)];
        }
    }
}

// Draws the keypoints within reach of the plane on its panel, every circle
// before any cross so that no centre is hidden by another keypoint's circle.
// Returns how many keypoints are within reach, drawn or clipped away.
std::int64_t draw_keypoints(const Raster& picture, const Panel& panel, const std::vector<Keypoint>& keypoints,
                            const Plane& plane, int zoom)
{
    const double z = static_cast<double>(zoom);
    std::int64_t count = 0;
    for (const Keypoint& k : keypoints) {
        if (!within_reach(k, plane)) continue;
        ++count;
        draw_circle(picture, panel, (keypoint_coordinate(k, plane.column_axis) + 0.5) * z,
                    (keypoint_coordinate(k, plane.row_axis) + 0.5) * z, static_cast<double>(k.scale) * z);
    }
    for (const Keypoint& k : keypoints)
        if (within_reach(k, plane))
            draw_cross(picture, panel, (keypoint_coordinate(k, plane.column_axis) + 0.5) * z,
                       (keypoint_coordinate(k, plane.row_axis) + 0.5) * z);
    return count;
}

// Writes the picture to `path`, all or nothing and synced to disk
// (base/atomic_file.h).
// Returns 1, or 0 with the path as it was: a regular file keeps its previous
// content, a new path stays absent (a device such as /dev/full stays).
[[nodiscard]] int write_png(const Raster& picture, const char* path)
{
    std::vector<const unsigned char*> rows(static_cast<std::size_t>(picture.height));
    for (int r = 0; r < picture.height; ++r) rows[static_cast<std::size_t>(r)] = pixel_at(picture, 0, r);
    std::string png;
    if (!quorvex::encode_rgb_png(picture.width, picture.height, rows.data(), png)) return 0;
    quorvex::AtomicFile out;
    if (quorvex::atomic_file_open(out, path, "wb", quorvex::AtomicFileSync::synced) != 0) return 0;
    if (std::fwrite(png.data(), 1, png.size(), out.file) != png.size()) {
        quorvex::atomic_file_abandon(out);
        return 0;
    }
    return quorvex::atomic_file_commit(out) == 0 ? 1 : 0;
}

const char* const AXIS_NAMES[3] = {"x", "y", "z"};

// The anatomical picture through the picture library; its messages and
// failures are those of the voxel layout.
int write_oriented_picture(const Volume& volume, const quorvex::Orientation& orientation,
                           const std::vector<Keypoint>& keypoints, const Options& options)
{
    quorvex::PictureOptions picture_options;
    picture_options.radiological = options.radiological;
    picture_options.zoom = options.zoom;
    quorvex::Picture picture;
    if (!quorvex::draw_picture(volume, orientation, keypoints, picture_options, picture)) {
        std::fprintf(stderr, "quorvex-view: picture too large: more than %d pixels on a side\n",
                     quorvex::PICTURE_SIDE_LIMIT);
        return 1;
    }
    Raster view;
    quorvex::raster_init(view);
    (void)quorvex::raster_attach(view, picture.height, picture.width, picture.width * 3, 24,
                                 picture.rgb.data());  // always 1
    if (!write_png(view, options.picture_path)) {
        std::fprintf(stderr, "quorvex-view: could not write %s\n", options.picture_path);
        return 1;
    }
    for (const quorvex::PicturePanel& p : picture.panels)
        std::printf("%s plane %s=%d at %d,%d (%d x %d): %lld keypoints\n", p.name, AXIS_NAMES[p.normal_voxel_axis],
                    p.position, p.left, p.top, p.width, p.height, static_cast<long long>(p.keypoints));
    std::printf("Wrote %s (%d x %d)\n", options.picture_path, picture.width, picture.height);
    return 0;
}

int run(int argc, char** argv)
{
    Options options{};
    if (!parse_options(argc, argv, options)) return 1;

    quorvex::LoadedVolume loaded;
    try {
        loaded = quorvex::load_volume(options.volume_path);
    } catch (const quorvex::LoadError&) {
        std::fprintf(stderr, "quorvex-view: could not read volume: %s\n", options.volume_path);
        return 1;
    }
    const Volume volume = quorvex::volume_view(loaded.volume);

    std::vector<Keypoint> keypoints;
    try {
        keypoints = quorvex::read_keypoint_file(options.keypoint_path);
    } catch (const quorvex::LoadError&) {
        std::fprintf(stderr, "quorvex-view: bad keypoint file: %s\n", options.keypoint_path);
        return 1;
    }

    quorvex::Orientation orientation{};
    if (loaded.has_affine && !options.voxel_axes && quorvex::orientation_from_affine(loaded.affine, orientation))
        return write_oriented_picture(volume, orientation, keypoints, options);

    const int zoom = options.zoom != 0 ? options.zoom : default_zoom(volume);
    const std::int64_t width = std::int64_t{zoom} * (2 * std::int64_t{volume.x} + volume.y) + 2 * PANEL_GAP;
    const std::int64_t height = std::int64_t{zoom} * std::max(volume.y, volume.z);
    if (width > PICTURE_SIDE_MAX || height > PICTURE_SIDE_MAX) {
        std::fprintf(stderr, "quorvex-view: picture too large: %lld x %lld pixels (at most %lld per side)\n",
                     static_cast<long long>(width), static_cast<long long>(height),
                     static_cast<long long>(PICTURE_SIDE_MAX));
        return 1;
    }

    // The picture lives in a vector: at 32768 x 32768 it exceeds what an
    // owning Raster may hold, so the Raster is only a view of it.
    std::vector<unsigned char> storage(static_cast<std::size_t>(width * height * 3), 0);
    Raster picture;
    quorvex::raster_init(picture);
    (void)quorvex::raster_attach(picture, static_cast<int>(height), static_cast<int>(width),
                                 static_cast<int>(width * 3), 24, storage.data());  // always 1

    const Window window = compute_window(volume);
    const Plane planes[3] = {
        {0, 1, 2, volume.z / 2},  // x-y
        {0, 2, 1, volume.y / 2},  // x-z
        {1, 2, 0, volume.x / 2},  // y-z
    };
    const char* const plane_names[3] = {"x-y plane z", "x-z plane y", "y-z plane x"};
    std::int64_t counts[3] = {0, 0, 0};
    int left = 0;
    for (int i = 0; i < 3; ++i) {
        const Plane& plane = planes[i];
        const Panel panel = {left, zoom * volume_size(volume, plane.column_axis),
                             zoom * volume_size(volume, plane.row_axis)};
        draw_plane(picture, panel, volume, plane, window, zoom);
        counts[i] = draw_keypoints(picture, panel, keypoints, plane, zoom);
        left += panel.width + PANEL_GAP;
    }

    if (!write_png(picture, options.picture_path)) {
        std::fprintf(stderr, "quorvex-view: could not write %s\n", options.picture_path);
        return 1;
    }
    for (int i = 0; i < 3; ++i)
        std::printf("%s=%d: %lld keypoints\n", plane_names[i], planes[i].position, static_cast<long long>(counts[i]));
    std::printf("Wrote %s (%lld x %lld)\n", options.picture_path, static_cast<long long>(width),
                static_cast<long long>(height));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return quorvex::picture_program_main("quorvex-view", run, argc, argv);
}
