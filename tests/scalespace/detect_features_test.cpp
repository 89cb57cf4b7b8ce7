#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keypoints/feature.h"
#include "scalespace/octave_loop.h"
#include "scalespace/reference_smoothing.h"
#include "support/engine_run.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::first_bit_difference;
using quorvex_test::Grid;
using quorvex_test::OwnedVolume;
using quorvex_test::reference_smooth;
using quorvex_test::run_detect;
using quorvex_test::ScratchDir;

// The blur of each Gaussian level of an octave and the extra blur applied to
// the level below to make it, as decimal single-precision values.
constexpr float LEVEL_SIGMA[6] = {1.6f, 2.0158737f, 2.5398417f, 3.2f, 4.0317473f, 5.0796833f};
constexpr float LEVEL_BLUR[6] = {0.0f, 1.2262735f, 1.5450078f, 1.9465879f, 2.4525471f, 3.0900156f};
constexpr float BASE_BLUR = 1.5198685f;

TEST(DetectFeaturesSigmaTable, ConstantsRoundEachFormulaOnceFromDouble)
{
    const auto k = static_cast<float>(std::pow(2.0, 0.3333333333333333));
    EXPECT_EQ(k, 1.2599211f);

    // k*k - 1 is evaluated in double and rounded once, then the root.
    const auto k2_minus_1 = static_cast<float>(static_cast<double>(k) * static_cast<double>(k) - 1.0);
    const auto s = static_cast<float>(std::sqrt(static_cast<double>(k2_minus_1)));
    EXPECT_EQ(s, 0.76642096f);

    // Float arithmetic rounds k*k before subtracting and lands on a
    // neighbouring value; the comparison above tells the two apart.
    const float k2_minus_1_in_float = k * k - 1.0f;
    const auto s_in_float = static_cast<float>(std::sqrt(static_cast<double>(k2_minus_1_in_float)));
    EXPECT_EQ(s_in_float, 0.76642102f);
    EXPECT_NE(s_in_float, s);

    // Base blur from an assumed input blur of half a voxel: 1.6f squared in
    // double, the difference rounded, then the root rounded.
    const float w = 0.5f;
    const auto difference = static_cast<float>(static_cast<double>(1.6f) * static_cast<double>(1.6f) -
                                               static_cast<double>(w) * static_cast<double>(w));
    EXPECT_EQ(static_cast<float>(std::sqrt(static_cast<double>(difference))), BASE_BLUR);

    float current = 1.6f;
    for (int i = 1; i <= 5; ++i) {
        const auto blur = static_cast<float>(static_cast<double>(current) * static_cast<double>(s));
        EXPECT_EQ(blur, LEVEL_BLUR[i]) << "level " << i;
        current = static_cast<float>(static_cast<double>(k) * static_cast<double>(current));
        EXPECT_EQ(current, LEVEL_SIGMA[i]) << "level " << i;
    }

    // The engine's one table holds these values.
    const SigmaTable table;
    for (int i = 0; i <= 5; ++i) {
        EXPECT_EQ(table.sigma[i], LEVEL_SIGMA[i]) << "level " << i;
        EXPECT_EQ(table.blur[i], LEVEL_BLUR[i]) << "level " << i;
    }
    EXPECT_EQ(initial_blur(1.0f), BASE_BLUR);
}

// The console output of a run in which no octave keeps a feature.
std::string quiet_run_messages(int octaves)
{
    std::string text;
    char line[64];
    for (int o = 0; o < octaves; ++o) {
        std::snprintf(line, sizeof line, "Scale %d: blur...diff...peaks...0...subsample...done.\n", o);
        text += line;
    }
    std::snprintf(line, sizeof line, "Scale %d: blur...", octaves);
    return text + line;
}

