// Diagnostic slices: plane extraction, the extremes of a float raster, the
// mapping onto bytes and the P5 file it ends up in.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "raster/raster.h"
#include "raster/slice.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::sized_volume;

// Quiet NaN and infinity are used as samples to test how the extremes and the byte mapping handle
// values that compare false or overflow a range.
const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Allocates an x*y*z volume of `features` floats per voxel, every element
// set by fill(x, y, z, f).
Volume filled_volume(int x, int y, int z, int features, const std::function<float(int, int, int, int)>& fill)
{
    // sized_volume only sets the dimensions, and volume_allocate supplies the storage. If
    // allocation fails, the volume is returned unfilled, so every caller asserts that volume.data
    // is non-null before reading it.
    Volume volume = sized_volume(x, y, z, features);
    if (!volume_allocate(volume)) return volume;
    // The loops run z outermost and feature innermost. fill is called once per element, so a
    // position-dependent fill gives each element its own value.
    for (int k = 0; k < z; ++k)
        for (int j = 0; j < y; ++j)
            for (int i = 0; i < x; ++i)
                for (int f = 0; f < features; ++f) volume_voxel_at(volume, i, j, k)[f] = fill(i, j, k, f);
    return volume;
}

// Every element names its own position: 1000f + 100z + 10y + x.
float position_code(int x, int y, int z, int f)
{
    // Each coordinate here stays below 10 (at most 4 x 3 x 5 with 2 features), so the codes are
    // distinct. For example, feature 1 at x=3, y=1, z=2 gives 1000 + 200 + 10 + 3 = 1213.
    return static_cast<float>(1000 * f + 100 * z + 10 * y + x);
}

// --- volume_slice_xy / volume_slice_yz ---------------------------------------

TEST(VolumeSliceXy, CopiesPlaneOfChosenSliceAndFeature)
{
    Volume volume = filled_volume(4, 3, 5, 2, position_code);
    ASSERT_NE(volume.data, nullptr);
    quorvex_test::ReleasedAtExit owner(volume);
    struct Case {
        int z, f;
    };
    // The cases cover a middle slice, the last slice with feature 1, and the first slice with
    // feature 1, so both the slice offset and the feature offset are exercised.
    for (const Case c : {Case{2, 0}, Case{4, 1}, Case{0, 1}}) {
        SCOPED_TRACE(testing::Message() << "z " << c.z << " feature " << c.f);
        // The plane has 4 * 3 = 12 floats. The thirteenth float keeps its -1 sentinel only if the
        // copy writes no further than the plane.
        std::vector<float> buffer(13, -1.0f);
        // volume_slice_xy reports success with 1, which differs from volume_slice_yz's 0 below.
        EXPECT_EQ(volume_slice_xy(volume, c.z, c.f, buffer.data()), 1);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(buffer[static_cast<std::size_t>(y * 4 + x)], position_code(x, y, c.z, c.f));
        EXPECT_EQ(buffer[12], -1.0f);
    }
}

TEST(VolumeSliceXy, SingleSliceVolumeGivesSliceZeroWhateverZ)
{
    Volume volume = filled_volume(4, 3, 1, 1, position_code);
    ASSERT_NE(volume.data, nullptr);
    quorvex_test::ReleasedAtExit owner(volume);
    std::vector<float> buffer(12, -1.0f);

    // Slice 5 does not exist in a one-slice volume, yet the call still succeeds and copies slice
    // 0.
    EXPECT_EQ(volume_slice_xy(volume, 5, 0, buffer.data()), 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(buffer[static_cast<std::size_t>(y * 4 + x)], position_code(x, y, 0, 0));
}

TEST(VolumeSliceYz, CopiesPlaneAtChosenColumnWithZAsRows)
{
    Volume volume = filled_volume(4, 3, 5, 2, position_code);
    ASSERT_NE(volume.data, nullptr);
    quorvex_test::ReleasedAtExit owner(volume);
    struct Case {
        int x, f;
    };
    for (const Case c : {Case{2, 1}, Case{0, 0}, Case{3, 0}}) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << " feature " << c.f);
        // The plane has 5 z rows of 3 y values, which is 15 floats. Index 15 is the sentinel.
        std::vector<float> buffer(16, -1.0f);
        // Success is 0 here, while volume_slice_xy returns 1 for the same outcome.
        EXPECT_EQ(volume_slice_yz(volume, c.x, c.f, buffer.data()), 0);
        for (int z = 0; z < 5; ++z)
            for (int y = 0; y < 3; ++y)
                EXPECT_EQ(buffer[static_cast<std::size_t>(z * 3 + y)], position_code(c.x, y, z, c.f));
        EXPECT_EQ(buffer[15], -1.0f);
    }
}

