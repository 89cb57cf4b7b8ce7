// quorvex-view, run as a child process: keypoints found by the built quorvex
// drawn over a planted blob, a table of failing command lines and inputs, and
// the percentile window checked pixel by pixel against one computed here.

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quorvex_test::ChildRun;
using quorvex_test::read_file;
using quorvex_test::run_child;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;
using quorvex_test::write_floats;

constexpr int GAP = 8;  // black pixels between the panels

// A decoded picture, three bytes per pixel, rows top to bottom.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> bytes;

    const unsigned char* at(int column, int row) const
    {
        return bytes.data() + (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(column)) * 3;
    }
    bool is(int column, int row, int r, int g, int b) const
    {
        const unsigned char* p = at(column, row);
        return p[0] == r && p[1] == g && p[2] == b;
    }
    bool is_grey(int column, int row) const
    {
        const unsigned char* p = at(column, row);
        return p[0] == p[1] && p[1] == p[2];
    }
};

std::uint32_t big_endian_32(const std::string& bytes, std::size_t offset)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return v;
}

// Reads a PNG, first checking from its header chunk that it is 8-bit RGB
// without interlacing. Failures are reported as test failures.
Rgb read_png(const std::string& path)
{
    Rgb picture;
    const std::string file = read_file(path);
    const std::string signature = "\x89PNG\r\n\x1a\n";
    if (file.size() < 33 || file.compare(0, 8, signature) != 0 || file.compare(12, 4, "IHDR") != 0) {
        ADD_FAILURE() << path << " is not a PNG file";
        return picture;
    }
    EXPECT_EQ(file[24], 8) << "bit depth";
    EXPECT_EQ(file[25], PNG_COLOR_TYPE_RGB) << "colour type";
    EXPECT_EQ(file[28], PNG_INTERLACE_NONE) << "interlace method";

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << "libpng cannot read " << path << ": " << image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng cannot decode " << path << ": " << image.message;
        png_image_free(&image);
        return picture;
    }
    EXPECT_EQ(image.width, big_endian_32(file, 16));
    EXPECT_EQ(image.height, big_endian_32(file, 20));
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.bytes = std::move(bytes);
    return picture;
}

// A volume as the tests build it: X*Y*Z voxels of `features` floats each,
// feature fastest, then x, y, z.
struct TestVolume {
    int x, y, z, features;
    std::vector<float> values;

    float at(int i, int j, int k) const
    {
        return values[(((static_cast<std::size_t>(k) * static_cast<std::size_t>(y) + static_cast<std::size_t>(j)) *
                            static_cast<std::size_t>(x) +
                        static_cast<std::size_t>(i)) *
                       static_cast<std::size_t>(features))];
    }
};

// STEM.txt describing the volume and STEM.bin with its samples.
void write_volume(const std::string& stem, const TestVolume& volume)
{
    std::ostringstream description;
    description << "Features:\t" << volume.features << "\nx:\t" << volume.x << "\ny:\t" << volume.y
                << "\nz:\t" << volume.z << "\ndata: " << stem << ".bin\n";
    write_file(stem + ".txt", description.str());
    write_floats(stem + ".bin", volume.values);
}

struct Keypoint {
    double x, y, z, scale;
};

std::vector<Keypoint> read_keypoint_file(const std::string& path)
{
    std::istringstream in(read_file(path));
    std::string line;
    std::vector<Keypoint> keypoints;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("Features: ", 0), 0u) << path;
    const std::size_t count = std::stoul(line.substr(10));
    std::getline(in, line);
    EXPECT_EQ(line, "Scale-space locations [x y z scale]:");
    Keypoint k{};
    while (in >> k.x >> k.y >> k.z >> k.scale) keypoints.push_back(k);
    EXPECT_EQ(keypoints.size(), count) << path;
    return keypoints;
}

std::string view_summary(int z0, std::size_t on_xy, int y0, std::size_t on_xz, int x0, std::size_t on_yz,
                         const std::string& out, int width, int height)
{
    std::ostringstream s;
    s << "x-y plane z=" << z0 << ": " << on_xy << " keypoints\n"
      << "x-z plane y=" << y0 << ": " << on_xz << " keypoints\n"
      << "y-z plane x=" << x0 << ": " << on_yz << " keypoints\n"
      << "Wrote " << out << " (" << width << " x " << height << ")\n";
    return s.str();
}

