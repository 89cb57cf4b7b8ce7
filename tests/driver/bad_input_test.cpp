// The built quorvex program, run as a child process on inputs it must refuse
// and on degenerate volumes it must carry through. Each row of one table names
// the files it starts from, the command line, and everything the run must
// leave behind: its standard output byte for byte, its exit status, and the
// exact set of files it adds to its working directory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/expected_output.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using quorvex_test::ChildRun;
using quorvex_test::NO_KEYPOINTS;
using quorvex_test::read_file;
using quorvex_test::run_child;
using quorvex_test::ScratchDir;
using quorvex_test::USAGE;
using quorvex_test::write_file;

// ---------------------------------------------------------------------------
// What a row starts from

struct Fixture {
    enum class Kind { file, directory, generated } kind;
    std::string path;                    // file or directory; the output stem for `generated`
    std::string bytes;                   // contents of a file
    std::vector<std::string> generator;  // make_volume KIND X Y Z [options], without OUTSTEM
};

Fixture file(const std::string& path, const std::string& bytes)
{
    return {Fixture::Kind::file, path, bytes, {}};
}

Fixture directory(const std::string& path)
{
    return {Fixture::Kind::directory, path, {}, {}};
}

// make_volume's OUTSTEM.txt (with a "data:" line naming OUTSTEM.bin's base
// name) and OUTSTEM.bin.
Fixture generated(const std::string& stem, const std::vector<std::string>& generator)
{
    return {Fixture::Kind::generated, stem, {}, generator};
}

std::string float_bytes(const std::vector<float>& values)
{
    std::string bytes;
    for (const float v : values) {
        std::uint32_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((u >> (8 * b)) & 0xFFu));
    }
    return bytes;
}

std::string repeated(const std::string& piece, std::size_t times)
{
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_VALUE = std::numeric_limits<float>::infinity();

// NaN at every even x; the odd x run through infinities, the largest and the
// smallest magnitudes. Every voxel is NaN or has a NaN neighbour along x, and
// the first smoothing pass is wider than one voxel, so every level is NaN and
// no strict extremum can exist.
std::vector<float> mixed_values(int x, int y, int z)
{
    const float odd[] = {INF_VALUE,
                         -INF_VALUE,
                         1e38f,
                         -1e38f,
                         std::numeric_limits<float>::denorm_min(),
                         -1e-40f,
                         std::numeric_limits<float>::max(),
                         -0.0f};
    std::vector<float> v;
    for (int k = 0; k < z; ++k)
        for (int j = 0; j < y; ++j)
            for (int i = 0; i < x; ++i)
                v.push_back(i % 2 == 0 ? NAN_VALUE : odd[static_cast<std::size_t>((i / 2 + j + k) % 8)]);
    return v;
}

// A volume of `channels` floats per voxel and `volumes` consecutive spatial
// volumes along t. Only feature 0 of the first volume holds values in 0..1,
// and within it only the middle slice z / 2 holds the pattern
// ((x + 2y) mod 3) / 2; every other value lies far outside that range, so
// image.pgm shows the pattern only when the program reads that channel.
std::vector<float> channel_volume(int x, int y, int z, int volumes, int channels)
{
    std::vector<float> v;
    for (int t = 0; t < volumes; ++t)
        for (int k = 0; k < z; ++k)
            for (int j = 0; j < y; ++j)
                for (int i = 0; i < x; ++i)
                    for (int f = 0; f < channels; ++f) {
                        if (t != 0 || f != 0)
                            v.push_back(static_cast<float>(1000 + 100 * t + 10 * f + i));
                        else if (k != z / 2)
                            v.push_back(static_cast<float>(-1 - k));
                        else
                            v.push_back(static_cast<float>((i + 2 * j) % 3) * 0.5f);
                    }
    return v;
}

// Pseudo-random bytes of a fixed sequence, with NULs, colons, line ends and
// key letters mixed in; the first byte is NUL, so it is no PNM magic either.
std::string binary_garbage(std::size_t n)
{
    std::string bytes;
    std::uint32_t state = 12345u;
    const char specials[] = {'\0', ':', '\n', '\r', 'x', 'F', 'z', 'y', 'P'};
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto r = static_cast<unsigned char>(state >> 24);
        if (i == 0)
            bytes.push_back('\0');
        else if (r % 5 == 0)
            bytes.push_back(specials[r % sizeof specials]);
        else
            bytes.push_back(static_cast<char>(r));
    }
    return bytes;
}