TEST(VolumeSliceYz, SingleSliceVolumeIsRefusedAndBufferUntouched)
{
    Volume volume = filled_volume(4, 3, 1, 1, position_code);
    ASSERT_NE(volume.data, nullptr);
    quorvex_test::ReleasedAtExit owner(volume);
    std::vector<float> buffer(16, -1.0f);

    // A volume with a single slice makes volume_slice_yz return -1. The comparison that follows
    // proves that not one float was written.
    EXPECT_EQ(volume_slice_yz(volume, 2, 0, buffer.data()), -1);
    EXPECT_EQ(buffer, std::vector<float>(16, -1.0f));
}

// --- raster_min_max -----------------------------------------------------------

struct MinMaxCase {
    const char* name;
    int width;
    int height;
    int stride;  // bytes
    // Bits per pixel: 32 for one float per pixel and 64 for two, in which case channel selects
    // which float of the pair is read.
    int bits;
    int channel;
    std::vector<float> storage;
    PixelExtreme minimum;
    PixelExtreme maximum;
};

// Prints the case name instead of the raw bytes of the record.
void PrintTo(const MinMaxCase& c, std::ostream* os) { *os << c.name; }

class RasterMinMax : public testing::TestWithParam<MinMaxCase> {};

void expect_extreme(const PixelExtreme& actual, const PixelExtreme& expected)
{
    EXPECT_EQ(actual.row, expected.row);
    EXPECT_EQ(actual.column, expected.column);
    // A NaN never compares equal to itself, so an expected NaN is checked with isnan instead of
    // EXPECT_EQ.
    if (std::isnan(expected.value))
        EXPECT_TRUE(std::isnan(actual.value)) << actual.value;
    else
        EXPECT_EQ(actual.value, expected.value);
}

TEST_P(RasterMinMax, FindsExtremesInRowMajorOrder)
{
    const MinMaxCase& c = GetParam();
    // The parameter is const, so a mutable copy supplies the pointer that raster_attach takes. The
    // copy also lives for the whole test.
    std::vector<float> storage = c.storage;
    Raster raster;
    raster_init(raster);
    raster_attach(raster, c.height, c.width, c.stride, c.bits, storage.data());
    // The -7 values cannot arise from any case, so a field that raster_min_max leaves unwritten
    // shows up as a mismatch.
    PixelExtreme minimum{-7, -7, -7.0f};
    PixelExtreme maximum{-7, -7, -7.0f};

    raster_min_max(raster, minimum, maximum, c.channel);
    {
        SCOPED_TRACE("minimum");
        expect_extreme(minimum, c.minimum);
    }
    {
        SCOPED_TRACE("maximum");
        expect_extreme(maximum, c.maximum);
    }
}

// In SecondChannel, the stride of 24 bytes holds three pixels of two floats each. Channel 1 reads
// 1, 4, -3 in row 0 and 4, 2, -3 in row 1. The first 4, at (0, 1), and the first -3, at (0, 2),
// win because later equal values do not replace them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RasterMinMax,
    testing::Values(
        // Column-major order would report (1, 0) for the maximum and (1, 1)
        // for the minimum.
        MinMaxCase{"FirstOfEqualExtremesWins", 3, 2, 12, 32, 0, {1, 5, 0, 5, 0, 2}, {0, 2, 0.0f}, {0, 1, 5.0f}},
        MinMaxCase{"NaNIsNeverAnExtreme", 3, 2, 12, 32, 0, {2, QUIET_NAN, -1, QUIET_NAN, 7, 3}, {0, 2, -1.0f},
                   {1, 1, 7.0f}},
        // Both start from the first sample; no comparison with a NaN holds,
        // so nothing ever replaces it.
        MinMaxCase{"LeadingNaNStaysBothExtremes", 3, 2, 12, 32, 0, {QUIET_NAN, 1, 9, -4, 2, 3}, {0, 0, QUIET_NAN},
                   {0, 0, QUIET_NAN}},
        MinMaxCase{"RowPaddingIsIgnored", 2, 2, 16, 32, 0, {1, 2, -50, 60, 3, 0, 99, -99}, {1, 1, 0.0f},
                   {1, 0, 3.0f}},
        // Two floats per pixel; channel 0 holds decoys.
        MinMaxCase{"SecondChannel", 3, 2, 24, 64, 1, {0, 1, -1000, 4, 1000, -3, 500, 4, -500, 2, 7, -3},
                   {0, 2, -3.0f}, {0, 1, 4.0f}},
        // The start value is the first float of the storage, which belongs
        // to channel 0; here no channel 1 sample exceeds it.
        MinMaxCase{"StartValueIsFirstFloatOfStorage", 2, 1, 16, 64, 1, {50, 1, -50, 2}, {0, 0, 1.0f},
                   {0, 0, 50.0f}}),
    [](const testing::TestParamInfo<MinMaxCase>& tested) { return std::string(tested.param.name); });

