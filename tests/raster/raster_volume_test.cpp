// Conversions between rasters and one-slice volumes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "raster/raster.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::bytes;
using quorvex_test::ScratchDir;
using quorvex_test::sized_volume;
using quorvex_test::volume_floats;

// --- raster_to_volume -------------------------------------------------------

TEST(RasterToVolume, GreyBytesBecomeFloatsAndPaddingIsSkipped)
{
    // Two rows of three grey bytes with a stride of 4: the fourth byte of each row (99) is padding
    // and must not reach the volume.
    std::string storage = bytes({0, 128, 255, 99, 7, 1, 254, 99});
    Raster raster;
    raster_init(raster);
    raster_attach(raster, 2, 3, 4, 8, storage.data());

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    // Columns become x, rows become y, and a single slice and feature are made for a grey raster.
    ASSERT_EQ(raster_to_volume(volume, raster), 1);
    EXPECT_EQ(volume.x, 3);
    EXPECT_EQ(volume.y, 2);
    EXPECT_EQ(volume.z, 1);
    EXPECT_EQ(volume.features, 1);
    EXPECT_EQ(volume_floats(volume), (std::vector<float>{0, 128, 255, 7, 1, 254}));
}

TEST(RasterToVolume, FloatsAreCopiedBitForBit)
{
    // memcmp compares bits rather than values, so these patterns must come through without any
    // arithmetic conversion touching them.
    const std::uint32_t words[4] = {0x7FC01234u, 0x80000000u, 0x00000001u, 0xFF800000u};
    std::vector<unsigned char> storage(sizeof(words));
    std::memcpy(storage.data(), words, sizeof(words));
    Raster raster;
    raster_init(raster);
    // A stride of 8 is exactly two floats, so there is no padding and the volume's data matches
    // the words array byte for byte.
    raster_attach(raster, 2, 2, 8, 32, storage.data());

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    ASSERT_EQ(raster_to_volume(volume, raster), 1);
    EXPECT_EQ(volume.x, 2);
    EXPECT_EQ(volume.y, 2);
    EXPECT_EQ(volume.features, 1);
    EXPECT_EQ(std::memcmp(volume.data, words, sizeof(words)), 0);
}

TEST(RasterToVolume, MatchingVolumeKeepsItsStorage)
{
    std::string storage = bytes({3, 4});
    Raster raster;
    raster_init(raster);
    raster_attach(raster, 1, 2, 2, 8, storage.data());
    // The volume already has the raster's size (2 columns, 1 row, 1 feature), so an unchanged data
    // pointer shows that no reallocation took place.
    Volume volume = sized_volume(2, 1, 1, 1);
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit volume_owner(volume);
    float* const data = volume.data;

    ASSERT_EQ(raster_to_volume(volume, raster), 1);
    EXPECT_EQ(volume.data, data);
    EXPECT_EQ(volume_floats(volume), (std::vector<float>{3, 4}));
}

