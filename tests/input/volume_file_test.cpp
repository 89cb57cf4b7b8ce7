/*
 * Tests the volume file reader at three levels. read_volume_description parses a text
 * description's key lines into a Volume and, when given a string, the data file name.
 * read_volume_raw fills a Volume that volume_allocate has already sized with floats from a binary
 * file. load_volume_file joins the two: it finds the description from the user's path, places the
 * data file next to it, then allocates and reads. Each case runs in its own ScratchDir, so
 * relative names resolve there, and ReleasedAtExit frees whatever storage a Volume takes; the
 * readers return 1 or 0, except the oversized load, which throws.
 */
#include "input/volume_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "volume/volume.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::ScratchDir;
using quorvex_test::write_file;
using quorvex_test::write_floats;

// The smallest value is written as -2147483647 - 1 because the literal 2147483648 does not fit an
// int32.
constexpr std::int32_t INT32_LARGEST = 2147483647;
constexpr std::int32_t INT32_SMALLEST = -2147483647 - 1;

// The record a caller starts from: all sizes 0, and a t that the read must
// reset to 1 before it looks at the lines.
Volume fresh_volume()
{
    Volume v = volume_empty();
    v.t = 9;
    return v;
}

// A bare file name has an empty parent, and then nothing is created.
void make_parent_directory(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

// Consecutive values from first, e.g. numbered(3, 1.0f) gives 1, 2, 3, so any misplaced or missing
// float shows up as a wrong value.
std::vector<float> numbered(std::size_t n, float first)
{
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = first + static_cast<float>(i);
    return values;
}

// ---- the description file ----

struct DescriptionCase {
    const char* what;
    std::string text;
    // The expected return: 1 when the Features, x, y and z lines were all present, 0 otherwise;
    // the sizes after it are the expected fields after the read.
    int valid;
    std::int32_t x, y, z, t, features;
};

TEST(VolumeDescription, ReadsKeysByFirstCharacterAndLiteralFormat)
{
    const std::string piece_of_299(299, '#');
    const std::string piece_of_298(298, '#');
    // The cases show that a line counts as present when its first character is the key letter in
    // either case and it holds a colon, while the value is taken only under the exact key; "X: 4"
    // therefore makes the file valid but leaves x at 0, and t is never required.
    const DescriptionCase cases[] = {
        {"the example of the usage text",
         "A \nFeatures:\t1\nx:\t100\ny:\t100\nz:\t100\ndata: raw_image.bin\n", 1, 100, 100, 100, 1, 1},
        {"a tab, a blank or nothing after the colon",
         "Features:2\nx:\t4\ny: 3\nz:  \t 2\n", 1, 4, 3, 2, 1, 2},
        {"CR LF line ends", "Features: 1\r\nx: 4\r\ny: 3\r\nz: 2\r\n", 1, 4, 3, 2, 1, 1},
        {"no line end after the last line", "Features: 1\nx: 4\ny: 3\nz: 2", 1, 4, 3, 2, 1, 1},
        {"lines in any order", "z: 2\ny: 3\nx: 4\nFeatures: 1\n", 1, 4, 3, 2, 1, 1},
        {"a t line", "Features: 1\nx: 4\ny: 3\nz: 2\nt: 5\n", 1, 4, 3, 2, 5, 1},
        {"a later line overwrites", "Features: 1\nx: 4\ny: 3\nz: 2\nx: 7\nFeatures: 3\n", 1, 7, 3, 2, 1, 3},
        {"a sign and trailing text around the number", "Features: +1\nx: 12abc\ny: 3 4\nz: -2\n", 1, 12, 3, -2, 1,
         1},
        {"zero and negative values are read as given", "Features: 0\nx: -4\ny: 0\nz: 2\n", 1, -4, 0, 2, 1, 0},
        {"the int32 limits", "Features: 1\nx: 2147483647\ny: -2147483648\nz: 2\n", 1, INT32_LARGEST, INT32_SMALLEST,
         2, 1, 1},
        {"a value beyond int32 leaves the size as it was",
         "Features: 1\nx: 4\nx: 2147483648\ny: 3\ny: -2147483649\nz: 2\nz: 99999999999\n", 1, 4, 3, 2, 1, 1},
        {"'X' is seen but does not match 'x'", "Features: 1\nX: 4\ny: 3\nz: 2\n", 1, 0, 3, 2, 1, 1},
        {"'features' is seen but does not match 'Features'", "features: 1\nx: 4\ny: 3\nz: 2\n", 1, 4, 3, 2, 1, 0},
        {"'xsize' is seen but does not match 'x'", "Features: 1\nxsize: 100\ny: 3\nz: 2\n", 1, 0, 3, 2, 1, 1},
        {"a key without a value is seen", "Features: 1\nx:\ny: 3\nz: 2\n", 1, 0, 3, 2, 1, 1},
        {"'T' does not set t", "Features: 1\nx: 4\ny: 3\nz: 2\nT: 5\n", 1, 4, 3, 2, 1, 1},
        {"other first characters are ignored", "Features: 1\nx: 4\ny: 3\nz: 2\nw: 8\nscale: 2\n", 1, 4, 3, 2, 1, 1},
        {"no Features line", "x: 4\ny: 3\nz: 2\nt: 2\n", 0, 4, 3, 2, 2, 0},
        {"no x line", "Features: 1\ny: 3\nz: 2\n", 0, 0, 3, 2, 1, 1},
        {"no y line", "Features: 1\nx: 4\nz: 2\n", 0, 4, 0, 2, 1, 1},
        {"no z line", "Features: 1\nx: 4\ny: 3\n", 0, 4, 3, 0, 1, 1},
        {"an empty file", "", 0, 0, 0, 0, 1, 0},
        {"a line with a leading blank is ignored", "Features: 1\n x: 4\ny: 3\nz: 2\n", 0, 0, 3, 2, 1, 1},
        {"a line without a colon is ignored", "Features: 1\nx 4\ny: 3\nz: 2\n", 0, 0, 3, 2, 1, 1},
        // A line is read in pieces of 299 characters and every piece is a
        // line of its own: after exactly 299 characters "x: 9" starts a piece.
        {"a piece that starts after 299 characters",
         "Features: 1\n" + piece_of_299 + "x: 9\ny: 3\nz: 2\n", 1, 9, 3, 2, 1, 1},
        // One character earlier, the 'x' ends the first piece and the second
        // piece starts with ':'.
        {"a key that straddles two pieces",
         "Features: 1\n" + piece_of_298 + "x: 9\ny: 3\nz: 2\n", 0, 0, 3, 2, 1, 1},
        {"two keys on one long line",
         "Features: 1\nx: 4\ny: 3" + std::string(295, ' ') + "z: 6\n", 1, 4, 3, 6, 1, 1},
    };
    // Each case gets a fresh scratch directory and a fresh volume, so no size or file carries over
    // from the case before.
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        write_file("scan.txt", c.text);
        Volume v = fresh_volume();
        // Without a name buffer only the sizes are read, and the description never allocates, so
        // data stays null whatever the text held.
        EXPECT_EQ(read_volume_description(v, nullptr, "scan.txt"), c.valid);
        EXPECT_EQ(v.x, c.x);
        EXPECT_EQ(v.y, c.y);
        EXPECT_EQ(v.z, c.z);
        EXPECT_EQ(v.t, c.t);
        EXPECT_EQ(v.features, c.features);
        EXPECT_EQ(v.data, nullptr);
    }
}

