// Anatomical pictures: the closest anatomical axes of an affine, and
// quorvex-view run on one volume stored in several orientations (NIfTI files
// written here): the pictures agree pixel for pixel, and marked voxels land
// on the side of each panel their anatomy says.

#include <nifti2_io.h>
#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "picture.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace {

using quorvex_test::ChildRun;
using quorvex_test::read_file;
using quorvex_test::run_child;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;

// ---------------------------------------------------------------------------
// The closest anatomical axes of an affine.

struct AffineCase {
    const char* name;
    double columns[3][3];  // the world vector of voxel axes x, y, z
    int voxel_axis[3];     // expected: the voxel axis along R, A, S
    bool flipped[3];
    double spacing[3];
};

void set_columns(const double (&columns)[3][3], double (&affine)[4][4])
{
    for (int a = 0; a < 3; ++a)
        for (int w = 0; w < 3; ++w) affine[w][a] = columns[a][w];
    affine[3][3] = 1.0;
}

TEST(OrientationFromAffine, PicksTheClosestAxesWithTheirSignsAndSpacings)
{
    const double c = std::cos(0.2), s = std::sin(0.2);  // 11.5 degrees
    const std::vector<AffineCase> cases = {
        {"RAS", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 2}, {false, false, false}, {1, 1, 1}},
        {"LAS, anisotropic", {{-2, 0, 0}, {0, 1.5, 0}, {0, 0, 3}}, {0, 1, 2}, {true, false, false}, {2, 1.5, 3}},
        {"PSR", {{0, -1, 0}, {0, 0, 2}, {3, 0, 0}}, {2, 0, 1}, {false, true, false}, {3, 1, 2}},
        {"ILA", {{0, 0, -1}, {-2, 0, 0}, {0, 4, 0}}, {1, 2, 0}, {true, false, true}, {2, 4, 1}},
        {"RAS turned about S", {{c, s, 0}, {-s, c, 0}, {0, 0, 1}}, {0, 1, 2}, {false, false, false}, {1, 1, 1}},
        {"PSR turned about R", {{0, -c, -s}, {0, -2 * s, 2 * c}, {3, 0, 0}}, {2, 0, 1}, {false, true, false}, {3, 1, 2}},
        // Closer to A than to R by a hair: the larger cosine wins.
        {"x between R and A", {{0.70, 0.72, 0}, {-0.72, 0.70, 0}, {0, 0, 1}}, {1, 0, 2}, {true, false, false},
         {std::hypot(0.72, 0.70), std::hypot(0.70, 0.72), 1}},
    };
    for (const AffineCase& t : cases) {
        SCOPED_TRACE(t.name);
        double affine[4][4] = {};
        set_columns(t.columns, affine);
        affine[0][3] = 12.5;  // the translation plays no part
        quorvex::Orientation o{};
        ASSERT_EQ(quorvex::orientation_from_affine(affine, o), 1);
        EXPECT_TRUE(o.anatomical);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(o.voxel_axis[d], t.voxel_axis[d]) << "display axis " << d;
            EXPECT_EQ(o.flipped[d], t.flipped[d]) << "display axis " << d;
            // The column's length, computed as a root: exact for these.
            EXPECT_DOUBLE_EQ(o.spacing[d], t.spacing[d]) << "display axis " << d;
        }
    }
}

