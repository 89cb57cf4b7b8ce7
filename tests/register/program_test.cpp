// quorvex-register as a user runs it, and its transform files as ITK and
// Debian's transformix read them.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "phantom.h"
#include "quorvex/errors.h"
#include "quorvex/load.h"
#include "quorvex/register.h"
#include "register/pyramid.h"

namespace {

// True when stat succeeds on the path; the tests use it to check which output files were written.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Reads the whole file into one string; the tests use it to show captured stdout, stderr and logs.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch folder, removed with its files at the end.
struct Scratch {
    std::string dir;
    Scratch()
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quorvex-register-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        // When mkdtemp fails, dir stays empty; the tests assert it is not empty before using it,
        // and the destructor skips removal.
        dir = made != nullptr ? made : "";
    }
    ~Scratch()
    {
        // The path is single-quoted for the shell; the exit status is ignored.
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());  // best effort
    }
    [[nodiscard]] std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Returns std::system's raw status, which status_of turns into the exit code, or -1 when the
// command did not exit normally.
int run(const std::string& command) { return std::system(command.c_str()); }

// Exit status of a command run by std::system.
int status_of(int raw) { return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Reads 16 whitespace-separated numbers row by row. A failed ASSERT only returns from this helper,
// so callers go on with whatever was read.
void read_affine(const std::string& path, double (&a)[4][4])
{
    std::ifstream in(path);
    for (auto& row : a)
        for (double& v : row) in >> v;
    ASSERT_TRUE(in) << path;
    std::string rest;
    in >> rest;
    EXPECT_TRUE(rest.empty()) << "more than 16 numbers in " << path;
}

// The fixed volume on an oblique grid (turned 20 degrees about z, voxels
// of 1.5 x 1.5 x 1.8 mm) and the moving volume, the phantom moved by
// `truth`, on a plain 1.5 mm grid.
struct Pair {
    // Each grid maps voxel indices (i, j, k) to world millimetres.
    double fixed_grid[4][4];
    double moving_grid[4][4];
    double truth[4][4];
    // Voxel counts per axis, x first; they are also the index ranges the comparison loop walks.
    std::int64_t nf[3] = {44, 44, 36};
    std::int64_t nm[3] = {48, 48, 48};
};

// Scans the phantom on both grids and writes fixed.nii.gz and moving.nii.gz. With constant_moving,
// every moving sample becomes 7, so the moving volume has no structure to detect.
Pair write_pair(const Scratch& s, bool constant_moving = false)
{
    Pair p;
    const quorvex_test::Phantom phantom = quorvex_test::make_phantom(5, 66.0);
    double r[3][3];
    quorvex_test::rotation({0, 0, 1}, 20, r);
    const double spacing[3] = {1.5, 1.5, 1.8};
    std::memset(p.fixed_grid, 0, sizeof p.fixed_grid);
    for (int i = 0; i < 3; ++i) {
        // Column c is the rotated axis c scaled by its spacing, so one step along index c moves
        // spacing[c] mm.
        for (int c = 0; c < 3; ++c) p.fixed_grid[i][c] = r[i][c] * spacing[c];
        p.fixed_grid[i][3] = 0;
        // Moves the middle voxel to the world origin; for nf[0] = 44, index 21.5 lands at 0.
        for (int c = 0; c < 3; ++c)
            p.fixed_grid[i][3] -= p.fixed_grid[i][c] * static_cast<double>(p.nf[c] - 1) / 2.0;
    }
    p.fixed_grid[3][3] = 1;
    std::memset(p.moving_grid, 0, sizeof p.moving_grid);
    for (int i = 0; i < 3; ++i) {
        p.moving_grid[i][i] = 1.5;
        // For 48 voxels the offset is -1.5 * 47 / 2 = -35.25, so index 23.5 lies at the origin.
        p.moving_grid[i][3] = -1.5 * static_cast<double>(p.nm[i] - 1) / 2.0;
    }
    p.moving_grid[3][3] = 1;
    double rot[3][3];
    quorvex_test::rotation({1, 1, 0}, 40, rot);
    std::memset(p.truth, 0, sizeof p.truth);
    const double shift[3] = {3, -2, 1};
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) p.truth[i][c] = rot[i][c];
        p.truth[i][3] = shift[i];
    }
    p.truth[3][3] = 1;
    double inverse[4][4];
    // The moving volume is scanned through the inverse of truth, so it shows the phantom moved by
    // truth.
    EXPECT_EQ(quorvex::affine_invert(p.truth, inverse), 1);
    const double identity[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const quorvex::VolumeBuffer fixed =
        quorvex_test::scan_phantom(phantom, p.nf[0], p.nf[1], p.nf[2], p.fixed_grid, identity);
    quorvex::VolumeBuffer moving =
        quorvex_test::scan_phantom(phantom, p.nm[0], p.nm[1], p.nm[2], p.moving_grid, inverse, {2.0, 0.9, 5.0, 0.02, 3});
    // Only the samples are replaced; the grid written with them is unchanged.
    if (constant_moving) std::fill(moving.data(), moving.data() + moving.volume_size(), 7.0f);
    quorvex::write_nifti(s.path("fixed.nii.gz"), fixed.view(), p.fixed_grid);
    quorvex::write_nifti(s.path("moving.nii.gz"), moving.view(), p.moving_grid);
    return p;
}