// A file that cannot be opened returns 0 before anything is reset: t keeps its 9 and the name
// string keeps its text.
TEST(VolumeDescription, AFileThatCannotBeOpenedChangesNothing)
{
    ScratchDir scratch;
    Volume v = fresh_volume();
    v.x = 5;
    std::string name = "unchanged";
    EXPECT_EQ(read_volume_description(v, &name, "missing.txt"), 0);
    EXPECT_EQ(v.x, 5);
    EXPECT_EQ(v.t, 9);
    EXPECT_EQ(name, "unchanged");
}

// The name is read up to the first white space, which is why "scan 1.bin" yields only
// "../volumes/scan", and the caller's string keeps its default when no exact "data:" line supplies
// a word.
TEST(VolumeDescription, TheDataNameIsOneWordAfterTheLiteralKey)
{
    const std::string sizes = "Features: 1\nx: 4\ny: 3\nz: 2\n";
    struct Case {
        const char* what;
        std::string data_lines;
        std::string expected;
    };
    const Case cases[] = {
        {"a plain name", "data: raw.bin\n", "raw.bin"},
        {"no blank after the colon", "data:raw.bin\n", "raw.bin"},
        {"a CR LF line end", "data: raw.bin\r\n", "raw.bin"},
        {"a second word", "data: raw.bin other.bin\n", "raw.bin"},
        {"a path", "data: ../volumes/scan 1.bin\n", "../volumes/scan"},
        {"the later of two lines", "data: first.bin\ndata: second.bin\n", "second.bin"},
        {"'Data' does not match", "Data: raw.bin\n", "default.bin"},
        {"no name after the key", "data:\n", "default.bin"},
        {"no data line", "", "default.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        write_file("scan.txt", sizes + c.data_lines);
        Volume v = fresh_volume();
        std::string name = "default.bin";
        EXPECT_EQ(read_volume_description(v, &name, "scan.txt"), 1);
        EXPECT_EQ(name, c.expected);
    }
}

// The data line comes first here, yet skipping it still lets the size lines that follow be read.
TEST(VolumeDescription, WithoutANameBufferTheDataLineIsSkipped)
{
    ScratchDir scratch;
    write_file("scan.txt", "data: raw.bin\nFeatures: 1\nx: 4\ny: 3\nz: 2\n");
    Volume v = fresh_volume();
    EXPECT_EQ(read_volume_description(v, nullptr, "scan.txt"), 1);
    EXPECT_EQ(v.x, 4);
}

// ---- the raw data file ----

TEST(RawData, ReadsLittleEndianFloatsInElementOrder)
{
    ScratchDir scratch;
    // 1.5 is 0x3FC00000, -2 is 0xC0000000, 0.25 is 0x3E800000, 1 is 0x3F800000.
    write_file("raw.bin", std::string("\x00\x00\xC0\x3F"
                                      "\x00\x00\x00\xC0"
                                      "\x00\x00\x80\x3E"
                                      "\x00\x00\x80\x3F",
                                      16));
    Volume v = volume_empty();
    v.x = 2;
    v.y = 2;
    v.z = 1;
    v.t = 1;
    v.features = 1;
    // read_volume_raw writes into storage that already exists, so the volume must be allocated to
    // its full size before the read.
    ASSERT_EQ(volume_allocate(v), 1);
    quorvex_test::ReleasedAtExit owner(v);
    ASSERT_EQ(read_volume_raw("raw.bin", v), 1);
    // x varies fastest: (1,0,0) is the second float and (0,1,0) the third, in a 2 x 2 grid.
    EXPECT_EQ(volume_value_at(v, 0, 0, 0), 1.5f);
    EXPECT_EQ(volume_value_at(v, 1, 0, 0), -2.0f);
    EXPECT_EQ(volume_value_at(v, 0, 1, 0), 0.25f);
    EXPECT_EQ(volume_value_at(v, 1, 1, 0), 1.0f);
}

// The file must hold x*y*z*t*features whole floats; any bytes after them are ignored.
TEST(RawData, NeedsEveryFloatOfAllVolumesAndFeaturesAndIgnoresTheRest)
{
    struct Case {
        std::int32_t t, features;
        std::size_t floats;
        std::size_t extra_bytes;
        int expected;
    };
    // A 4 x 3 x 2 volume: 24 floats per volume and feature.
    const Case cases[] = {
        {1, 1, 24, 0, 1}, {1, 1, 23, 0, 0}, {1, 1, 23, 3, 0}, {1, 1, 24, 3, 1}, {1, 1, 30, 0, 1},
        {5, 1, 120, 0, 1}, {5, 1, 119, 0, 0}, {1, 2, 48, 0, 1}, {1, 2, 47, 0, 0}, {2, 3, 143, 0, 0},
        {2, 3, 144, 0, 1},  {1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t=" << c.t << " features=" << c.features << " floats=" << c.floats
                                        << " extra=" << c.extra_bytes);
        ScratchDir scratch;
        std::vector<float> values = numbered(c.floats, 1.0f);
        std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
        // The 0x7f padding bytes must never reach the volume.
        bytes.append(c.extra_bytes, '\x7f');
        write_file("raw.bin", bytes);

        Volume v = volume_empty();
        v.x = 4;
        v.y = 3;
        v.z = 2;
        v.t = c.t;
        v.features = c.features;
        ASSERT_EQ(volume_allocate(v), 1);
        quorvex_test::ReleasedAtExit owner(v);
        EXPECT_EQ(read_volume_raw("raw.bin", v), c.expected);
        if (c.expected == 1) {
            // Only the first 24*t*features floats are compared, because any floats after them, as
            // in the 30-float case, are not read.
            const std::size_t n = 24 * static_cast<std::size_t>(c.t * c.features);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v.data[i], values[i]) << i;
        }
    }
}