TEST(OrientationFromAffine, RefusesAZeroOrNonFiniteColumnAndLeavesTheResultAlone)
{
    const double nan = std::nan("");
    const std::vector<AffineCase> cases = {
        {"zero column", {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}, {}, {}, {}},
        {"NaN", {{1, 0, 0}, {0, nan, 0}, {0, 0, 1}}, {}, {}, {}},
        {"infinite", {{1, 0, 0}, {0, 1, 0}, {0, 0, HUGE_VAL}}, {}, {}, {}},
        {"length overflows", {{1e300, 1e300, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}, {}},
    };
    for (const AffineCase& t : cases) {
        SCOPED_TRACE(t.name);
        double affine[4][4] = {};
        set_columns(t.columns, affine);
        quorvex::Orientation o = quorvex::voxel_orientation();
        o.spacing[1] = 7.0;
        EXPECT_EQ(quorvex::orientation_from_affine(affine, o), 0);
        EXPECT_FALSE(o.anatomical);
        EXPECT_EQ(o.spacing[1], 7.0);
    }
}

// ---------------------------------------------------------------------------
// One volume in several storage orientations.

// A volume defined on the R, A, S grid (display index r[w] along world
// axis w), with its voxel spacing per world axis.
constexpr int SIZE[3] = {20, 24, 16};
constexpr double SPACING[3] = {1.0, 1.5, 2.5};

// A storage orientation: voxel axis a runs along world axis `world[a]`,
// toward R, A or S when `toward[a]` is +1, turned by `tilt` radians about
// the world axis of voxel axis z (an oblique acquisition).
struct Storage {
    const char* name;
    int world[3];
    int toward[3];
    double tilt;
};

const std::vector<Storage> STORAGES = {
    {"RAS", {0, 1, 2}, {1, 1, 1}, 0.0},
    {"LAS", {0, 1, 2}, {-1, 1, 1}, 0.0},
    {"PSR", {1, 2, 0}, {-1, 1, 1}, 0.0},
    {"ILA", {2, 0, 1}, {-1, -1, 1}, 0.0},
    {"PSR, oblique by 12 degrees", {1, 2, 0}, {-1, 1, 1}, 0.21},
};

// The storage index along voxel axis a of grid position r.
int stored_index(const Storage& s, int a, const int (&r)[3])
{
    const int w = s.world[a];
    return s.toward[a] > 0 ? r[w] : SIZE[w] - 1 - r[w];
}

// Writes `grid` (x = R fastest, then A, then S) stored as `s` into a NIfTI
// file whose sform says so.
void write_stored(const std::string& path, const Storage& s, const std::vector<float>& grid)
{
    int64_t dims[8] = {3, SIZE[s.world[0]], SIZE[s.world[1]], SIZE[s.world[2]], 1, 1, 1, 1};
    nifti_set_debug_level(0);
    nifti_image* image = nifti_make_new_nim(dims, DT_FLOAT32, 1);
    ASSERT_NE(image, nullptr);
    auto* samples = static_cast<float*>(image->data);
    int r[3];
    for (r[2] = 0; r[2] < SIZE[2]; ++r[2])
        for (r[1] = 0; r[1] < SIZE[1]; ++r[1])
            for (r[0] = 0; r[0] < SIZE[0]; ++r[0]) {
                const int i = stored_index(s, 0, r), j = stored_index(s, 1, r), k = stored_index(s, 2, r);
                samples[(static_cast<std::size_t>(k) * static_cast<std::size_t>(dims[2]) + static_cast<std::size_t>(j)) *
                            static_cast<std::size_t>(dims[1]) +
                        static_cast<std::size_t>(i)] =
                    grid[(static_cast<std::size_t>(r[2]) * SIZE[1] + static_cast<std::size_t>(r[1])) * SIZE[0] +
                         static_cast<std::size_t>(r[0])];
            }
    // Column a: toward[a] * spacing along world[a], then turned about the
    // world axis of voxel axis z.
    double columns[3][3] = {};
    for (int a = 0; a < 3; ++a) columns[a][s.world[a]] = s.toward[a] * SPACING[s.world[a]];
    const int axis = s.world[2], u = (axis + 1) % 3, v = (axis + 2) % 3;
    const double c = std::cos(s.tilt), n = std::sin(s.tilt);
    image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
    image->qform_code = 0;
    for (int a = 0; a < 3; ++a) {
        double turned[3] = {columns[a][0], columns[a][1], columns[a][2]};
        turned[u] = c * columns[a][u] - n * columns[a][v];
        turned[v] = n * columns[a][u] + c * columns[a][v];
        for (int w = 0; w < 3; ++w) image->sto_xyz.m[w][a] = turned[w];
        image->sto_xyz.m[a][3] = -40.0;
    }
    image->sto_xyz.m[3][3] = 1.0;
    const bool named = nifti_set_filenames(image, path.c_str(), 0, 1) == 0;
    if (named) nifti_image_write(image);
    nifti_image_free(image);
    ASSERT_TRUE(named) << path;
}

// A keypoint at grid position (r, scale), in the file of storage s.
struct GridKeypoint {
    double r[3];
    double scale;
};

std::string stored_keypoints(const Storage& s, const std::vector<GridKeypoint>& keypoints)
{
    std::ostringstream out;
    out << "Features: " << keypoints.size() << "\nScale-space locations [x y z scale]:\n";
    char line[160];
    for (const GridKeypoint& k : keypoints) {
        double v[3];
        for (int a = 0; a < 3; ++a) {
            const int w = s.world[a];
            v[a] = s.toward[a] > 0 ? k.r[w] : SIZE[w] - 1 - k.r[w];
        }
        std::snprintf(line, sizeof line, "%f\t%f\t%f\t%f\n", v[0], v[1], v[2], k.scale);
        out << line;
    }
    return out.str();
}

struct Rgb {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
    const unsigned char* at(int column, int row) const
    {
        return bytes.data() + (static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(column)) * 3;
    }
};

Rgb decode_png(const std::string& path)
{
    Rgb picture;
    const std::string file = read_file(path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << "libpng cannot read " << path;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.bytes.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.bytes.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng cannot decode " << path;
        png_image_free(&image);
        return picture;
    }
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    return picture;
}

// A panel as quorvex-view reports it: "NAME plane A=P at L,T (W x H): N keypoints".
struct ReportedPanel {
    std::string name;
    char axis = '?';
    int position = -1, left = 0, top = 0, width = 0, height = 0, keypoints = -1;
};

std::vector<ReportedPanel> reported_panels(const std::string& out)
{
    std::vector<ReportedPanel> panels;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ReportedPanel p;
        char name[32] = {};
        if (std::sscanf(line.c_str(), "%31s plane %c=%d at %d,%d (%d x %d): %d keypoints", name, &p.axis, &p.position,
                        &p.left, &p.top, &p.width, &p.height, &p.keypoints) == 8) {
            p.name = name;
            panels.push_back(p);
        }
    }
    return panels;
}