// The description "v.txt" with its data "v.bin".
std::vector<Fixture> volume_files(const std::string& description, const std::string& data)
{
    return {file("v.txt", description), file("v.bin", data)};
}

// A valid description of 5 x 4 x 3 voxels, and its 60 floats.
const std::string DESCRIPTION_543 = "Features: 1\nx: 5\ny: 4\nz: 3\ndata: v.bin\n";
const std::string DATA_543 = float_bytes(std::vector<float>(60, 0.5f));

// Deep directories: every component 200 characters, the whole path over 600.
const std::string DEEP = repeated("d", 200) + "/" + repeated("e", 200) + "/" + repeated("f", 200);
// Longer than PATH_MAX (4096) without any long component.
const std::string BEYOND_PATH_MAX = repeated("./", 2100);

// ---------------------------------------------------------------------------
// What a row must end with

std::string extracting(const std::string& input)
{
    return "Extracting features: " + input + "\n";
}

std::string load_error(const std::string& input)
{
    return extracting(input) + "Error: could not open input file: " + input + "\n";
}

std::string out_of_memory(const std::string& input)
{
    return extracting(input) + "Error: out of memory\n";
}

// The console of a completed run that finds no keypoint: one line per octave
// while all three sizes are above 2, halving them each time, then the opening
// of the octave that does not run.
std::string completed(const std::string& input, int x, int y, int z)
{
    std::string s = extracting(input);
    int octave = 0;
    for (; x > 2 && y > 2 && z > 2; x /= 2, y /= 2, z /= 2, ++octave)
        s += "Scale " + std::to_string(octave) + ": blur...diff...peaks...0...subsample...done.\n";
    return s + "Scale " + std::to_string(octave) + ": blur...";
}

std::string write_error(const std::string& input, int x, int y, int z, const std::string& output)
{
    return completed(input, x, y, z) + "Error: could not write output file: " + output + "\n";
}

// A file the run must create. `size` 0: `bytes` is its whole content;
// otherwise `bytes` is its beginning and `size` its length.
struct Created {
    std::string path;
    std::string bytes;
    std::size_t size = 0;
};

Created pgm(const std::string& path, int columns, int rows)
{
    const std::string header = "P5\n" + std::to_string(columns) + " " + std::to_string(rows) + "\n255\n";
    return {path, header, header.size() + static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)};
}

// The diagnostic images of a run on an x * y * z input: image.pgm (the middle
// x-y plane of the input) always; when an octave runs, also the blur, DoG and
// edge images, last written at the sizes of the last octave (edge images are
// y-z planes: y columns, z rows).
std::vector<Created> images(int x, int y, int z)
{
    std::vector<Created> files = {pgm("image.pgm", x, y)};
    int last_x = 0, last_y = 0, last_z = 0;
    for (; x > 2 && y > 2 && z > 2; x /= 2, y /= 2, z /= 2) {
        last_x = x;
        last_y = y;
        last_z = z;
    }
    if (last_x == 0) return files;
    for (int j = 0; j <= 5; ++j) files.push_back(pgm("blur0" + std::to_string(j) + ".pgm", last_x, last_y));
    for (int j = 0; j <= 4; ++j) files.push_back(pgm("dog0" + std::to_string(j) + ".pgm", last_x, last_y));
    for (int j = 0; j <= 2; ++j) files.push_back(pgm("edge0" + std::to_string(j) + ".pgm", last_y, last_z));
    return files;
}

// Everything a completed run without keypoints leaves: the keypoint file and
// the images.
std::vector<Created> keypoints_and_images(const std::string& output, int x, int y, int z)
{
    std::vector<Created> files = images(x, y, z);
    files.push_back({output, NO_KEYPOINTS});
    return files;
}