TEST(RawData, AMissingFileFails)
{
    ScratchDir scratch;
    Volume v = volume_empty();
    v.x = v.y = v.z = v.t = v.features = 1;
    ASSERT_EQ(volume_allocate(v), 1);
    quorvex_test::ReleasedAtExit owner(v);
    EXPECT_EQ(read_volume_raw("missing.bin", v), 0);
}

// ---- loading a volume by the path the user gives ----

const char* const SIZES_2x2x2 = "Features: 1\nx: 2\ny: 2\nz: 2\n";

struct PlacementCase {
    const char* input_path;
    const char* description_path;
    const char* data_line;
    const char* data_path;
};

TEST(VolumeFileLoad, FindsTheDescriptionAndPlacesTheDataNextToIt)
{
    // A data name holding a separator is used as written rather than joined to the description's
    // directory, as the "sub/raw.bin" and "other\\raw.bin" cases show; with no data line the
    // default name is the input path plus ".bin", so "dir/scan.txt" reads "dir/scan.txt.bin".
    const PlacementCase cases[] = {
        {"scan.txt", "scan.txt", "data: raw.bin\n", "raw.bin"},
        {"dir/scan.txt", "dir/scan.txt", "data: raw.bin\n", "dir/raw.bin"},
        {"dir/scan.txt", "dir/scan.txt", "data: sub/raw.bin\n", "sub/raw.bin"},
        {"dir\\scan.txt", "dir\\scan.txt", "data: raw.bin\n", "dir\\raw.bin"},
        {"dir\\scan.txt", "dir\\scan.txt", "data: other\\raw.bin\n", "other\\raw.bin"},
        // A backslash in the path wins over a slash.
        {"top/sub\\scan.txt", "top/sub\\scan.txt", "data: raw.bin\n", "top/sub\\raw.bin"},
        // A backslash in the name leaves the slash rule.
        {"top/sub\\scan.txt", "top/sub\\scan.txt", "data: other\\raw.bin\n", "top/other\\raw.bin"},
        // A stem: the description is the stem plus ".txt", the data default
        // to the stem plus ".bin".
        {"scan", "scan.txt", "", "scan.bin"},
        {"dir/scan", "dir/scan.txt", "", "dir/scan.bin"},
        {"dir/scan", "dir/scan.txt", "data: raw.bin\n", "dir/raw.bin"},
        // The description under the path itself, without a data line.
        {"dir/scan.txt", "dir/scan.txt", "", "dir/scan.txt.bin"},
    };
    // The values differ from case to case, so reading a data file other than the one expected
    // shows up as wrong numbers.
    float first = 1.0f;
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input_path << " with '" << c.data_line << "'");
        ScratchDir scratch;
        make_parent_directory(c.description_path);
        make_parent_directory(c.data_path);
        write_file(c.description_path, std::string(SIZES_2x2x2) + c.data_line);
        const std::vector<float> values = numbered(8, first);
        write_floats(c.data_path, values);
        first += 10.0f;

        Volume v = volume_empty();
        quorvex_test::ReleasedAtExit owner(v);
        // The load sets the sizes, defaults t to 1, allocates and reads, all from an empty volume.
        ASSERT_EQ(load_volume_file(v, c.input_path), 1);
        EXPECT_EQ(v.x, 2);
        EXPECT_EQ(v.y, 2);
        EXPECT_EQ(v.z, 2);
        EXPECT_EQ(v.t, 1);
        EXPECT_EQ(v.features, 1);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(v.data[i], values[i]) << i;
    }
}