std::set<std::string> files_here()
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(DetectFeatures, RunsAnOctaveWhileEveryAxisIsLongerThanTwo)
{
    struct Case {
        int x, y, z;
        int octaves;
    };
    // Zero volumes: every DoG level is zero, so no voxel is a strict extremum.
    const Case cases[] = {
        {8, 8, 8, 2},       {64, 64, 64, 5}, {100, 100, 100, 6},  // 100, 50, 25, 12, 6, 3
        {3, 100, 100, 1},   {100, 100, 3, 1}, {6, 6, 6, 2}, {5, 5, 5, 1},
        {2, 8, 8, 0},       {8, 8, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z));
        ScratchDir dir;
        OwnedVolume input(c.x, c.y, c.z, 0.0f);
        FeatureList list;
        EXPECT_EQ(run_detect(input.v, list, 1), quiet_run_messages(c.octaves));
        EXPECT_EQ(feature_list_count(list), 0u);
    }
}

// A bright Gaussian blob of sigma 3 in the middle of a 33^3 volume: its DoG
// maximum at the centre voxel survives the description step in octave 0.
Grid blob_volume()
{
    Grid g(33, 33, 33);
    for (int k = 0; k < 33; ++k)
        for (int j = 0; j < 33; ++j)
            for (int i = 0; i < 33; ++i) {
                const int r2 = (i - 16) * (i - 16) + (j - 16) * (j - 16) + (k - 16) * (k - 16);
                g.at(i, j, k) = static_cast<float>(100.0 * std::exp(-static_cast<double>(r2) / 18.0));
            }
    return g;
}

bool same_features(const FeatureList& a, const FeatureList& b)
{
    if (feature_list_count(a) != feature_list_count(b)) return false;
    for (std::uint32_t i = 0; i < feature_list_count(a); ++i)
        if (std::memcmp(&feature_list_at(a, i), &feature_list_at(b, i), sizeof(Feature)) != 0) return false;
    return true;
}

TEST(DetectFeatures, DiagnosticsOffWritesNoFileAndChangesNothingElse)
{
    const Grid blob = blob_volume();
    OwnedVolume input(blob);

    FeatureList with_files;
    std::string console_with_files;
    {
        ScratchDir dir;
        console_with_files = run_detect(input.v, with_files, 1);
        EXPECT_EQ(files_here().count("image.pgm"), 1u);
    }
    ASSERT_GT(feature_list_count(with_files), 0u) << "the blob should give at least one feature";

    FeatureList without_files;
    ScratchDir dir;
    EXPECT_EQ(run_detect(input.v, without_files, 0), console_with_files);
    EXPECT_TRUE(files_here().empty());
    EXPECT_TRUE(same_features(with_files, without_files));
    EXPECT_EQ(first_bit_difference(input.grid(), blob), -1);  // the input is only read
}

struct PgmHeader {
    int width = -1;
    int height = -1;
    std::size_t pixels_at = 0;
};

PgmHeader read_pgm_header(const std::string& bytes)
{
    PgmHeader header;
    int maxval = 0;
    int consumed = 0;
    if (std::sscanf(bytes.c_str(), "P5\n%d %d\n%d\n%n", &header.width, &header.height, &maxval, &consumed) != 3 ||
        maxval != 255 || consumed == 0)
        return PgmHeader{};
    header.pixels_at = static_cast<std::size_t>(consumed);
    return header;
}

void expect_pgm(const std::string& name, int width, int height)
{
    SCOPED_TRACE(name);
    const std::string bytes = quorvex_test::read_file(name);
    const PgmHeader header = read_pgm_header(bytes);
    EXPECT_EQ(header.width, width);
    EXPECT_EQ(header.height, height);
    const std::string expected_start =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    EXPECT_EQ(bytes.substr(0, expected_start.size()), expected_start);
    EXPECT_EQ(bytes.size(), expected_start.size() + static_cast<std::size_t>(width * height));
}

// Input whose middle x-y plane counts up in raster order and whose other
// planes count down, so the image shows which plane was taken and how.
Grid plane_marked_volume(int X, int Y, int Z)
{
    Grid g(X, Y, Z);
    for (int k = 0; k < Z; ++k)
        for (int j = 0; j < Y; ++j)
            for (int i = 0; i < X; ++i) {
                const int rank = j * X + i;
                g.at(i, j, k) = static_cast<float>(k == Z / 2 ? rank : X * Y - 1 - rank);
            }
    return g;
}