// ---------------------------------------------------------------------------

TEST(QuorvexView, KeypointOfAPlantedBlobIsMarkedOnItsPlaneOnly)
{
    ScratchDir scratch;
    constexpr int X = 48, Y = 48, Z = 36, ZOOM = 4;
    constexpr double BLOB_X = 12.0, BLOB_Y = 34.0, BLOB_Z = 18.0, SIGMA = 3.0;
    TestVolume volume{X, Y, Z, 1, std::vector<float>(static_cast<std::size_t>(X * Y * Z))};
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < Y; ++j)
            for (int i = 0; i < X; ++i) {
                const double d2 =
                    (i - BLOB_X) * (i - BLOB_X) + (j - BLOB_Y) * (j - BLOB_Y) + (k - BLOB_Z) * (k - BLOB_Z);
                volume.values[static_cast<std::size_t>((k * Y + j) * X + i)] =
                    static_cast<float>(std::exp(-d2 / (2.0 * SIGMA * SIGMA)));
            }
    write_volume("blob", volume);

    const ChildRun found = run_child({QUORVEX_BINARY, "blob.txt", "blob.key"});
    ASSERT_TRUE(found.finished && found.exited);
    ASSERT_EQ(found.status, 0) << found.out;
    const std::vector<Keypoint> keypoints = read_keypoint_file("blob.key");
    ASSERT_FALSE(keypoints.empty());
    const Keypoint* blob = nullptr;
    double nearest = std::numeric_limits<double>::infinity();
    for (const Keypoint& k : keypoints) {
        const double d = std::hypot(k.x - BLOB_X, k.y - BLOB_Y, k.z - BLOB_Z);
        if (d < nearest) {
            nearest = d;
            blob = &k;
        }
    }
    ASSERT_LE(nearest, 1.5) << "quorvex found no keypoint at the blob";

    const ChildRun view = run_child({QUORVEX_VIEW_BINARY, "blob.txt", "blob.key", "view.png", "--zoom", "4"});
    ASSERT_TRUE(view.finished && view.exited);
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.err, "");

    // The planes and what is within reach of each, from the file itself.
    const int z0 = Z / 2, y0 = Y / 2, x0 = X / 2;
    struct PanelInTest {
        int left, width, height;
        double normal_plane;
        double Keypoint::*normal;
        double Keypoint::*column;
        double Keypoint::*row;
        std::vector<const Keypoint*> shown;
    };
    std::vector<PanelInTest> panels = {
        {0, ZOOM * X, ZOOM * Y, static_cast<double>(z0), &Keypoint::z, &Keypoint::x, &Keypoint::y, {}},
        {ZOOM * X + GAP, ZOOM * X, ZOOM * Z, static_cast<double>(y0), &Keypoint::y, &Keypoint::x, &Keypoint::z, {}},
        {2 * ZOOM * X + 2 * GAP, ZOOM * Y, ZOOM * Z, static_cast<double>(x0), &Keypoint::x, &Keypoint::y, &Keypoint::z,
         {}},
    };
    for (PanelInTest& panel : panels)
        for (const Keypoint& k : keypoints)
            if (std::fabs(k.*panel.normal - panel.normal_plane) <= k.scale) panel.shown.push_back(&k);
    ASSERT_GE(panels[0].shown.size(), 1u);

    const int width = ZOOM * (X + X + Y) + 2 * GAP;
    const int height = ZOOM * std::max(Y, Z);
    EXPECT_EQ(view.out, view_summary(z0, panels[0].shown.size(), y0, panels[1].shown.size(), x0,
                                     panels[2].shown.size(), "view.png", width, height));

    const Rgb picture = read_png("view.png");
    ASSERT_EQ(picture.width, width);
    ASSERT_EQ(picture.height, height);

    // The blob's keypoint: a yellow centre, and a red circle of radius
    // scale*zoom, found within a pixel of that radius to the right of it.
    const double cx = (blob->x + 0.5) * ZOOM, cy = (blob->y + 0.5) * ZOOM, radius = blob->scale * ZOOM;
    const int centre_column = static_cast<int>(std::floor(cx)), centre_row = static_cast<int>(std::floor(cy));
    // The centre mark is a plus sign with arms of two pixels.
    for (int d = -2; d <= 2; ++d) {
        EXPECT_TRUE(picture.is(centre_column + d, centre_row, 255, 255, 0)) << d;
        EXPECT_TRUE(picture.is(centre_column, centre_row + d, 255, 255, 0)) << d;
    }
    for (const int dx : {-1, 1})
        for (const int dy : {-1, 1}) EXPECT_FALSE(picture.is(centre_column + dx, centre_row + dy, 255, 255, 0));
    bool red_on_circle = false;
    for (int c = centre_column; c < panels[0].width; ++c)
        if (std::fabs(c + 0.5 - (cx + radius)) <= 1.0)
            red_on_circle = red_on_circle || picture.is(c, centre_row, 255, 0, 0);
    EXPECT_TRUE(red_on_circle) << "no red pixel at radius " << radius << " right of (" << cx << ", " << cy << ")";

    // The grey image is x across and y down: the blob is bright at its own
    // voxel (away from the marker's strokes) and not at the transposed one.
    // Any pixel of a voxel's block that no marker covers shows its grey.
    auto voxel_grey = [&](int i, int j) -> int {
        for (int row = ZOOM * j; row < ZOOM * (j + 1); ++row)
            for (int column = ZOOM * i; column < ZOOM * (i + 1); ++column)
                if (picture.is_grey(column, row)) return picture.at(column, row)[0];
        return -1;
    };
    const int at_blob = voxel_grey(13, 35), transposed = voxel_grey(35, 13);
    ASSERT_GE(at_blob, 0);
    ASSERT_GE(transposed, 0);
    EXPECT_GT(at_blob, transposed);

    // Everywhere: panels grey unless near a keypoint shown on that panel, red
    // and yellow only there, and black outside the panels.
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const PanelInTest* panel = nullptr;
            for (const PanelInTest& p : panels)
                if (column >= p.left && column < p.left + p.width && row < p.height) panel = &p;
            if (panel == nullptr) {
                ASSERT_TRUE(picture.is(column, row, 0, 0, 0)) << "outside the panels at " << column << ", " << row;
                continue;
            }
            if (picture.is_grey(column, row)) continue;
            ASSERT_TRUE(picture.is(column, row, 255, 0, 0) || picture.is(column, row, 255, 255, 0))
                << column << ", " << row;
            bool near_shown = false;
            for (const Keypoint* k : panel->shown) {
                const double dx = column - panel->left + 0.5 - (k->*panel->column + 0.5) * ZOOM;
                const double dy = row + 0.5 - (k->*panel->row + 0.5) * ZOOM;
                near_shown = near_shown || std::hypot(dx, dy) <= std::max(k->scale * ZOOM, 2.0) + 1.5;
            }
            ASSERT_TRUE(near_shown) << "a marker at " << column << ", " << row << " of no keypoint on its plane";
        }
}