ChildRun view(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {QUORVEX_VIEW_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_child(command);
}

// Noise of a fixed seed over the grid, so that any misplaced voxel shows.
std::vector<float> noise_grid()
{
    std::vector<float> grid(static_cast<std::size_t>(SIZE[0] * SIZE[1] * SIZE[2]));
    std::uint32_t state = 12345u;
    for (float& v : grid) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f;
    }
    return grid;
}

TEST(OrientedPicture, EveryStorageOrientationGivesTheSamePicture)
{
    ScratchDir scratch;
    const std::vector<float> grid = noise_grid();
    // Keypoints on the middle planes (10, 12, 8) and off them, some
    // reaching a plane exactly at their scale.
    const std::vector<GridKeypoint> keypoints = {
        {{10, 12, 8}, 3}, {{4.5, 12, 3}, 2}, {{15, 20.5, 8}, 1.5}, {{10, 5, 12.5}, 2.5}, {{12, 12, 11}, 3},
        {{3, 3, 3}, 1},
    };
    std::string first_out;
    Rgb first;
    for (const Storage& s : STORAGES) {
        SCOPED_TRACE(s.name);
        write_stored("v.nii", s, grid);
        write_file("v.key", stored_keypoints(s, keypoints));
        const ChildRun run = view({"v.nii", "v.key", "v.png"});
        ASSERT_TRUE(run.finished && run.exited);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<ReportedPanel> panels = reported_panels(run.out);
        ASSERT_EQ(panels.size(), 3u) << run.out;
        EXPECT_EQ(panels[0].name, "axial");
        EXPECT_EQ(panels[1].name, "coronal");
        EXPECT_EQ(panels[2].name, "sagittal");
        // Each panel names the voxel axis along its normal (S, A, R).
        const char* const axes = "xyz";
        for (int i = 0; i < 3; ++i) {
            int a = 0;
            while (s.world[a] != 2 - i) ++a;
            EXPECT_EQ(panels[static_cast<std::size_t>(i)].axis, axes[a]) << panels[static_cast<std::size_t>(i)].name;
        }
        // Keypoints within reach: (10,12,8), (4.5,12,3) and (15,20.5,8) on the
        // axial plane S=8 (the third at distance 0), (10,12,8), (4.5,12,3) and
        // (12,12,11) on the coronal plane A=12, (10,12,8), (10,5,12.5) and
        // (12,12,11) on the sagittal plane R=10 (the last at exactly 2 < 3).
        EXPECT_EQ(panels[0].keypoints, 3);
        EXPECT_EQ(panels[1].keypoints, 3);
        EXPECT_EQ(panels[2].keypoints, 3);
        // Physical aspect: 20 x 36 mm axial, 20 x 40 mm coronal, 36 x 40 mm sagittal.
        const double extents[3][2] = {{20, 36}, {20, 40}, {36, 40}};
        for (int i = 0; i < 3; ++i) {
            const ReportedPanel& p = panels[static_cast<std::size_t>(i)];
            // Rounding each side to whole pixels moves the ratio by at most
            // half a pixel on either side.
            const double expected = extents[i][0] / extents[i][1];
            EXPECT_NEAR(static_cast<double>(p.width) / p.height, expected,
                        (p.width + 0.5) / (p.height - 0.5) - expected)
                << p.name;
        }

        const Rgb picture = decode_png("v.png");
        // The lines after the panel names are identical too.
        std::string out_without_axes;
        for (const ReportedPanel& p : panels)
            out_without_axes += p.name + " " + std::to_string(p.left) + "," + std::to_string(p.top) + " " +
                                std::to_string(p.width) + "x" + std::to_string(p.height) + "\n";
        if (first.width == 0) {
            first = picture;
            first_out = out_without_axes;
            // Circles and crosses are drawn: some pixels are red, some yellow.
            bool red = false, yellow = false;
            for (int row = 0; row < picture.height; ++row)
                for (int column = 0; column < picture.width; ++column) {
                    const unsigned char* q = picture.at(column, row);
                    red = red || (q[0] > 200 && q[1] < 60 && q[2] < 60);
                    yellow = yellow || (q[0] > 200 && q[1] > 200 && q[2] < 60);
                }
            EXPECT_TRUE(red);
            EXPECT_TRUE(yellow);
            continue;
        }
        EXPECT_EQ(out_without_axes, first_out);
        ASSERT_EQ(picture.width, first.width);
        ASSERT_EQ(picture.height, first.height);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < picture.bytes.size(); ++i) differing += picture.bytes[i] != first.bytes[i];
        EXPECT_EQ(differing, 0u) << "bytes differing from the RAS picture";
    }
}