TEST(RasterToVolume, VolumeOfOtherFeatureCountIsReallocated)
{
    std::string storage = bytes({1, 2, 3, 4, 5, 6});
    Raster raster;
    raster_init(raster);
    // A 24-bit raster of two pixels gives three features per voxel, stored interleaved: (1, 2, 3)
    // and then (4, 5, 6).
    raster_attach(raster, 1, 2, 6, 24, storage.data());
    Volume volume = sized_volume(2, 1, 1, 1);
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit volume_owner(volume);

    ASSERT_EQ(raster_to_volume(volume, raster), 1);
    EXPECT_EQ(volume.features, 3);
    EXPECT_EQ(volume_floats(volume), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(RasterToVolume, EmptyOrSixteenBitRasterFails)
{
    std::vector<unsigned char> storage(16, 0);
    struct Case {
        int rows, columns, bits;
    };
    // Zero rows, zero columns or a 16-bit depth each return 0 and leave the volume without data;
    // the stride of 4 is the same for every case.
    for (const Case c : {Case{0, 2, 8}, Case{2, 0, 8}, Case{0, 0, 32}, Case{2, 2, 16}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " bits " << c.bits);
        Raster raster;
        raster_init(raster);
        raster_attach(raster, c.rows, c.columns, 4, c.bits, storage.data());
        Volume volume = volume_empty();
        quorvex_test::ReleasedAtExit volume_owner(volume);
        EXPECT_EQ(raster_to_volume(volume, raster), 0);
        EXPECT_EQ(volume.data, nullptr);
    }
}

// --- volume_to_raster -------------------------------------------------------

TEST(VolumeToRaster, GreyByteIsLowByteOfTruncatedValue)
{
    struct Case {
        float value;
        int byte;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each byte is the value truncated toward zero, then its low 8 bits: 300.7 gives 300, and 300
    // - 256 = 44; -1.5 gives -1, whose low byte is 255. Values beyond the int range, NaN and the
    // infinities give 0.
    const Case cases[] = {
        {0.0f, 0},
        {255.9f, 255},
        {256.0f, 0},
        {300.7f, 44},
        {-1.5f, 255},  // truncates to -1
        {-0.5f, 0},
        {2147483520.0f, 128},   // largest float below 2^31: 0x7FFFFF80
        {-2147483520.0f, 128},  // 0x80000080
        {3e9f, 0},
        {-3e9f, 0},
        {1e20f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {inf, 0},
        {-inf, 0},
    };
    const int n = static_cast<int>(std::size(cases));
    Volume volume = sized_volume(n, 1, 1, 1);
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit volume_owner(volume);
    for (int i = 0; i < n; ++i) volume.data[i] = cases[i].value;
    // Prefilled with 0xEE, so any byte the conversion skipped would stand out.
    std::vector<unsigned char> storage(static_cast<std::size_t>(n), 0xEE);
    Raster raster;
    raster_init(raster);
    raster_attach(raster, 1, n, n, 8, storage.data());

    // The last argument picks the feature; this volume has only feature 0.
    ASSERT_EQ(volume_to_raster(volume, raster, 0), 1);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].value);
        EXPECT_EQ(storage[static_cast<std::size_t>(i)], cases[i].byte);
    }
}

TEST(VolumeToRaster, ColourPixelIsGreyTripleOfChosenFeature)
{
    Volume volume = sized_volume(2, 1, 1, 3);
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit volume_owner(volume);
    // The features are interleaved per voxel, (9, 65, 9) and then (9, 300, 9), so feature 1 picks
    // 65 and 300. 300 becomes 44 by the truncation rule, each pixel is that grey repeated three
    // times, and the two padding bytes stay 0xEE.
    const float values[6] = {9.0f, 65.0f, 9.0f, 9.0f, 300.0f, 9.0f};
    std::memcpy(volume.data, values, sizeof(values));
    std::string storage(8, '\xEE');
    Raster raster;
    raster_init(raster);
    raster_attach(raster, 1, 2, 8, 24, storage.data());

    ASSERT_EQ(volume_to_raster(volume, raster, 1), 1);
    EXPECT_EQ(storage, bytes({65, 65, 65, 44, 44, 44, 0xEE, 0xEE}));
}

TEST(VolumeToRaster, FloatRasterTakesSliceZeroOfChosenFeature)
{
    Volume volume = sized_volume(2, 2, 2, 2);
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit volume_owner(volume);
    // Features vary fastest, then x, then y: feature f of voxel (x, y, 0) is at index 2 * (x + 2y)
    // + f, so feature 1 gives 1, 3, 5, 7, and slice z = 1 (values 8 to 15) is never read.
    for (int i = 0; i < 16; ++i) volume.data[i] = static_cast<float>(i);
    std::vector<float> storage(6, -1.0f);
    Raster raster;
    raster_init(raster);
    raster_attach(raster, 2, 2, 12, 32, storage.data());

    ASSERT_EQ(volume_to_raster(volume, raster, 1), 1);
    // Feature 1 of voxels (0,0,0), (1,0,0), (0,1,0), (1,1,0); the third float
    // of each row is padding.
    EXPECT_EQ(storage, (std::vector<float>{1, 3, -1, 5, 7, -1}));
}

TEST(VolumeToRaster, SizeMismatchOrUnsupportedDepthFailsAndWritesNothing)
{
    Volume volume = sized_volume(3, 2, 1, 1);
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit volume_owner(volume);
    volume_fill(volume, 5.0f);
    struct Case {
        int rows, columns, bits;
    };
    // The volume is 3 columns by 2 rows. Two rows of two, three rows of three and the transposed
    // three rows of two all mismatch in size; two rows of three match in size but have the
    // unsupported 16-bit depth. In every case the storage stays untouched, so these checks come
    // before any write.
    for (const Case c : {Case{2, 2, 8}, Case{3, 3, 8}, Case{3, 2, 8}, Case{2, 3, 16}}) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.columns << " bits " << c.bits);
        std::vector<unsigned char> storage(64, 0xEE);
        Raster raster;
        raster_init(raster);
        raster_attach(raster, c.rows, c.columns, 8, c.bits, storage.data());
        EXPECT_EQ(volume_to_raster(volume, raster, 0), 0);
        EXPECT_EQ(storage, std::vector<unsigned char>(64, 0xEE));
    }
}

}  // namespace
}  // namespace quorvex
