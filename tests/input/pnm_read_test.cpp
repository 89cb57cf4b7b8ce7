// Reading PNM files: the header rules, the sample formats, and what a failed
// read leaves behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "input/pnm_read.h"
#include "raster/raster.h"
#include "support/scratch_dir.h"

namespace quorvex {
namespace {

using quorvex_test::bytes;
using quorvex_test::ScratchDir;
using quorvex_test::read_file;
using quorvex_test::words;
using quorvex_test::write_file;

std::string float_bytes(std::initializer_list<float> values)
{
    std::string out(values.size() * sizeof(float), '\0');
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

std::string pixel_string(const Raster& raster)
{
    const auto n = static_cast<std::size_t>(raster.height) * static_cast<std::size_t>(raster.stride);
    return std::string(reinterpret_cast<const char*>(raster.pixels), n);
}

struct ReadCase {
    const char* name;
    std::string file;
    int width;
    int height;
    int stride;
    int bits;
    int maxval;
    char kind;
    std::string pixels;
};

// Prints the case name instead of the raw bytes of the record.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PnmRead : public testing::TestWithParam<ReadCase> {};

TEST_P(PnmRead, ReadsHeaderAndSamples)
{
    const ReadCase& c = GetParam();
    ScratchDir dir;
    write_file("in.pnm", c.file);
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);

    ASSERT_EQ(raster_read_pnm(raster, "in.pnm"), 1);
    EXPECT_EQ(raster.width, c.width);
    EXPECT_EQ(raster.height, c.height);
    EXPECT_EQ(raster.stride, c.stride);
    EXPECT_EQ(raster.bits, c.bits);
    EXPECT_EQ(raster.maxval, c.maxval);
    EXPECT_EQ(raster.kind, c.kind);
    EXPECT_GE(raster.capacity, c.height * c.stride);
    EXPECT_EQ(pixel_string(raster), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PnmRead,
    testing::Values(
        ReadCase{"AsciiGrey", "P2\n3 2\n255\n0 1 2\n253 254 255\n", 3, 2, 3, 8, 255, '2',
                 bytes({0, 1, 2, 253, 254, 255})},
        ReadCase{"TwoCommentLinesBeforeSize", "P2\n# made by hand\n# second comment\n2 1\n255\n7 9\n", 2, 1, 2,
                 8, 255, '2', bytes({7, 9})},
        // Any line holding a '#' is a comment, not only one that starts with it.
        ReadCase{"IndentedComment", "P5\n  # indented\n2 1\n255\nAB", 2, 1, 2, 8, 255, '5', "AB"},
        // maxval is recorded but does not scale the samples.
        ReadCase{"SmallMaxvalKeepsSamplesUnscaled", "P2\n2 2\n15\n0 5\n15 7\n", 2, 2, 2, 8, 15, '2',
                 bytes({0, 5, 15, 7})},
        ReadCase{"AsciiSamplesKeepTheirLowByte", "P2\n2 1\n255\n256 -1\n", 2, 1, 2, 8, 255, '2', bytes({0, 255})},
        ReadCase{"AsciiColour", "P3\n2 1\n255\n1 2 3\n4 5 6\n", 2, 1, 6, 24, 255, '3', bytes({1, 2, 3, 4, 5, 6})},
        // Binary samples start right after the maxval newline, even when
        // they look like white space.
        ReadCase{"BinaryGrey", "P5\n3 2\n255\n" + bytes({10, 32, 9, 0, 200, 255}), 3, 2, 3, 8, 255, '5',
                 bytes({10, 32, 9, 0, 200, 255})},
        ReadCase{"BinaryColour", "P6\n2 1\n255\n" + bytes({255, 0, 10, 1, 2, 3}), 2, 1, 6, 24, 255, '6',
                 bytes({255, 0, 10, 1, 2, 3})},
        ReadCase{"Float", "P8\n2 2\n0\n" + float_bytes({1.5f, -2.0f, 0.25f, 1e-3f}), 2, 2, 8, 32, 0, '8',
                 float_bytes({1.5f, -2.0f, 0.25f, 1e-3f})}),
    [](const testing::TestParamInfo<ReadCase>& tested) { return std::string(tested.param.name); });

struct FailCase {
    const char* name;
    std::string file;
};

// Prints the case name instead of the raw bytes of the record.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// Failures found in the header, before the storage is reserved: the raster's
// storage must come out exactly as it went in.
class PnmHeaderFailure : public testing::TestWithParam<FailCase> {};

TEST_P(PnmHeaderFailure, FailsWithoutTouchingStorage)
{
    const FailCase& c = GetParam();
    ScratchDir dir;
    write_file("in.pnm", c.file);
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    ASSERT_EQ(raster_reserve(raster, 32), 1);
    std::memset(raster.pixels, 0x5A, 32);
    unsigned char* const storage = raster.pixels;

    EXPECT_EQ(raster_read_pnm(raster, "in.pnm"), 0);
    EXPECT_EQ(raster.capacity, 32);
    ASSERT_EQ(raster.pixels, storage);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage), 32), std::string(32, '\x5A'));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PnmHeaderFailure,
    testing::Values(FailCase{"EmptyFile", ""}, FailCase{"NoMagicLetter", "Q5\n2 1\n255\nAB"},
                    FailCase{"PlainBitmap", "P1\n2 1\n1 0\n"}, FailCase{"RawBitmap", "P4\n8 1\n\x80"},
                    FailCase{"Pam", "P7\nWIDTH 2\nHEIGHT 1\n"},
                    FailCase{"CommentBetweenSizeAndMaxval", "P2\n2 1\n# note\n255\n7 9\n"},
                    FailCase{"Maxval256", "P2\n2 1\n256\n7 9\n"}, FailCase{"MissingMaxval", "P5\n2 1\n"},
                    FailCase{"SizeLineWithOneNumber", "P5\n2\n255\nAB"},
                    FailCase{"OnlyComments", "P5\n# a\n# b\n"}, FailCase{"NegativeWidth", "P5\n-2 3\n255\n"},
                    FailCase{"NegativeHeight", "P5\n3 -1\n255\n"}, FailCase{"ZeroWidth", "P5\n0 3\n255\nAB"},
                    FailCase{"ZeroHeight", "P5\n3 0\n255\nAB"},
                    // Two negative sizes multiply to a positive byte count.
                    FailCase{"BothNegative", "P5\n-65536 -65536\n255\n"},
                    // 2^31 bytes: one more than an int32 holds.
                    FailCase{"ByteCountOfTwoToThe31", "P5\n65536 32768\n255\n"},
                    FailCase{"FloatStrideOverflows", "P8\n600000000 1\n0\n"},
                    FailCase{"ColourStrideOverflows", "P6\n1000000000 1\n255\n"}),
    [](const testing::TestParamInfo<FailCase>& tested) { return std::string(tested.param.name); });