// As above for a 4 x 3 x 4 channel_volume, whose image.pgm is fully known:
// the pattern of its middle slice mapped from 0..1 onto 0..255, so 0 -> 0,
// 0.5 -> 127 (127.5 truncated) and 1 -> 255, row by row.
std::vector<Created> keypoints_and_pattern_images(const std::string& output)
{
    std::vector<Created> files = keypoints_and_images(output, 4, 3, 4);
    files[0] = {"image.pgm", std::string("P5\n4 3\n255\n"
                                         "\x00\x7f\xff\x00"
                                         "\xff\x00\x7f\xff"
                                         "\x7f\xff\x00\x7f",
                                         23)};
    return files;
}

// ---------------------------------------------------------------------------
// The table

struct Row {
    std::string name;
    std::vector<Fixture> fixtures;
    std::vector<std::string> arguments;  // after the program name: INPUT OUTPUT
    std::string out;                     // standard output, exactly
    int status = 0;                      // 0, or 255 for -1
    std::vector<Created> created;        // every file the run adds, and nothing else
    // The row asks for storage that may not exist. ASan's allocator then
    // aborts instead of returning null as the system allocator does; told to
    // return null, the program meets the same failure as in a normal build.
    bool huge_storage = false;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// No keypoint can be accepted in a volume with an axis of 16 voxels or fewer:
// a keypoint's scale is twice a sigma fitted strictly between two DoG levels,
// so above 2 * 1.6, its patch reaches R = 2 + 2 * scale >= 8 voxels to each
// side, and x - R >= 0 with x + R < size needs size >= 17 on every axis. The
// rows below rely on this, or on NaN, for their keypoint count of 0.
std::vector<Row> rows()
{
    const std::string in = "v.txt";
    const std::string key = "out.key";
    const std::vector<Fixture> ramp8 = {generated("v", {"ramp", "8", "8", "8"})};
    const std::string split_filler_299 = repeated("-", 299);
    const std::string split_filler_298 = repeated("-", 298);

    return {
        // Command line
        {"no_arguments", {}, {}, USAGE, 255, {}},
        {"one_path", volume_files(DESCRIPTION_543, DATA_543), {in}, USAGE, 255, {}},

        // Description: keys
        {"no_features_key", volume_files("x: 5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key}, load_error(in), 255, {}},
        {"no_x_key", volume_files("Features: 1\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key}, load_error(in), 255, {}},
        {"no_y_key", volume_files("Features: 1\nx: 5\nz: 3\ndata: v.bin\n", DATA_543), {in, key}, load_error(in), 255, {}},
        {"no_z_key", volume_files("Features: 1\nx: 5\ny: 4\ndata: v.bin\n", DATA_543), {in, key}, load_error(in), 255, {}},
        {"upper_case_x", volume_files("Features: 1\nX: 5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"lower_case_features", volume_files("features: 1\nx: 5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"key_without_value", volume_files("Features: 1\nx:\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"leading_blank_hides_key", volume_files("Features: 1\n x: 5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543),
         {in, key}, load_error(in), 255, {}},
        {"empty_description", volume_files("", DATA_543), {in, key}, load_error(in), 255, {}},
        {"binary_garbage_description", {file("garbage", binary_garbage(4096))}, {"garbage", key},
         load_error("garbage"), 255, {}},
        {"missing_input", {}, {"absent.txt", key}, load_error("absent.txt"), 255, {}},

        // Description: sizes
        {"x_zero", volume_files("Features: 1\nx: 0\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"y_negative", volume_files("Features: 1\nx: 5\ny: -4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"z_not_a_number", volume_files("Features: 1\nx: 5\ny: 4\nz: three\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"features_zero", volume_files("Features: 0\nx: 5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"t_zero", volume_files("Features: 1\nx: 5\ny: 4\nz: 3\nt: 0\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"t_negative", volume_files("Features: 1\nx: 5\ny: 4\nz: 3\nt: -2\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        // Values outside int32 cannot be read, so the size stays 0.
        {"x_overflows_int32", volume_files("Features: 1\nx: 4294967312\ny: 4\nz: 3\ndata: v.bin\n", DATA_543),
         {in, key}, load_error(in), 255, {}},
        {"y_just_beyond_int32", volume_files("Features: 1\nx: 5\ny: 2147483648\nz: 3\ndata: v.bin\n", DATA_543),
         {in, key}, load_error(in), 255, {}},
        {"z_most_negative_int32", volume_files("Features: 1\nx: 5\ny: 4\nz: -2147483648\ndata: v.bin\n", DATA_543),
         {in, key}, load_error(in), 255, {}},
        {"z_one_is_refused_silently", volume_files("Features: 1\nx: 5\ny: 4\nz: 1\ndata: v.bin\n", DATA_543),
         {in, key}, extracting(in), 255, {}},

        // Description: element counts of 2^30 and more
        {"elements_two_to_the_30", volume_files("Features: 1\nx: 1024\ny: 1024\nz: 1024\ndata: v.bin\n", DATA_543),
         {in, key}, out_of_memory(in), 255, {}, true},
        {"elements_two_to_the_30_in_one_slice",
         volume_files("Features: 1\nx: 32768\ny: 32768\nz: 1\ndata: v.bin\n", DATA_543), {in, key},
         out_of_memory(in), 255, {}, true},
        {"elements_two_to_the_30_through_t",
         volume_files("Features: 1\nx: 8\ny: 8\nz: 8\nt: 2097152\ndata: v.bin\n", DATA_543), {in, key},
         out_of_memory(in), 255, {}, true},
        {"huge_t", volume_files("Features: 1\nx: 5\ny: 4\nz: 3\nt: 2147483647\ndata: v.bin\n", DATA_543), {in, key},
         out_of_memory(in), 255, {}, true},
        {"huge_features", volume_files("Features: 2147483647\nx: 5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543),
         {in, key}, out_of_memory(in), 255, {}, true},
        {"elements_beyond_two_to_the_63",
         volume_files("Features: 1\nx: 2000000000\ny: 2000000000\nz: 2000000000\ndata: v.bin\n", DATA_543),
         {in, key}, out_of_memory(in), 255, {}, true},
        {"every_size_int32_max",
         volume_files("Features: 2147483647\nx: 2147483647\ny: 2147483647\nz: 2147483647\nt: 2147483647\n"
                      "data: v.bin\n",
                      DATA_543),
         {in, key}, out_of_memory(in), 255, {}, true},

        // Description: data file
        {"data_file_missing", volume_files("Features: 1\nx: 5\ny: 4\nz: 3\ndata: absent.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"data_one_float_short", volume_files(DESCRIPTION_543, DATA_543.substr(0, DATA_543.size() - 4)), {in, key},
         load_error(in), 255, {}},
        {"data_one_byte_short", volume_files(DESCRIPTION_543, DATA_543.substr(0, DATA_543.size() - 1)), {in, key},
         load_error(in), 255, {}},
        {"data_is_a_directory", {file(in, DESCRIPTION_543), directory("v.bin")}, {in, key}, load_error(in), 255, {}},
        {"data_empty", volume_files(DESCRIPTION_543, ""), {in, key}, load_error(in), 255, {}},
        {"data_for_t_two_holds_one_volume", volume_files("Features: 1\nx: 5\ny: 4\nz: 3\nt: 2\ndata: v.bin\n", DATA_543),
         {in, key}, load_error(in), 255, {}},
        {"data_with_extra_bytes", volume_files(DESCRIPTION_543, DATA_543 + "abc"), {in, key},
         completed(in, 5, 4, 3), 0, keypoints_and_images(key, 5, 4, 3)},
        {"data_name_defaults_to_stem_bin",
         {file("v.txt", "Features: 1\nx: 5\ny: 4\nz: 3\n"), file("v.bin", DATA_543)}, {"v", key},
         completed("v", 5, 4, 3), 0, keypoints_and_images(key, 5, 4, 3)},
        {"data_name_defaults_to_path_bin",
         {file("v.txt", "Features: 1\nx: 5\ny: 4\nz: 3\n"), file("v.txt.bin", DATA_543)}, {in, key},
         completed(in, 5, 4, 3), 0, keypoints_and_images(key, 5, 4, 3)},

        // Description: lines are read in pieces of 299 characters, each a line
        // of its own. After 299 filler characters "z: 3" opens a piece; after
        // 298 the 'z' ends the first piece and ": 3" opens the next.
        {"long_line_key_opens_second_piece",
         volume_files("Features: 1\nx: 5\ny: 4\n" + split_filler_299 + "z: 3\ndata: v.bin\n", DATA_543), {in, key},
         completed(in, 5, 4, 3), 0, keypoints_and_images(key, 5, 4, 3)},
        {"long_line_key_split_across_pieces",
         volume_files("Features: 1\nx: 5\ny: 4\n" + split_filler_298 + "z: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"long_value_cut_after_first_piece",
         volume_files("Features: 1\nx: " + repeated("0", 400) + "5\ny: 4\nz: 3\ndata: v.bin\n", DATA_543), {in, key},
         load_error(in), 255, {}},
        {"crlf_line_ends", volume_files("Features: 1\r\nx: 5\r\ny: 4\r\nz: 3\r\ndata: v.bin\r\n", DATA_543),
         {in, key}, completed(in, 5, 4, 3), 0, keypoints_and_images(key, 5, 4, 3)},

        // PNM: every image that loads is a single slice, refused silently.
        {"pnm_p2", {file("i.pnm", "P2\n3 2\n255\n0 1 2\n3 4 5\n")}, {"i.pnm", key}, extracting("i.pnm"), 255, {}},
        {"pnm_p3", {file("i.pnm", "P3\n2 1\n255\n1 2 3 4 5 6\n")}, {"i.pnm", key}, extracting("i.pnm"), 255, {}},
        {"pnm_p5", {file("i.pnm", std::string("P5\n2 2\n255\n\x01\x00\x03\x04", 15))}, {"i.pnm", key},
         extracting("i.pnm"), 255, {}},
        {"pnm_p6", {file("i.pnm", "P6\n1 2\n255\nabcdef")}, {"i.pnm", key}, extracting("i.pnm"), 255, {}},
        {"pnm_p8", {file("i.pnm", "P8\n2 1\n0\n" + float_bytes({1.5f, -2.0f}))}, {"i.pnm", key},
         extracting("i.pnm"), 255, {}},
        {"pnm_comments_between_magic_and_size", {file("i.pnm", "P2\n# one\n# two: x\n2 2\n255\n1 2 3 4\n")},
         {"i.pnm", key}, extracting("i.pnm"), 255, {}},
        {"pnm_maxval_zero", {file("i.pnm", "P2\n2 2\n0\n1 2 3 4\n")}, {"i.pnm", key}, extracting("i.pnm"), 255, {}},
        {"pnm_truncated_p8", {file("i.pnm", "P8\n4 4\n0\n" + float_bytes({1.0f, 2.0f, 3.0f}))}, {"i.pnm", key},
         extracting("i.pnm"), 255, {}},

        // PNM: faults
        {"pnm_p1", {file("i.pnm", "P1\n2 2\n0 1\n1 0\n")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_p4", {file("i.pnm", std::string("P4\n8 2\n\x0f\xf0", 9))}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_p7", {file("i.pnm", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\nA")},
         {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_bad_magic", {file("i.pnm", "Q5\n2 2\n255\nabcd")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_magic_alone", {file("i.pnm", "P")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_negative_width", {file("i.pnm", "P5\n-2 2\n255\nabcd")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_negative_height", {file("i.pnm", "P5\n2 -2\n255\nabcd")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_zero_width", {file("i.pnm", "P5\n0 2\n255\n")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_size_missing_height", {file("i.pnm", "P5\n2\n255\nab")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_width_overflows_int32", {file("i.pnm", "P5\n4294967297 1\n255\na")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},
        {"pnm_bytes_beyond_int32", {file("i.pnm", "P5\n100000 100000\n255\nabcd")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},
        {"pnm_rgb_row_beyond_int32", {file("i.pnm", "P6\n715827883 1\n255\nabc")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},
        {"pnm_rgb_bytes_beyond_int32", {file("i.pnm", "P6\n30000 30000\n255\nabc")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},
        // 46340^2 bytes still fit in int32: 2 GB are reserved before the read
        // finds four bytes.
        {"pnm_just_below_int32_truncated", {file("i.pnm", "P5\n46340 46340\n255\nabcd")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}, true},
        {"pnm_maxval_256", {file("i.pnm", "P2\n2 2\n256\n1 2 3 4\n")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_maxval_missing", {file("i.pnm", "P5\n2 2\n")}, {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_truncated_p2", {file("i.pnm", "P2\n3 2\n255\n1 2 3 4 5\n")}, {"i.pnm", key}, load_error("i.pnm"), 255,
         {}},
        {"pnm_truncated_p3", {file("i.pnm", "P3\n2 1\n255\n1 2 3 4 5\n")}, {"i.pnm", key}, load_error("i.pnm"), 255,
         {}},
        {"pnm_truncated_p5", {file("i.pnm", "P5\n4 4\n255\n0123456789abcde")}, {"i.pnm", key}, load_error("i.pnm"),
         255, {}},
        {"pnm_truncated_p6", {file("i.pnm", "P6\n2 2\n255\n0123456789a")}, {"i.pnm", key}, load_error("i.pnm"), 255,
         {}},
        {"pnm_comment_before_magic", {file("i.pnm", "# first\nP2\n2 2\n255\n1 2 3 4\n")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},
        {"pnm_comment_on_size_line", {file("i.pnm", "P2\n2 2 # size\n255\n1 2 3 4\n")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},
        {"pnm_comment_between_size_and_maxval", {file("i.pnm", "P2\n2 2\n# maxval next\n255\n1 2 3 4\n")},
         {"i.pnm", key}, load_error("i.pnm"), 255, {}},
        {"pnm_comment_among_samples", {file("i.pnm", "P2\n2 2\n255\n# samples\n1 2 3 4\n")}, {"i.pnm", key},
         load_error("i.pnm"), 255, {}},

        // Paths: the program sets no length limit of its own.
        {"input_path_over_600_characters", {generated(DEEP + "/vol", {"blobs", "12", "12", "12"})},
         {DEEP + "/vol.txt", key}, completed(DEEP + "/vol.txt", 12, 12, 12), 0, keypoints_and_images(key, 12, 12, 12)},
        // A stem: DEEP/vol.txt is found by appending ".txt", its data by ".bin".
        {"stem_and_output_over_600_characters",
         {file(DEEP + "/vol.txt", "Features: 1\nx: 5\ny: 4\nz: 3\n"), file(DEEP + "/vol.bin", DATA_543)},
         {DEEP + "/vol", DEEP + "/out.key"}, completed(DEEP + "/vol", 5, 4, 3), 0,
         keypoints_and_images(DEEP + "/out.key", 5, 4, 3)},
        {"input_path_beyond_path_max", {generated("vol", {"ramp", "8", "8", "8"})},
         {BEYOND_PATH_MAX + "vol.txt", key}, load_error(BEYOND_PATH_MAX + "vol.txt"), 255, {}},
        {"input_component_beyond_name_max", {}, {repeated("n", 300) + ".txt", key},
         load_error(repeated("n", 300) + ".txt"), 255, {}},
        {"input_is_a_directory", {directory("indir")}, {"indir", key}, load_error("indir"), 255, {}},
        // An endless device read as a description must not keep the run busy.
        {"input_is_an_endless_device", {}, {"/dev/zero", key}, load_error("/dev/zero"), 255, {}},

        // Output: the run completes, then the keypoint file cannot be written.
        {"output_in_missing_directory", ramp8, {in, "missing/out.key"}, write_error(in, 8, 8, 8, "missing/out.key"),
         255, images(8, 8, 8)},
        {"output_is_a_directory", {generated("v", {"ramp", "8", "8", "8"}), directory("outdir")}, {in, "outdir"},
         write_error(in, 8, 8, 8, "outdir"), 255, images(8, 8, 8)},
        {"output_dev_full", ramp8, {in, "/dev/full"}, write_error(in, 8, 8, 8, "/dev/full"), 255, images(8, 8, 8)},
        {"output_empty_path", ramp8, {in, ""}, write_error(in, 8, 8, 8, ""), 255, images(8, 8, 8)},
        {"output_path_beyond_path_max", ramp8, {in, BEYOND_PATH_MAX + "out.key"},
         write_error(in, 8, 8, 8, BEYOND_PATH_MAX + "out.key"), 255, images(8, 8, 8)},

        // Values: NaN and infinities never form a strict extremum.
        {"all_nan", volume_files("Features: 1\nx: 20\ny: 20\nz: 20\ndata: v.bin\n",
                                 float_bytes(std::vector<float>(8000, NAN_VALUE))),
         {in, key}, completed(in, 20, 20, 20), 0, keypoints_and_images(key, 20, 20, 20)},
        {"all_plus_infinity", volume_files("Features: 1\nx: 20\ny: 20\nz: 20\ndata: v.bin\n",
                                           float_bytes(std::vector<float>(8000, INF_VALUE))),
         {in, key}, completed(in, 20, 20, 20), 0, keypoints_and_images(key, 20, 20, 20)},
        {"all_minus_infinity", volume_files("Features: 1\nx: 20\ny: 20\nz: 20\ndata: v.bin\n",
                                            float_bytes(std::vector<float>(8000, -INF_VALUE))),
         {in, key}, completed(in, 20, 20, 20), 0, keypoints_and_images(key, 20, 20, 20)},
        {"nan_infinities_huge_and_denormal_values",
         volume_files("Features: 1\nx: 20\ny: 20\nz: 20\ndata: v.bin\n", float_bytes(mixed_values(20, 20, 20))),
         {in, key}, completed(in, 20, 20, 20), 0, keypoints_and_images(key, 20, 20, 20)},
        {"constant_zero", {generated("v", {"constant", "20", "20", "20", "--value", "0"})}, {in, key},
         completed(in, 20, 20, 20), 0, keypoints_and_images(key, 20, 20, 20)},
        {"constant_in_sixteen_cube", {generated("v", {"constant", "16", "16", "16", "--value", "3.5"})}, {in, key},
         completed(in, 16, 16, 16), 0, keypoints_and_images(key, 16, 16, 16)},

        // Small axes: an axis of 2 or fewer runs no octave.
        {"x_of_three", {generated("v", {"noise", "3", "20", "20", "--noise", "1"})}, {in, key},
         completed(in, 3, 20, 20), 0, keypoints_and_images(key, 3, 20, 20)},
        {"z_of_two", {generated("v", {"noise", "20", "20", "2", "--noise", "1"})}, {in, key},
         completed(in, 20, 20, 2), 0, keypoints_and_images(key, 20, 20, 2)},
        {"one_by_one_by_three", {generated("v", {"noise", "1", "1", "3", "--noise", "1"})}, {in, key},
         completed(in, 1, 1, 3), 0, keypoints_and_images(key, 1, 1, 3)},
        {"y_of_one", {generated("v", {"noise", "20", "1", "20", "--noise", "1"})}, {in, key},
         completed(in, 20, 1, 20), 0, keypoints_and_images(key, 20, 1, 20)},
        {"two_cube", {generated("v", {"noise", "2", "2", "2", "--noise", "1"})}, {in, key}, completed(in, 2, 2, 2), 0,
         keypoints_and_images(key, 2, 2, 2)},
        {"three_cube", {generated("v", {"noise", "3", "3", "3", "--noise", "1"})}, {in, key},
         completed(in, 3, 3, 3), 0, keypoints_and_images(key, 3, 3, 3)},
        // The peak lists hold x * y = 9 peaks of the first octave; the noise of
        // a 3 x 3 x 64 column has more strict extrema than that.
        {"thin_column_of_noise", {generated("v", {"noise", "3", "3", "64", "--noise", "1"})}, {in, key},
         completed(in, 3, 3, 64), 0, keypoints_and_images(key, 3, 3, 64)},

        // Several features or volumes: feature 0 of the first volume is used.
        {"three_features", volume_files("Features: 3\nx: 4\ny: 3\nz: 4\ndata: v.bin\n",
                                        float_bytes(channel_volume(4, 3, 4, 1, 3))),
         {in, key}, completed(in, 4, 3, 4), 0, keypoints_and_pattern_images(key)},
        {"t_two", volume_files("Features: 1\nx: 4\ny: 3\nz: 4\nt: 2\ndata: v.bin\n",
                               float_bytes(channel_volume(4, 3, 4, 2, 1))),
         {in, key}, completed(in, 4, 3, 4), 0, keypoints_and_pattern_images(key)},
        {"two_features_t_three", volume_files("t: 3\nFeatures: 2\nx: 4\ny: 3\nz: 4\ndata: v.bin\n",
                                              float_bytes(channel_volume(4, 3, 4, 3, 2))),
         {in, key}, completed(in, 4, 3, 4), 0, keypoints_and_pattern_images(key)},
    };
}

// ---------------------------------------------------------------------------
// Running a row

using Listing = std::map<std::string, fs::file_type>;

// Every entry below the working directory, by relative path, with its type.
Listing list_working_directory()
{
    Listing listing;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec))
        listing[it->path().lexically_relative(".").string()] = it->symlink_status().type();
    EXPECT_FALSE(ec) << "cannot list the working directory: " << ec.message();
    return listing;
}

void make_fixture(const Fixture& fixture)
{
    const fs::path parent = fs::path(fixture.path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    switch (fixture.kind) {
    case Fixture::Kind::file:
        write_file(fixture.path, fixture.bytes);
        ASSERT_EQ(read_file(fixture.path), fixture.bytes) << "fixture " << fixture.path;
        break;
    case Fixture::Kind::directory:
        fs::create_directories(fixture.path);
        break;
    case Fixture::Kind::generated: {
        std::vector<std::string> command = {QUORVEX_MAKE_VOLUME};
        command.insert(command.end(), fixture.generator.begin(), fixture.generator.begin() + 4);
        command.push_back(fixture.path);
        command.insert(command.end(), fixture.generator.begin() + 4, fixture.generator.end());
        const ChildRun made = run_child(command);
        ASSERT_TRUE(made.finished && made.exited && made.status == 0) << "make_volume failed: " << made.err;
        break;
    }
    }
}

std::string describe_end(const ChildRun& run)
{
    if (!run.finished) return "still running after the timeout; killed";
    if (!run.exited) return "killed by signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")";
    return "exit status " + std::to_string(run.status);
}

class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, EndsWithItsDocumentedOutputStatusAndFiles)
{
    const Row& row = GetParam();
    ScratchDir scratch;
    for (const Fixture& fixture : row.fixtures) {
        make_fixture(fixture);
        if (HasFatalFailure()) return;
    }
    const Listing before = list_working_directory();

    std::vector<std::string> command = {QUORVEX_BINARY};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    std::vector<std::string> environment;
    if (row.huge_storage) {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (inherited != nullptr ? inherited : "") +
                              ":allocator_may_return_null=1");
    }
    const ChildRun run = run_child(command, environment);

    ASSERT_TRUE(run.finished) << describe_end(run) << "; printed so far:\n" << run.out << run.err;
    ASSERT_TRUE(run.exited) << describe_end(run) << "; standard error:\n" << run.err;
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, row.out);
    // Every message goes to standard output; a sanitizer report lands here.
    EXPECT_EQ(run.err, "");

    // Nothing that was there may go or change its kind; the new entries are
    // exactly the expected files.
    const Listing after = list_working_directory();
    std::set<std::string> added;
    for (const auto& [path, type] : after) {
        const auto was = before.find(path);
        if (was == before.end())
            added.insert(path);
        else
            EXPECT_EQ(static_cast<int>(type), static_cast<int>(was->second)) << path << " changed its kind";
    }
    for (const auto& [path, type] : before) EXPECT_TRUE(after.count(path) == 1) << path << " was removed";

    // A directory the program made (no row expects one) shows up here too.
    std::set<std::string> expected;
    for (const Created& c : row.created) expected.insert(fs::path(c.path).lexically_normal().string());
    for (const std::string& path : added)
        EXPECT_TRUE(expected.count(path) == 1) << path << " was written, but should not be";
    for (const Created& c : row.created) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(fs::is_regular_file(c.path)) << "not written";
        const std::string bytes = read_file(c.path);
        if (c.size == 0) {
            EXPECT_EQ(bytes, c.bytes);
        } else {
            EXPECT_EQ(bytes.size(), c.size);
            EXPECT_EQ(bytes.substr(0, c.bytes.size()), c.bytes);
        }
    }

    // A failed run leaves no regular file at the output path, wherever it is.
    if (row.status != 0 && row.arguments.size() >= 2) {
        std::error_code ec;
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(row.arguments[1], ec)))
            << "a keypoint file was written at " << row.arguments[1];
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace quorvex
