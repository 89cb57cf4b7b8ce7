// Writing PNM files: header per depth, rows without their stride padding,
// and the float variant P8 reading back bit for bit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "raster/raster.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

using quorvex_test::bytes;
using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::words;
using quorvex_test::write_file;

// Copies the 16-bit values' raw bytes into a string in the machine's byte order, so a 16-bit
// raster attached to it reads back the same samples; an empty list gives an empty string.
std::string halves(std::initializer_list<std::uint16_t> values)
{
    std::string out(values.size() * sizeof(std::uint16_t), '\0');
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// One parametrised case: the raster's geometry and depth, its storage with the padding that ends
// each row, and the exact bytes the written file must hold.
struct WriteCase {
    const char* name;
    int width;
    int height;
    int stride;
    int bits;
    std::string storage;  // height*stride bytes, padding included
    std::string expected;
};

// Prints the case name instead of the raw bytes of the record.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class PnmWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(PnmWrite, WritesHeaderAndUnpaddedRows)
{
    const WriteCase& c = GetParam();
    // Guards the case table: storage shorter than height times stride would leave the attached
    // raster pointing past its end.
    ASSERT_EQ(c.storage.size(), static_cast<std::size_t>(c.height) * static_cast<std::size_t>(c.stride));
    ScratchDir dir;
    // A writable copy, because raster_attach takes a non-const pointer and GetParam gives a const
    // case.
    std::string storage = c.storage;
    Raster raster;
    raster_init(raster);
    raster_attach(raster, c.height, c.width, c.stride, c.bits, storage.data());

    // raster_write_pnm returns 1 on success and 0 on failure, as the other tests here show.
    EXPECT_EQ(raster_write_pnm(raster, "out.pnm"), 1);
    EXPECT_EQ(read_file("out.pnm"), c.expected);
}

// Every stride is wider than a row's pixel bytes, so the padding ("pqr", "..", the extra words,
// the 0x7777 samples) would show up in the file if a row were written with its stride. The float
// case expects a maxval of 0 in its P8 header.
INSTANTIATE_TEST_SUITE_P(
    Depths, PnmWrite,
    testing::Values(
        WriteCase{"Grey", 5, 2, 8, 8, "ABCDEpqrFGHIJstu", "P5\n5 2\n255\nABCDEFGHIJ"},
        WriteCase{"Colour", 2, 2, 8, 24, "abcdef..ghijkl..", "P6\n2 2\n255\nabcdefghijkl"},
        WriteCase{"Float", 2, 2, 12, 32,
                  words({0x3FC00000u, 0xC0000000u, 0xDEADBEEFu, 0x00000001u, 0x7F800000u, 0xDEADBEEFu}),
                  "P8\n2 2\n0\n" + words({0x3FC00000u, 0xC0000000u, 0x00000001u, 0x7F800000u})},
        // Each 16-bit sample is written as its low byte.
        WriteCase{"SixteenBitAsLowBytes", 3, 2, 8, 16,
                  halves({0x1234, 0x00FF, 0xABCD, 0x7777, 0x0100, 0x0042, 0xFFFF, 0x7777}),
                  "P5\n3 2\n255\n" + bytes({0x34, 0xFF, 0xCD, 0x00, 0x42, 0xFF})}),
    [](const testing::TestParamInfo<WriteCase>& tested) { return std::string(tested.param.name); });

// A depth the writer does not support still returns 0, yet the file is created and truncated: the
// earlier "old contents" are gone, and the file exists and is empty.
TEST(PnmWriteDepth, UnsupportedDepthLeavesAnEmptyFile)
{
    ScratchDir dir;
    std::vector<unsigned char> storage(64, 7);
    for (int bits : {0, 12, 64}) {
        SCOPED_TRACE(bits);
        write_file("out.pnm", "old contents");
        Raster raster;
        raster_init(raster);
        raster_attach(raster, 2, 2, 16, bits, storage.data());
        EXPECT_EQ(raster_write_pnm(raster, "out.pnm"), 0);
        EXPECT_TRUE(std::filesystem::exists("out.pnm"));
        EXPECT_EQ(read_file("out.pnm"), "");
    }
}

// Both a path in a missing directory and a null path return 0.
TEST(PnmWritePath, UncreatableOrAbsentPathFails)
{
    ScratchDir dir;
    std::vector<unsigned char> storage(4, 7);
    Raster raster;
    raster_init(raster);
    raster_attach(raster, 2, 2, 2, 8, storage.data());
    EXPECT_EQ(raster_write_pnm(raster, "no_such_dir/out.pgm"), 0);
    EXPECT_EQ(raster_write_pnm(raster, nullptr), 0);
}

}  // namespace
}  // namespace quorvex