TEST(DetectFeatures, DiagnosticImagesShowTheInputAndTheLastOctave)
{
    struct Case {
        int x, y, z;
        int last_x, last_y, last_z;  // sizes of the last octave run; 0 when none runs
    };
    const Case cases[] = {
        {8, 8, 8, 4, 4, 4},
        {12, 16, 20, 3, 4, 5},  // octaves at 12x16x20, 6x8x10, 3x4x5
        {4, 3, 5, 4, 3, 5},     // a single octave
        {8, 8, 2, 0, 0, 0},     // no octave: only the input image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z));
        ScratchDir dir;
        OwnedVolume input(plane_marked_volume(c.x, c.y, c.z));
        FeatureList list;
        (void)run_detect(input.v, list, 1);

        std::set<std::string> expected_files = {"image.pgm"};
        if (c.last_x > 0) {
            for (int j = 0; j <= 5; ++j) expected_files.insert("blur0" + std::to_string(j) + ".pgm");
            for (int j = 0; j <= 4; ++j) expected_files.insert("dog0" + std::to_string(j) + ".pgm");
            for (int j = 0; j <= 2; ++j) expected_files.insert("edge0" + std::to_string(j) + ".pgm");
        }
        EXPECT_EQ(files_here(), expected_files);

        // The input's middle plane, x by y, mapped linearly from its range
        // 0 .. x*y - 1 onto 0 .. 255 and truncated.
        expect_pgm("image.pgm", c.x, c.y);
        const std::string image = quorvex_test::read_file("image.pgm");
        const std::size_t at = read_pgm_header(image).pixels_at;
        const double top = static_cast<double>(c.x * c.y - 1);
        for (int rank = 0; rank < c.x * c.y && at + static_cast<std::size_t>(rank) < image.size(); ++rank) {
            const auto expected = static_cast<unsigned char>(static_cast<int>(rank * 255.0 / top));
            ASSERT_EQ(static_cast<unsigned char>(image[at + static_cast<std::size_t>(rank)]), expected)
                << "pixel " << rank;
        }

        if (c.last_x == 0) continue;
        for (int j = 0; j <= 5; ++j) expect_pgm("blur0" + std::to_string(j) + ".pgm", c.last_x, c.last_y);
        for (int j = 0; j <= 4; ++j) expect_pgm("dog0" + std::to_string(j) + ".pgm", c.last_x, c.last_y);
        // Gradient images are y-z planes: y columns, z rows.
        for (int j = 0; j <= 2; ++j) expect_pgm("edge0" + std::to_string(j) + ".pgm", c.last_y, c.last_z);
    }
}

// The vertex of the parabola through three points, by Cramer's rule with the
// determinant's six terms added from left to right.
double det3(double m11, double m12, double m13, double m21, double m22, double m23, double m31, double m32,
            double m33)
{
    return m11 * m22 * m33 - m11 * m23 * m32 - m12 * m21 * m33 + m21 * m13 * m32 + m12 * m23 * m31 -
           m22 * m13 * m31;
}

double vertex(double a, double b, double c, double d, double e, double f)
{
    const double d1 = det3(d, e, f, a, b, c, 1, 1, 1);
    const double d2 = det3(a * a, b * b, c * c, d, e, f, 1, 1, 1);
    return d2 / (d1 * -2.0);
}

Grid difference(const Grid& a, const Grid& b)
{
    Grid d(a.x, a.y, a.z);
    for (std::size_t i = 0; i < d.values.size(); ++i) d.values[i] = a.values[i] - b.values[i];
    return d;
}

// A strict maximum of centre at (x, y, z) against its 26 neighbours and the
// 27 samples of each adjacent level.
bool strict_maximum(const Grid& below, const Grid& centre, const Grid& above, int x, int y, int z)
{
    const float v = centre.at(x, y, z);
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (below.at(x + dx, y + dy, z + dz) >= v || above.at(x + dx, y + dy, z + dz) >= v) return false;
                if ((dx != 0 || dy != 0 || dz != 0) && centre.at(x + dx, y + dy, z + dz) >= v) return false;
            }
    return true;
}