// --- output_float -------------------------------------------------------------

struct OutputCase {
    const char* name;
    int width;
    int height;
    int stride;  // bytes
    int bits;
    int channel;
    std::vector<float> storage;
    std::vector<int> bytes;  // row-major, width*height
};

// Prints the case name instead of the raw bytes of the record.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputFloat : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputFloat, MapsLinearlyOntoBytes)
{
    const OutputCase& c = GetParam();
    std::vector<float> storage = c.storage;
    Raster source;
    raster_init(source);
    raster_attach(source, c.height, c.width, c.stride, c.bits, storage.data());
    Raster destination;
    raster_init(destination);
    RasterOwner owner(destination);

    // On success, output_float must print nothing to standard output. Any diagnostic would break
    // that expectation.
    testing::internal::CaptureStdout();
    output_float(source, destination, c.channel);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(destination.width, c.width);
    EXPECT_EQ(destination.height, c.height);
    // The destination is packed, one byte per pixel with no row padding, so its stride equals its
    // width and its bits are 8.
    EXPECT_EQ(destination.stride, c.width);
    EXPECT_EQ(destination.bits, 8);
    ASSERT_NE(destination.pixels, nullptr);
    // The bytes are widened to int so they compare directly with the expected values.
    const std::vector<int> actual(destination.pixels, destination.pixels + c.width * c.height);
    EXPECT_EQ(actual, c.bytes);
}

// In the ramp case the range is 6 - (-2) = 8. For v = 1, (1 + 2) * 255 / 8 = 95.625, which
// truncates to 95. In ExtremesAnywhereInALongRow the range is 250 - (-5) = 255, so each byte is v
// + 5 truncated: 1.5 gives 6 and the NaN gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFloat,
    testing::Values(
        // (v + 2)*255/8 truncated; the fourth float of each row is padding.
        OutputCase{"RampFromMinusTwoToSix",
                   3,
                   3,
                   16,
                   32,
                   0,
                   {-2, -1, 0, 100, 1, 2, 3, -100, 4, 5, 6, 1000},
                   {0, 31, 63, 95, 127, 159, 191, 223, 255}},
        OutputCase{"ConstantPlaneIsAllZeros", 2, 2, 8, 32, 0, {3.5f, 3.5f, 3.5f, 3.5f}, {0, 0, 0, 0}},
        // 66167 is exactly 254/255 of the range 66427.5, but 66167*255 needs
        // more than 24 bits: in single precision it rounds down and the byte
        // would come out as 253.
        OutputCase{"ProductIsFormedWithoutRounding", 3, 1, 12, 32, 0, {0, 66167.0f, 66427.5f}, {0, 254, 255}},
        OutputCase{"NaNSampleIsZero", 3, 1, 12, 32, 0, {-2, QUIET_NAN, 6}, {0, 0, 255}},
        OutputCase{"LeadingNaNMakesEverySampleZero", 3, 1, 12, 32, 0, {QUIET_NAN, 0, 10}, {0, 0, 0}},
        // An infinite maximum leaves 0 for finite samples and inf/inf for itself.
        OutputCase{"InfiniteMaximumMakesEverySampleZero", 3, 1, 12, 32, 0, {0, 5, INF}, {0, 0, 0}},
        // Channel 0 would map to 255, 0.
        OutputCase{"SecondChannel", 2, 1, 16, 64, 1, {15, 10, -99, 20}, {0, 255}},
        // A row longer than the extremes are searched in at once: the
        // maximum early, a NaN between, the minimum near the end; v + 5.
        OutputCase{"ExtremesAnywhereInALongRow",
                   11,
                   2,
                   44,
                   32,
                   0,
                   {0, 10, 20, 250, 100, 50, QUIET_NAN, 7, 1.5f, 3, 245, 4, 4, 4, 4, 4, 4, 4, 4, -5, 4, 4},
                   {5, 15, 25, 255, 105, 55, 0, 12, 6, 8, 250, 9, 9, 9, 9, 9, 9, 9, 9, 0, 9, 9}}),
    [](const testing::TestParamInfo<OutputCase>& tested) { return std::string(tested.param.name); });