TEST(VolumeFileLoad, AnInvalidDescriptionUnderThePathFallsBackToTheTxtFile)
{
    ScratchDir scratch;
    std::filesystem::create_directories("dir");
    // The path itself names a data file of its own but lacks Features; the
    // retry starts again from the default data name.
    write_file("dir/scan", "data: wrong.bin\nx: 2\n");
    write_file("dir/scan.txt", SIZES_2x2x2);
    write_floats("dir/wrong.bin", numbered(8, 100.0f));
    const std::vector<float> values = numbered(8, 1.0f);
    write_floats("dir/scan.bin", values);

    Volume v = volume_empty();
    quorvex_test::ReleasedAtExit owner(v);
    ASSERT_EQ(load_volume_file(v, "dir/scan"), 1);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(v.data[i], values[i]) << i;
}

TEST(VolumeFileLoad, FailsWhenTheDescriptionOrItsDataCannotBeUsed)
{
    struct Case {
        const char* what;
        std::string description;  // written to scan.txt unless empty
        std::size_t floats;       // written to raw.bin
    };
    // Every case is tried through both the full name and the stem; the zero size passes the
    // description check but fails the load, and t: 2 asks for 2 x 8 = 16 floats where only 15
    // exist.
    const Case cases[] = {
        {"no description at all", "", 8},
        {"'X' leaves x unset", "Features: 1\nX: 2\ny: 2\nz: 2\ndata: raw.bin\n", 8},
        {"'features' leaves the feature count unset", "features: 1\nx: 2\ny: 2\nz: 2\ndata: raw.bin\n", 8},
        {"a zero size", "Features: 1\nx: 2\ny: 0\nz: 2\ndata: raw.bin\n", 8},
        {"no Features line", "x: 2\ny: 2\nz: 2\ndata: raw.bin\n", 8},
        {"the data one float short", std::string(SIZES_2x2x2) + "data: raw.bin\n", 7},
        {"the data file missing", std::string(SIZES_2x2x2) + "data: absent.bin\n", 8},
        {"t asks for more volumes than the data hold", std::string(SIZES_2x2x2) + "t: 2\ndata: raw.bin\n", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        // An empty description means no scan.txt is written at all, leaving only raw.bin.
        if (!c.description.empty()) write_file("scan.txt", c.description);
        write_floats("raw.bin", numbered(c.floats, 1.0f));
        for (const char* path : {"scan.txt", "scan"}) {
            Volume v = volume_empty();
            quorvex_test::ReleasedAtExit owner(v);
            EXPECT_EQ(load_volume_file(v, path), 0) << path;
        }
    }
}

TEST(VolumeFileLoad, ExtraBytesAfterTheDataAreIgnored)
{
    ScratchDir scratch;
    write_file("scan.txt", std::string(SIZES_2x2x2) + "t: 2\ndata: raw.bin\n");
    // t = 2 needs 2 x 8 = 16 floats; the 17th is present but never read.
    const std::vector<float> values = numbered(17, 1.0f);
    write_floats("raw.bin", values);
    Volume v = volume_empty();
    quorvex_test::ReleasedAtExit owner(v);
    ASSERT_EQ(load_volume_file(v, "scan.txt"), 1);
    EXPECT_EQ(v.t, 2);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(v.data[i], values[i]) << i;
}

// 1024^3 = 2^30 elements throws bad_alloc rather than returning 0, before big.bin, which is never
// written, would be read.
TEST(VolumeFileLoad, AVolumeOfTwoToTheThirtyElementsThrowsBeforeReadingData)
{
    ScratchDir scratch;
    write_file("big.txt", "Features: 1\nx: 1024\ny: 1024\nz: 1024\ndata: big.bin\n");
    Volume v = volume_empty();
    EXPECT_THROW((void)load_volume_file(v, "big.txt"), std::bad_alloc);
    // The throw leaves the volume without storage, so there is nothing to release.
    EXPECT_EQ(v.data, nullptr);
}

}  // namespace
}  // namespace quorvex