TEST(Program, WritesTheAffineAndFilesThatTransformixAndItkAgreeWith)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    const Pair p = write_pair(s);
    // Positional arguments are fixed, moving and the affine output, followed by every optional
    // output; stdout and stderr go to files so the test can inspect them.
    const std::string command = std::string(QUORVEX_REGISTER_BINARY) + " " + s.path("fixed.nii.gz") + " " +
                                s.path("moving.nii.gz") + " " + s.path("out.txt") + " --itk " + s.path("t.tfm") +
                                " --elastix " + s.path("tp.txt") + " --resampled " + s.path("resampled.nii.gz") +
                                " --picture " + s.path("check.png") + " > " + s.path("stdout.txt") + " 2> " +
                                s.path("stderr.txt");
    ASSERT_EQ(status_of(run(command)), 0) << read_text(s.path("stderr.txt"));
    const std::string out = read_text(s.path("stdout.txt"));
    EXPECT_NE(out.find(" inliers\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Inlier residual: "), std::string::npos) << out;
    EXPECT_TRUE(read_text(s.path("stderr.txt")).empty());  // no terminal: no progress
    EXPECT_TRUE(exists(s.path("check.png")));

    // OUT: the true transform, to a fraction of a voxel at the volume's edge.
    double a[4][4];
    read_affine(s.path("out.txt"), a);
    EXPECT_EQ(a[3][0], 0.0);
    EXPECT_EQ(a[3][3], 1.0);
    // A point 30 mm out on each axis, so an error in the rotation or scale shows up, not only one
    // in the shift.
    const double corner[3] = {30, 30, 30};
    double pa[3], pt[3];
    quorvex::affine_apply(a, corner, pa);
    quorvex::affine_apply(p.truth, corner, pt);
    EXPECT_LT(std::hypot(pa[0] - pt[0], pa[1] - pt[1], pa[2] - pt[2]), 0.5);

    // The ITK file reads back as the same map.
    double itk[4][4];
    quorvex::read_itk_transform(s.path("t.tfm"), itk);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(itk[r][c], a[r][c], 1e-12 * (1 + std::fabs(a[r][c])));

    // transformix resamples the moving image as --resampled does.
    const std::string tx = "transformix -tp " + s.path("tp.txt") + " -in " + s.path("moving.nii.gz") + " -out " +
                           s.dir + " > " + s.path("transformix.log") + " 2>&1";
    ASSERT_EQ(status_of(run(tx)), 0) << read_text(s.path("transformix.log"));
    const quorvex::LoadedVolume ours = quorvex::load_volume(s.path("resampled.nii.gz"));
    const quorvex::LoadedVolume theirs = quorvex::load_volume(s.path("result.nii.gz"));
    ASSERT_EQ(ours.volume.x(), theirs.volume.x());
    ASSERT_EQ(ours.volume.y(), theirs.volume.y());
    ASSERT_EQ(ours.volume.z(), theirs.volume.z());
    ASSERT_TRUE(theirs.has_affine);
    // transformix's output lies on the fixed grid, the same grid our --resampled output uses.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(theirs.affine[r][c], p.fixed_grid[r][c], 1e-4);
    const float* x = ours.volume.data();
    const float* y = theirs.volume.data();
    // Fixed voxel to moving voxel.
    double moving_inverse[4][4], world[4][4], to_moving[4][4];
    ASSERT_EQ(quorvex::affine_invert(p.moving_grid, moving_inverse), 1);
    quorvex::affine_multiply(a, p.fixed_grid, world);
    quorvex::affine_multiply(moving_inverse, world, to_moving);
    std::size_t compared = 0, differ = 0;
    float worst = 0.0f;
    for (std::int64_t k = 0; k < p.nf[2]; ++k)
        for (std::int64_t j = 0; j < p.nf[1]; ++j)
            for (std::int64_t i = 0; i < p.nf[0]; ++i) {
                // Within a voxel of the moving volume's faces the two
                // programs treat the boundary differently (ours repeats the
                // face, ITK's B-spline mirrors it); inside, they must agree
                // to float rounding of the interpolation (values about 5..8).
                const double v[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                double m[3];
                quorvex::affine_apply(to_moving, v, m);
                bool inner = true;
                for (int c = 0; c < 3; ++c)
                    if (!(m[c] >= 1.0 && m[c] <= static_cast<double>(p.nm[c]) - 2.0)) inner = false;
                if (!inner) continue;
                // x varies fastest, then y, then z.
                const auto o = static_cast<std::size_t>((k * p.nf[1] + j) * p.nf[0] + i);
                ++compared;
                if (std::fabs(x[o] - y[o]) > 1e-4f) ++differ;
                worst = std::max(worst, std::fabs(x[o] - y[o]));
            }
    // More than half of the fixed voxels must be compared, so the check cannot pass by skipping
    // almost everything.
    EXPECT_GT(compared, ours.volume.volume_size() / 2);
    EXPECT_EQ(differ, 0u) << "largest difference " << worst;
}