// ---------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program
    std::vector<std::pair<std::string, std::string>> files;  // added to the valid vol.* and good.key
    const char* message;                 // how standard error begins
};

std::string keypoint_file(const std::string& lines)
{
    return "Features: 1\nScale-space locations [x y z scale]:\n" + lines;
}

TEST(QuorvexView, FailuresExitWithOneMessageAndNoPicture)
{
    const std::string bad_key = "quorvex-view: bad keypoint file: bad.key\n";
    const std::string usage = "quorvex-view: usage: ";
    const std::vector<FailureCase> cases = {
        {"missing volume", {"none.txt", "good.key", "out.png"}, {}, "quorvex-view: could not read volume: none.txt\n"},
        {"volume of text", {"junk.txt", "good.key", "out.png"}, {{"junk.txt", "not a volume\n"}},
         "quorvex-view: could not read volume: junk.txt\n"},
        {"missing keypoint file", {"vol.txt", "none.key", "out.png"}, {},
         "quorvex-view: bad keypoint file: none.key\n"},
        {"keypoint file is a directory", {"vol.txt", ".", "out.png"}, {}, "quorvex-view: bad keypoint file: .\n"},
        {"empty keypoint file", {"vol.txt", "bad.key", "out.png"}, {{"bad.key", ""}}, bad_key.c_str()},
        {"wrong count line", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", "Feature: 1\nScale-space locations [x y z scale]:\n1\t2\t3\t1\n"}}, bad_key.c_str()},
        {"negative count", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", "Features: -1\nScale-space locations [x y z scale]:\n"}}, bad_key.c_str()},
        {"wrong column header", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", "Features: 1\nScale-space locations [x y z]:\n1\t2\t3\t1\n"}}, bad_key.c_str()},
        {"fewer lines than counted", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", "Features: 2\nScale-space locations [x y z scale]:\n1\t2\t3\t1\n"}}, bad_key.c_str()},
        {"more lines than counted", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", keypoint_file("1\t2\t3\t1\n4\t5\t1\t1\n")}}, bad_key.c_str()},
        {"three numbers", {"vol.txt", "bad.key", "out.png"}, {{"bad.key", keypoint_file("1\t2\t3\n")}},
         bad_key.c_str()},
        {"not a number", {"vol.txt", "bad.key", "out.png"}, {{"bad.key", keypoint_file("1\tx\t3\t1\n")}},
         bad_key.c_str()},
        {"number with trailing text", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", keypoint_file("1\t2\t3\t1.5mm\n")}}, bad_key.c_str()},
        {"not finite", {"vol.txt", "bad.key", "out.png"}, {{"bad.key", keypoint_file("nan\t2\t3\t1\n")}},
         bad_key.c_str()},
        {"overflowing to infinity", {"vol.txt", "bad.key", "out.png"},
         {{"bad.key", keypoint_file("1\t2\t3\t1e999\n")}}, bad_key.c_str()},
        {"negative scale", {"vol.txt", "bad.key", "out.png"}, {{"bad.key", keypoint_file("1\t2\t3\t-1\n")}},
         bad_key.c_str()},
        {"zoom 0", {"vol.txt", "good.key", "out.png", "--zoom", "0"}, {}, "quorvex-view: bad zoom: 0"},
        {"zoom 65", {"--zoom", "65", "vol.txt", "good.key", "out.png"}, {}, "quorvex-view: bad zoom: 65"},
        {"zoom not a number", {"vol.txt", "--zoom", "2x", "good.key", "out.png"}, {}, "quorvex-view: bad zoom: 2x"},
        {"zoom without value", {"vol.txt", "good.key", "out.png", "--zoom"}, {}, usage.c_str()},
        {"no arguments", {}, {}, usage.c_str()},
        {"two paths", {"vol.txt", "good.key"}, {}, usage.c_str()},
        {"four paths", {"vol.txt", "good.key", "out.png", "more.png"}, {}, usage.c_str()},
        {"unknown option", {"vol.txt", "good.key", "out.png", "--scale"}, {}, usage.c_str()},
        {"picture too tall", {"tall.txt", "good.key", "out.png", "--zoom", "64"},
         {{"tall.txt", "Features: 1\nx: 1\ny: 1\nz: 600\ndata: tall.bin\n"}, {"tall.bin", std::string(2400, '\0')}},
         "quorvex-view: picture too large: "},
        {"output in a missing folder", {"vol.txt", "good.key", "missing/out.png"}, {},
         "quorvex-view: could not write missing/out.png\n"},
        {"output is a folder", {"vol.txt", "good.key", "folder.png"}, {{"folder.png/", ""}},
         "quorvex-view: could not write folder.png\n"},
        {"output device full", {"vol.txt", "good.key", "/dev/full"}, {}, "quorvex-view: could not write /dev/full\n"},
    };

    TestVolume volume{6, 5, 4, 1, {}};
    for (int i = 0; i < 6 * 5 * 4; ++i) volume.values.push_back(static_cast<float>(i));
    const std::string good_keypoints = "Features: 2\nScale-space locations [x y z scale]:\n"
                                       "1\t2\t2\t2\n5\t0.5\t3.5\t1.5\n";
    {
        // The fixture itself is drawn, so each row fails for its own reason.
        // Planes z0 = 2, y0 = 2, x0 = 3. The first keypoint reaches all three,
        // x0 at exactly its scale; the second reaches z0 and y0 at exactly its
        // scale, but not x0.
        ScratchDir scratch;
        write_volume("vol", volume);
        write_file("good.key", good_keypoints);
        const ChildRun run = run_child({QUORVEX_VIEW_BINARY, "vol.txt", "good.key", "out.png", "--zoom", "1"});
        ASSERT_TRUE(run.finished && run.exited);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, view_summary(2, 2, 2, 2, 3, 1, "out.png", 6 + 6 + 5 + 2 * GAP, 5));
        // At zoom 1 both keypoints' circles and the second one's cross run
        // over their panels' edges; nothing may land outside the panels.
        const Rgb picture = read_png("out.png");
        ASSERT_EQ(picture.width, 6 + 6 + 5 + 2 * GAP);
        ASSERT_EQ(picture.height, 5);
        for (int row = 0; row < picture.height; ++row)
            for (int column = 0; column < picture.width; ++column) {
                const bool in_xy = column < 6;
                const bool in_xz = column >= 6 + GAP && column < 12 + GAP && row < 4;
                const bool in_yz = column >= 12 + 2 * GAP && row < 4;
                if (!in_xy && !in_xz && !in_yz) {
                    EXPECT_TRUE(picture.is(column, row, 0, 0, 0)) << "outside the panels at " << column << ", " << row;
                }
            }
    }
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        write_volume("vol", volume);
        write_file("good.key", good_keypoints);
        for (const auto& [path, contents] : c.files) {
            if (path.back() == '/')
                fs::create_directory(path);
            else
                write_file(path, contents);
        }
        std::vector<std::string> arguments = {QUORVEX_VIEW_BINARY};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());

        const ChildRun run = run_child(arguments);
        ASSERT_TRUE(run.finished && run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        // One line: a single line break, at the end.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.path()))
            EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".png") << entry.path();
    }
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    // The disk fills up while the picture is written (a file-size limit of
    // 8 KiB, the signal it raises ignored, on a picture of noise that
    // compresses to more than twice that): the part already written is
    // removed, so no partial picture is left to be taken for a result.
    ScratchDir scratch;
    const ChildRun made = run_child({QUORVEX_MAKE_VOLUME, "noise", "64", "64", "64", "noise", "--noise", "1"});
    ASSERT_EQ(made.status, 0) << made.err;
    write_file("good.key", good_keypoints);
    const ChildRun fits = run_child({QUORVEX_VIEW_BINARY, "noise.txt", "good.key", "whole.png"});
    ASSERT_EQ(fits.status, 0) << fits.err;
    ASSERT_GT(fs::file_size("whole.png"), 2 * 8192u);
    const ChildRun full = run_child(
        {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" noise.txt good.key out.png", QUORVEX_VIEW_BINARY});
    ASSERT_TRUE(full.finished && full.exited) << "signal " << full.signal;
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, "quorvex-view: could not write out.png\n");
    EXPECT_FALSE(fs::exists("out.png"));
}

// ---------------------------------------------------------------------------

// The grey picture the viewer must draw for a volume without keypoints,
// from a window computed here: nearest ranks on the sorted finite samples of
// feature 0.
Rgb expected_picture(const TestVolume& volume, int zoom)
{
    std::vector<float> finite;
    for (int k = 0; k < volume.z; ++k)
        for (int j = 0; j < volume.y; ++j)
            for (int i = 0; i < volume.x; ++i)
                if (std::isfinite(volume.at(i, j, k))) finite.push_back(volume.at(i, j, k));
    std::sort(finite.begin(), finite.end());
    const std::size_t n = finite.size();
    const double p1 = n > 0 ? static_cast<double>(finite[(n - 1) / 100]) : 0.0;
    const double p99 = n > 0 ? static_cast<double>(finite[99 * (n - 1) / 100]) : 0.0;
    auto grey = [&](float v) -> unsigned char {
        if (std::isnan(v)) return 0;
        if (!(p99 > p1)) return 128;
        const double g = (static_cast<double>(v) - p1) * 255.0 / (p99 - p1);
        return static_cast<unsigned char>(std::lround(std::clamp(g, 0.0, 255.0)));
    };

    Rgb picture;
    picture.width = zoom * (2 * volume.x + volume.y) + 2 * GAP;
    picture.height = zoom * std::max(volume.y, volume.z);
    picture.bytes.assign(static_cast<std::size_t>(picture.width * picture.height * 3), 0);
    auto paint = [&](int left, int u, int v, float value) {
        for (int dy = 0; dy < zoom; ++dy)
            for (int dx = 0; dx < zoom; ++dx) {
                unsigned char* p = picture.bytes.data() +
                                   (static_cast<std::size_t>(v * zoom + dy) * static_cast<std::size_t>(picture.width) +
                                    static_cast<std::size_t>(left + u * zoom + dx)) * 3;
                p[0] = p[1] = p[2] = grey(value);
            }
    };
    const int x0 = volume.x / 2, y0 = volume.y / 2, z0 = volume.z / 2;
    const int left_xz = zoom * volume.x + GAP, left_yz = 2 * zoom * volume.x + 2 * GAP;
    for (int j = 0; j < volume.y; ++j)
        for (int i = 0; i < volume.x; ++i) paint(0, i, j, volume.at(i, j, z0));
    for (int k = 0; k < volume.z; ++k)
        for (int i = 0; i < volume.x; ++i) paint(left_xz, i, k, volume.at(i, y0, k));
    for (int k = 0; k < volume.z; ++k)
        for (int j = 0; j < volume.y; ++j) paint(left_yz, j, k, volume.at(x0, j, k));
    return picture;
}

struct WindowCase {
    const char* name;
    TestVolume volume;
    std::vector<std::string> zoom_option;  // placed before the paths; empty: the default zoom
    int zoom;                              // what the viewer must use
};

TestVolume window_volume(int features, bool constant)
{
    TestVolume v{10, 10, 4, features, {}};
    for (int k = 0; k < v.z; ++k)
        for (int j = 0; j < v.y; ++j)
            for (int i = 0; i < v.x; ++i) {
                v.values.push_back(constant ? 7.0f : static_cast<float>(100 * k + 10 * j + i));
                for (int f = 1; f < features; ++f) v.values.push_back(static_cast<float>(-1000 * f - i));
            }
    auto set = [&](int i, int j, int k, float value) {
        v.values[(static_cast<std::size_t>((k * v.y + j) * v.x + i)) * static_cast<std::size_t>(features)] = value;
    };
    // In the x-y plane (z0 = 2): a NaN, and an outlier far beyond the 99th
    // percentile that must not stretch the window. Off every middle plane:
    // -inf and +inf, which must not count among the ranked samples (they
    // would move both percentiles).
    set(3, 4, 2, std::numeric_limits<float>::quiet_NaN());
    set(7, 7, 2, 1.0e6f);
    set(0, 0, 0, -std::numeric_limits<float>::infinity());
    set(1, 0, 0, -std::numeric_limits<float>::infinity());
    set(9, 9, 3, std::numeric_limits<float>::infinity());
    return v;
}

TEST(QuorvexView, IntensitiesAreWindowedToThePercentilesOfFiniteSamples)
{
    const std::vector<WindowCase> cases = {
        {"ramp with outliers", window_volume(1, false), {"--zoom", "2"}, 2},
        {"second feature ignored", window_volume(2, false), {"--zoom", "3"}, 3},
        // Every finite sample 7 but the outlier: an empty window, so all of
        // them (the outlier too) are 128, the NaN 0. 256/10 rounded up is
        // more than 16, so the default zoom is 16.
        {"constant volume, default zoom", window_volume(1, true), {}, 16},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        write_volume("vol", c.volume);
        write_file("none.key", "Features: 0\nScale-space locations [x y z scale]:\n");
        std::vector<std::string> arguments = {QUORVEX_VIEW_BINARY};
        arguments.insert(arguments.end(), c.zoom_option.begin(), c.zoom_option.end());
        arguments.insert(arguments.end(), {"vol.txt", "none.key", "view.png"});
        const ChildRun run = run_child(arguments);
        ASSERT_TRUE(run.finished && run.exited);
        ASSERT_EQ(run.status, 0) << run.err;

        const Rgb expected = expected_picture(c.volume, c.zoom);
        EXPECT_EQ(run.out, view_summary(2, 0, 5, 0, 5, 0, "view.png", expected.width, expected.height));
        const Rgb picture = read_png("view.png");
        ASSERT_EQ(picture.width, expected.width);
        ASSERT_EQ(picture.height, expected.height);
        int wrong = 0;
        for (int row = 0; row < picture.height; ++row)
            for (int column = 0; column < picture.width; ++column) {
                const unsigned char* got = picture.at(column, row);
                const unsigned char* want = expected.at(column, row);
                if (std::equal(got, got + 3, want)) continue;
                if (++wrong <= 5)
                    ADD_FAILURE() << "pixel " << column << ", " << row << ": " << int{got[0]} << " " << int{got[1]}
                                  << " " << int{got[2]} << ", expected " << int{want[0]};
            }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