// The source points at only four floats, so the test depends on allocation being refused before
// any sample is read.
TEST(OutputFloatAllocation, ImageTooLargeIsReportedAndLeftWithoutStorage)
{
    // 65536 x 65536 bytes does not fit the raster's byte count; the source
    // samples are never looked at.
    std::vector<float> dummy(4, 0.0f);
    Raster source;
    raster_init(source);
    raster_attach(source, 65536, 65536, 65536 * 4, 32, dummy.data());
    Raster destination;
    raster_init(destination);
    RasterOwner owner(destination);

    std::string reported;
    testing::internal::CaptureStdout();
    // The fourth argument receives the error text, which is why standard output stays empty.
    output_float(source, destination, 0, [&reported](const std::string& text) { reported += text; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reported, "Error: output_float() cannot allocate image.\n");
    // After the failure the destination keeps zero capacity and holds no storage.
    EXPECT_EQ(destination.capacity, 0);
}

// --- dump_slice -----------------------------------------------------------------

std::string byte_string(const std::vector<int>& values)
{
    std::string out;
    // Each expected value from 0 to 255 becomes one raw byte of the file body.
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(DumpSlice, XyPlaneBecomesP5OfColumnsByRows)
{
    ScratchDir dir;
    // Slice 2 spans exactly 0..255, so every byte equals its sample; the
    // other slices hold something else.
    const int plane[3][4] = {{10, 0, 200, 37}, {255, 128, 64, 1}, {99, 254, 3, 77}};
    // The other slices hold -x - 7z, which is negative except at the origin. If any of them leaked
    // into slice 2, the range would widen and every byte would shift.
    Volume volume = filled_volume(4, 3, 5, 1, [&](int x, int y, int z, int) {
        return z == 2 ? static_cast<float>(plane[y][x]) : static_cast<float>(-x - 7 * z);
    });
    ASSERT_NE(volume.data, nullptr);
    quorvex_test::ReleasedAtExit owner(volume);
    std::vector<float> buffer(12);
    Raster slice;
    raster_init(slice);
    // The argument order is height then width: 3 rows of 4 floats. A stride of 16 bytes means the
    // rows carry no padding.
    raster_attach(slice, 3, 4, 16, 32, buffer.data());
    EXPECT_EQ(volume_slice_xy(volume, 2, 0, buffer.data()), 1);

    testing::internal::CaptureStdout();
    // The file is written in the scratch directory. Its header gives the width, then the height,
    // then the maximum value of 255.
    dump_slice(slice, "image.pgm", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file("image.pgm"),
              "P5\n4 3\n255\n" + byte_string({10, 0, 200, 37, 255, 128, 64, 1, 99, 254, 3, 77}));
}

TEST(DumpSlice, YzPlaneBecomesP5OfYColumnsByZRows)
{
    ScratchDir dir;
    // The plane spans exactly 0 at (z 0, y 0) to 255 at (z 2, y 0), so the byte mapping leaves
    // every sample unchanged.
    const int plane[5][3] = {{0, 17, 34}, {51, 68, 85}, {255, 102, 119}, {136, 153, 170}, {187, 204, 221}};
    Volume volume = filled_volume(4, 3, 5, 1, [&](int x, int y, int z, int) {
        return x == 2 ? static_cast<float>(plane[z][y]) : static_cast<float>(1000 + x);
    });
    ASSERT_NE(volume.data, nullptr);
    quorvex_test::ReleasedAtExit owner(volume);
    std::vector<float> buffer(15);
    Raster slice;
    raster_init(slice);
    // The height is 5 z rows and the width is 3 y columns, so the P5 header reads "3 5".
    raster_attach(slice, 5, 3, 12, 32, buffer.data());
    // ASSERT is used here because volume_slice_yz returns 0 on success. Any other result means the
    // buffer was never filled.
    ASSERT_EQ(volume_slice_yz(volume, 2, 0, buffer.data()), 0);

    dump_slice(slice, "edge00.pgm", 0);
    EXPECT_EQ(read_file("edge00.pgm"),
              "P5\n3 5\n255\n" +
                  byte_string({0, 17, 34, 51, 68, 85, 255, 102, 119, 136, 153, 170, 187, 204, 221}));
}

TEST(DumpSlice, UnwritablePathIsSkippedSilently)
{
    ScratchDir dir;
    std::vector<float> buffer = {1, 2, 3, 4};
    Raster slice;
    raster_init(slice);
    raster_attach(slice, 2, 2, 8, 32, buffer.data());

    testing::internal::CaptureStdout();
    // The parent directory does not exist, so the file cannot be opened. dump_slice prints nothing
    // and creates no directory.
    dump_slice(slice, "no_such_dir/dog00.pgm", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists("no_such_dir"));
}

TEST(DumpSlice, UnallocatableImageIsReportedAndNotWritten)
{
    ScratchDir dir;
    std::vector<float> dummy(4, 0.0f);
    Raster slice;
    raster_init(slice);
    raster_attach(slice, 65536, 65536, 65536 * 4, 32, dummy.data());

    std::string reported;
    testing::internal::CaptureStdout();
    // The reporter receives output_float's message, so the failure comes from the byte conversion,
    // and no file follows.
    dump_slice(slice, "blur00.pgm", 0, [&reported](const std::string& text) { reported += text; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reported, "Error: output_float() cannot allocate image.\n");
    EXPECT_FALSE(std::filesystem::exists("blur00.pgm"));
}

}  // namespace
}  // namespace quorvex