// Three voxels marked NaN (black) on a constant volume (grey 128): one on
// the axial plane right and anterior of the centre, one on the coronal
// plane right and superior, one on the sagittal plane anterior and
// superior. Each panel shows exactly one black block, where its anatomy
// puts it.
TEST(OrientedPicture, MarkedVoxelsLandOnTheirAnatomicalSides)
{
    ScratchDir scratch;
    const int centre[3] = {SIZE[0] / 2, SIZE[1] / 2, SIZE[2] / 2};  // 10, 12, 8
    const int marks[3][3] = {{16, 19, 8}, {17, 12, 13}, {10, 21, 14}};
    std::vector<float> grid(static_cast<std::size_t>(SIZE[0] * SIZE[1] * SIZE[2]), 1.0f);
    for (const auto& m : marks)
        grid[(static_cast<std::size_t>(m[2]) * SIZE[1] + static_cast<std::size_t>(m[1])) * SIZE[0] +
             static_cast<std::size_t>(m[0])] = std::nanf("");
    write_file("none.key", "Features: 0\nScale-space locations [x y z scale]:\n");

    struct Convention {
        const char* flag;
        bool right_on_left;  // axial and coronal panels
    };
    for (const Convention convention : {Convention{"", false}, Convention{"--radiological", true}}) {
        for (const Storage& s : STORAGES) {
            SCOPED_TRACE(std::string(s.name) + " " + convention.flag);
            write_stored("m.nii.gz", s, grid);
            std::vector<std::string> arguments = {"m.nii.gz", "none.key", "m.png"};
            if (convention.flag[0] != '\0') arguments.push_back(convention.flag);
            const ChildRun run = view(arguments);
            ASSERT_TRUE(run.finished && run.exited);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::vector<ReportedPanel> panels = reported_panels(run.out);
            ASSERT_EQ(panels.size(), 3u) << run.out;
            const Rgb picture = decode_png("m.png");

            // Per panel: the world axes across and down, whether each runs
            // backwards on screen, and the mark it shows.
            struct Expected {
                int across, down;
                bool across_reversed, down_reversed;
                int mark;
            };
            const Expected expected[3] = {
                {0, 1, convention.right_on_left, true, 0},  // axial: R across, A up
                {0, 2, convention.right_on_left, true, 1},  // coronal: R across, S up
                {1, 2, true, true, 2},                      // sagittal: A to the left, S up
            };
            for (int i = 0; i < 3; ++i) {
                const ReportedPanel& p = panels[static_cast<std::size_t>(i)];
                const Expected& e = expected[i];
                SCOPED_TRACE(p.name);
                int low_c = p.width, high_c = -1, low_r = p.height, high_r = -1;
                for (int row = 0; row < p.height; ++row)
                    for (int column = 0; column < p.width; ++column) {
                        const unsigned char* q = picture.at(p.left + column, p.top + row);
                        if (q[0] == 0 && q[1] == 0 && q[2] == 0) {
                            low_c = std::min(low_c, column);
                            high_c = std::max(high_c, column);
                            low_r = std::min(low_r, row);
                            high_r = std::max(high_r, row);
                        } else {
                            ASSERT_TRUE(q[0] == 128 && q[1] == 128 && q[2] == 128)
                                << "not grey at " << column << ", " << row;
                        }
                    }
                ASSERT_GE(high_c, 0) << "no mark on the panel";
                // The block of the mark's display voxel, in panel pixels.
                const int* m = marks[e.mark];
                const int across = e.across_reversed ? SIZE[e.across] - 1 - m[e.across] : m[e.across];
                const int down = e.down_reversed ? SIZE[e.down] - 1 - m[e.down] : m[e.down];
                const double block_w = static_cast<double>(p.width) / SIZE[e.across];
                const double block_h = static_cast<double>(p.height) / SIZE[e.down];
                // Nearest-neighbour sampling: a pixel belongs to the voxel its
                // centre falls in, so the block's edges round to whole pixels.
                EXPECT_NEAR(low_c, across * block_w, 1.0);
                EXPECT_NEAR(high_c + 1, (across + 1) * block_w, 1.0);
                EXPECT_NEAR(low_r, down * block_h, 1.0);
                EXPECT_NEAR(high_r + 1, (down + 1) * block_h, 1.0);
                // And the side, said plainly: right of the centre is on the
                // right (neurological) or left (radiological) half, anterior
                // and superior on the upper half, anterior on the left of the
                // sagittal panel.
                const bool on_right_half = low_c > p.width / 2;
                const bool mark_toward_positive = m[e.across] > centre[e.across];
                EXPECT_EQ(on_right_half, mark_toward_positive != e.across_reversed);
                EXPECT_LT(high_r, p.height / 2) << "the mark is anterior or superior: upper half";
            }
        }
    }
}