class PnmSampleFailure : public testing::TestWithParam<FailCase> {};

TEST_P(PnmSampleFailure, Fails)
{
    ScratchDir dir;
    write_file("in.pnm", GetParam().file);
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    EXPECT_EQ(raster_read_pnm(raster, "in.pnm"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PnmSampleFailure,
    testing::Values(FailCase{"ShortBinaryGrey", "P5\n2 2\n255\nabc"},
                    FailCase{"ShortBinaryColour", "P6\n2 1\n255\nabcde"},
                    FailCase{"NonNumericAsciiSample", "P2\n2 1\n255\n7 x\n"},
                    FailCase{"TooFewAsciiSamples", "P2\n2 2\n255\n1 2 3\n"},
                    FailCase{"NonNumericColourSample", "P3\n1 1\n255\n1 two 3\n"}),
    [](const testing::TestParamInfo<FailCase>& tested) { return std::string(tested.param.name); });

TEST(PnmReadPath, MissingOrAbsentPathFails)
{
    ScratchDir dir;
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    EXPECT_EQ(raster_read_pnm(raster, nullptr), 0);
    EXPECT_EQ(raster_read_pnm(raster, "no_such_file.pgm"), 0);
    EXPECT_EQ(raster.capacity, 0);
}

TEST(PnmReadFloat, ShortFileReadsZerosForMissingBytes)
{
    ScratchDir dir;
    write_file("short.p8", "P8\n2 2\n0\n" + bytes({1, 2, 3, 4, 5, 6}));
    Raster raster;
    raster_init(raster);
    RasterOwner owner(raster);
    // Storage large enough to be kept, full of garbage that must not show through.
    ASSERT_EQ(raster_reserve(raster, 64), 1);
    std::memset(raster.pixels, 0xAB, 64);

    ASSERT_EQ(raster_read_pnm(raster, "short.p8"), 1);
    EXPECT_EQ(raster.capacity, 64);
    EXPECT_EQ(raster.width, 2);
    EXPECT_EQ(raster.height, 2);
    EXPECT_EQ(raster.stride, 8);
    EXPECT_EQ(pixel_string(raster), bytes({1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The writer's float image read back: every bit of every sample.
TEST(PnmFloatRoundTrip, ReadsBackTheSameFloatsBitForBit)
{
    ScratchDir dir;
    // Three floats per row and one word of padding. The quiet and signalling
    // NaNs with payloads, negative zero, the infinities and a denormal must all
    // survive unchanged.
    const std::string row0 = words({0x3FC00000u, 0x80000000u, 0x7FC01234u});
    const std::string row1 = words({0x7F800000u, 0xFF800000u, 0xFFA00001u});
    const std::string row2 = words({0x00000001u, 0xC0E80000u, 0x7F7FFFFFu});
    std::string storage = row0 + words({0xDEADBEEFu}) + row1 + words({0xDEADBEEFu}) + row2 + words({0xDEADBEEFu});
    Raster source;
    raster_init(source);
    raster_attach(source, 3, 3, 16, 32, storage.data());
    ASSERT_EQ(raster_write_pnm(source, "round.p8"), 1);
    ASSERT_EQ(read_file("round.p8"), "P8\n3 3\n0\n" + row0 + row1 + row2);

    Raster copy;
    raster_init(copy);
    RasterOwner owner(copy);
    ASSERT_EQ(raster_read_pnm(copy, "round.p8"), 1);
    EXPECT_EQ(copy.width, 3);
    EXPECT_EQ(copy.height, 3);
    EXPECT_EQ(copy.stride, 12);
    EXPECT_EQ(copy.bits, 32);
    EXPECT_EQ(copy.kind, '8');
    EXPECT_EQ(copy.maxval, 0);
    const std::string expected = row0 + row1 + row2;
    EXPECT_EQ(std::memcmp(copy.pixels, expected.data(), expected.size()), 0);
}

}  // namespace
}  // namespace quorvex