// A constant moving volume must end with exit status 1 and a reason on stderr, and leave none of
// the requested outputs on disk.
TEST(Program, FailureSaysWhyAndWritesNothing)
{
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    (void)write_pair(s, true);
    const std::string command = std::string(QUORVEX_REGISTER_BINARY) + " " + s.path("fixed.nii.gz") + " " +
                                s.path("moving.nii.gz") + " " + s.path("out.txt") + " --itk " + s.path("t.tfm") +
                                " --resampled " + s.path("r.nii.gz") + " > " + s.path("stdout.txt") + " 2> " +
                                s.path("stderr.txt");
    EXPECT_EQ(status_of(run(command)), 1);
    const std::string err = read_text(s.path("stderr.txt"));
    EXPECT_NE(err.find("quorvex-register: cannot register "), std::string::npos) << err;
    EXPECT_NE(err.find("too few keypoints in the moving volume"), std::string::npos) << err;
    EXPECT_FALSE(exists(s.path("out.txt")));
    EXPECT_FALSE(exists(s.path("t.tfm")));
    EXPECT_FALSE(exists(s.path("r.nii.gz")));
}

TEST(Program, BadCommandLinesFailWithUsage)
{
    // Lines are an empty command, two positional arguments, a bad --model value, zero threads and
    // an unknown option; each must exit with status 1.
    const char* const lines[] = {"", "a b", "a b c --model warp", "a b c --threads 0", "a b c --bogus"};
    for (const char* line : lines) {
        const std::string command = std::string(QUORVEX_REGISTER_BINARY) + " " + line + " > /dev/null 2>&1";
        EXPECT_EQ(status_of(run(command)), 1) << line;
    }
}