// Checks that every DoG triple of octave 0 whose centre level peaks at the
// blob's centre voxel has a record with the fitted position and scale.
void expect_octave_zero_peak(const std::vector<Grid>& D, const FeatureList& list)
{
    const int p = 16;
    int triples_with_peak = 0;
    for (std::size_t t = 0; t < 3; ++t) {
        const Grid& below = D[t];
        const Grid& centre = D[t + 1];
        const Grid& above = D[t + 2];
        if (!strict_maximum(below, centre, above, p, p, p)) continue;
        ++triples_with_peak;
        SCOPED_TRACE("triple " + std::to_string(t));

        // Octave 0: the octave factor is 1, so the record keeps the fit.
        const auto axis_fit = [&](float before, float middle, float after) {
            return static_cast<float>(vertex(p - 1, p, p + 1, static_cast<double>(before),
                                             static_cast<double>(middle), static_cast<double>(after)));
        };
        const float c = centre.at(p, p, p);
        const float x = axis_fit(centre.at(p - 1, p, p), c, centre.at(p + 1, p, p));
        const float y = axis_fit(centre.at(p, p - 1, p), c, centre.at(p, p + 1, p));
        const float z = axis_fit(centre.at(p, p, p - 1), c, centre.at(p, p, p + 1));
        const auto scale = static_cast<float>(
            2.0 * vertex(static_cast<double>(LEVEL_SIGMA[t]), static_cast<double>(LEVEL_SIGMA[t + 1]),
                         static_cast<double>(LEVEL_SIGMA[t + 2]), static_cast<double>(below.at(p, p, p)),
                         static_cast<double>(c), static_cast<double>(above.at(p, p, p))));

        bool found = false;
        for (std::uint32_t i = 0; i < feature_list_count(list) && !found; ++i) {
            const Feature& f = feature_list_at(list, i);
            found = f.x == x && f.y == y && f.z == z && f.scale == scale &&
                    (f.flags & FEATURE_FLAG_MAXIMUM) != 0;
        }
        EXPECT_TRUE(found) << "no record at " << x << ", " << y << ", " << z << " with scale " << scale;
    }
    ASSERT_GT(triples_with_peak, 0) << "the blob should give a DoG maximum at its centre";
}

TEST(DetectFeatures, OctaveZeroBuildsItsLevelsWithTheSigmaTable)
{
    // The first octave rebuilt with the plain smoother and the decimal sigma
    // table: the base blur, then each level from the one below. A keypoint's
    // scale is a parabola fit through the level sigmas and the DoG samples at
    // its voxel, so a level made with a different blur, or a sigma off by one
    // unit in the last place, changes its bits.
    const Grid blob = blob_volume();
    std::vector<Grid> G{reference_smooth(blob, BASE_BLUR)};
    for (int i = 1; i <= 5; ++i) G.push_back(reference_smooth(G.back(), LEVEL_BLUR[i]));
    std::vector<Grid> D;
    for (std::size_t i = 0; i <= 4; ++i) D.push_back(difference(G[i], G[i + 1]));

    OwnedVolume input(blob);
    for (const bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference passes" : "accelerated passes");
        FeatureList list;
        {
            ScratchDir dir;
            (void)run_detect(input.v, list, 0, reference ? acceleration_reference() : acceleration_fast());
        }
        expect_octave_zero_peak(D, list);
    }
}

TEST(DetectFeatures, ReferenceAndAcceleratedPassesGiveTheSameRun)
{
    OwnedVolume input(blob_volume());
    FeatureList reference;
    FeatureList accelerated;
    ScratchDir dir;
    const std::string reference_console = run_detect(input.v, reference, 0, acceleration_reference());
    EXPECT_EQ(run_detect(input.v, accelerated, 0, acceleration_fast()), reference_console);
    EXPECT_GT(feature_list_count(reference), 0u);
    EXPECT_TRUE(same_features(reference, accelerated));
}

}  // namespace
}  // namespace quorvex