// A NIfTI volume drawn on its voxel axes is the picture of the same
// samples read through a description, byte for byte.
TEST(OrientedPicture, VoxelAxesOfANiftiVolumeAreThePictureOfItsRawSamples)
{
    ScratchDir scratch;
    for (const char* flag : {"", "--nifti"}) {
        std::vector<std::string> arguments = {QUORVEX_MAKE_VOLUME, "blobs", "30", "26", "22", "b", "--seed", "3",
                                              "--count", "8"};
        if (flag[0] != '\0') arguments.push_back(flag);
        const ChildRun made = run_child(arguments);
        ASSERT_TRUE(made.finished && made.exited && made.status == 0) << made.err;
    }
    write_file("k.key", "Features: 2\nScale-space locations [x y z scale]:\n15\t13\t11\t3\n4\t20\t11\t2\n");
    const ChildRun raw = view({"b.txt", "k.key", "raw.png"});
    const ChildRun nifti = view({"b.nii.gz", "k.key", "nifti.png", "--voxel-axes"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(nifti.status, 0) << nifti.err;
    // The same planes and counts; only the picture's name differs.
    EXPECT_EQ(nifti.out.substr(0, nifti.out.find("Wrote")), raw.out.substr(0, raw.out.find("Wrote")));
    EXPECT_EQ(read_file("nifti.png"), read_file("raw.png"));
    // Without --voxel-axes the same file is drawn anatomically.
    const ChildRun oriented = view({"b.nii.gz", "k.key", "oriented.png"});
    ASSERT_EQ(oriented.status, 0) << oriented.err;
    EXPECT_EQ(oriented.out.rfind("axial plane z=11 at ", 0), 0u) << oriented.out;
}

}  // namespace