// A named ITK transform text and the first three rows of the RAS affine it must read as.
struct ItkCase {
    const char* name;
    const char* file;
    double expected[3][4];  // RAS
};

// ITK maps x to M (x - c) + t + c in LPS; the RAS map flips the signs of the
// first two axes on both sides.
const ItkCase ITK_CASES[] = {
    {"shift with a centre",
     "Transform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 1 2 3\nFixedParameters: 10 0 0\n",
     {{1, 0, 0, -1}, {0, 1, 0, -2}, {0, 0, 1, 3}}},
    {"quarter turn about a centre",
     "#Insight Transform File V1.0\n#Transform 0\nTransform: MatrixOffsetTransformBase_double_3_3\n"
     "Parameters: 0 -1 0 1 0 0 0 0 1 0 0 0\nFixedParameters: 1 1 0\n",
     {{0, -1, 0, -2}, {1, 0, 0, 0}, {0, 0, 1, 0}}},
    {"tilt about x",
     "Transform: AffineTransform_double_3_3\nParameters: 1 0 0 0 0 -1 0 1 0 0 0 5\nFixedParameters: 0 0 0\n",
     {{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 5}}},
};

TEST(TransformFiles, ItkFilesReadAsRasAffines)
{
    Scratch s;
    for (const ItkCase& c : ITK_CASES) {
        {
            std::ofstream f(s.path("case.tfm"));
            f << c.file;
        }
        double a[4][4];
        // Example, the quarter turn: M = [[0,-1,0],[1,0,0],[0,0,1]] and c = (1,1,0) give the LPS
        // offset c - M c = (2,0,0). Flipping x and y leaves M's 2 x 2 block as it is and gives the
        // RAS offset (-2,0,0).
        quorvex::read_itk_transform(s.path("case.tfm"), a);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[r][k], c.expected[r][k], 1e-12) << c.name;
        EXPECT_EQ(a[3][3], 1.0);
        // And what we write reads back bit for bit.
        quorvex::write_itk_transform(s.path("again.tfm"), a);
        double b[4][4];
        quorvex::read_itk_transform(s.path("again.tfm"), b);
        // Compares all 16 doubles bit for bit, including the bottom row.
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << c.name;
    }
}

TEST(TransformFiles, BrokenItkFilesAreLoadErrors)
{
    Scratch s;
    // An empty file, a non-affine type, a 2-D transform, 11 parameters, and a parameter that is
    // not a number.
    const char* const files[] = {
        "",
        "Transform: BSplineTransform_double_3_3\nParameters: 1\nFixedParameters: 0 0 0\n",
        "Transform: AffineTransform_double_2_2\nParameters: 1 0 0 1 0 0\nFixedParameters: 0 0\n",
        "Transform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0\nFixedParameters: 0 0 0\n",
        "Transform: AffineTransform_double_3_3\nParameters: 1 0 0 0 1 0 0 0 1 0 0 x\nFixedParameters: 0 0 0\n",
    };
    for (const char* text : files) {
        {
            std::ofstream f(s.path("bad.tfm"));
            f << text;
        }
        double a[4][4];
        EXPECT_THROW(quorvex::read_itk_transform(s.path("bad.tfm"), a), quorvex::LoadError) << text;
    }
    double a[4][4];
    // A file that does not exist must also throw LoadError.
    EXPECT_THROW(quorvex::read_itk_transform(s.path("missing.tfm"), a), quorvex::LoadError);
}

TEST(TransformFiles, ANonFiniteAffineIsNotWritten)
{
    Scratch s;
    // An identity matrix with a NaN y translation. Both writers must throw WriteError and leave no
    // file behind.
    double a[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    a[1][3] = std::nan("");
    EXPECT_THROW(quorvex::write_affine_file(s.path("a.txt"), a), quorvex::WriteError);
    EXPECT_THROW(quorvex::write_itk_transform(s.path("a.tfm"), a), quorvex::WriteError);
    EXPECT_FALSE(exists(s.path("a.txt")));
    EXPECT_FALSE(exists(s.path("a.tfm")));
}

}  // namespace
