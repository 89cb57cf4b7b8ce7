// The whole load of an input through the reader table, and a PNM image read
// into a one-slice volume.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "input/load_input.h"
#include "input/pnm_read.h"
#include "raster/raster.h"
#if defined(QUORVEX_WITH_NIFTI)
#include "support/nifti_writer.h"
#endif
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"
#include "volume/volume.h"

namespace quorvex {
namespace {

using quorvex_test::bytes;
using quorvex_test::ScratchDir;
using quorvex_test::sized_volume;
using quorvex_test::volume_floats;
using quorvex_test::write_file;
using quorvex_test::write_floats;

// Six bytes a row for a 2x2 P6 image give 12 samples; they stay in file order, interleaved red,
// green, blue, so the volume holds three features on one slice.
TEST(RasterToVolume, ColourFileBecomesThreeFeatureSlice)
{
    ScratchDir dir;
    write_file("rgb.ppm", "P6\n2 2\n255\n" + bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    Raster raster;
    raster_init(raster);
    RasterOwner raster_owner(raster);
    ASSERT_EQ(raster_read_pnm(raster, "rgb.ppm"), 1);

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    ASSERT_EQ(raster_to_volume(volume, raster), 1);
    EXPECT_EQ(volume.x, 2);
    EXPECT_EQ(volume.y, 2);
    EXPECT_EQ(volume.z, 1);
    EXPECT_EQ(volume.t, 1);
    EXPECT_EQ(volume.features, 3);
    EXPECT_EQ(volume.data[3], 4.0f);  // red byte of pixel (1, 0)
    EXPECT_EQ(volume_floats(volume),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}


// The program's load: the reader table with the limit of 2^30 elements.
int load(const char* path, Volume& volume, Raster& raster)
{
    InputInfo info;
    // The InputInfo is dropped; these tests use only the 1 or 0 that the load returns.
    return load_input_within(path, volume, raster, VOLUME_ELEMENTS_LIMIT, info);
}

// --- load_input ---------------------------------------------------------------

TEST(LoadInput, DescriptionGivesVolumeAndFloatSliceZero)
{
    ScratchDir dir;
    // 100 * 80 * 2 = 16000 floats, so the data file holds exactly the samples the description asks
    // for.
    write_file("scan.txt", "Features: 1\nx: 100\ny: 80\nz: 2\ndata: scan.bin\n");
    std::vector<float> values(16000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f;
    write_floats("scan.bin", values);

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    Raster raster;
    raster_init(raster);
    RasterOwner raster_owner(raster);
    ASSERT_EQ(load("scan.txt", volume, raster), 1);

    EXPECT_EQ(volume.x, 100);
    EXPECT_EQ(volume.y, 80);
    EXPECT_EQ(volume.z, 2);
    EXPECT_EQ(raster.width, 100);
    EXPECT_EQ(raster.height, 80);
    // The raster is slice zero as floats: 100 columns * 4 bytes give a stride of 400, and 80 rows
    // * 400 give a capacity of 32000 bytes, the first 8000 values.
    EXPECT_EQ(raster.stride, 400);
    EXPECT_EQ(raster.bits, 32);
    EXPECT_EQ(raster.capacity, 32000);
    std::vector<float> slice(8000);
    std::memcpy(slice.data(), raster.pixels, 32000);
    EXPECT_EQ(slice, std::vector<float>(values.begin(), values.begin() + 8000));
}

TEST(LoadInput, ImageGivesOneSliceVolume)
{
    ScratchDir dir;
    // A 3x2 P5 image with six one-byte samples; the raster keeps kind '5' and 8 bits, and the
    // volume has the same bytes as floats.
    write_file("pic.pgm", "P5\n3 2\n255\n" + bytes({0, 10, 20, 30, 40, 250}));

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    Raster raster;
    raster_init(raster);
    RasterOwner raster_owner(raster);
    ASSERT_EQ(load("pic.pgm", volume, raster), 1);

    EXPECT_EQ(raster.kind, '5');
    EXPECT_EQ(raster.bits, 8);
    EXPECT_EQ(volume.x, 3);
    EXPECT_EQ(volume.y, 2);
    EXPECT_EQ(volume.z, 1);
    EXPECT_EQ(volume.t, 1);
    EXPECT_EQ(volume.features, 1);
    EXPECT_EQ(volume_floats(volume), (std::vector<float>{0, 10, 20, 30, 40, 250}));
}

TEST(LoadInput, DescriptionIsTriedBeforeTheImage)
{
    ScratchDir dir;
    // 'img' is a readable image, but 'img.txt' describes a volume whose data
    // default to 'img.bin'; the description wins.
    write_file("img", "P5\n2 2\n255\n" + bytes({1, 2, 3, 4}));
    write_file("img.txt", "Features: 1\nx: 3\ny: 2\nz: 2\n");
    write_floats("img.bin", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    Raster raster;
    raster_init(raster);
    RasterOwner raster_owner(raster);
    ASSERT_EQ(load("img", volume, raster), 1);

    EXPECT_EQ(volume.x, 3);
    EXPECT_EQ(volume.y, 2);
    EXPECT_EQ(volume.z, 2);
    // Thirty-two bits and a 3x2 slice holding the first six floats show the raster came from the
    // description, not from the 2x2 image in 'img'.
    EXPECT_EQ(raster.bits, 32);
    EXPECT_EQ(raster.width, 3);
    EXPECT_EQ(raster.height, 2);
    std::vector<float> slice(6);
    std::memcpy(slice.data(), raster.pixels, 24);
    EXPECT_EQ(slice, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

#if defined(QUORVEX_WITH_NIFTI)
// A description whose data file is missing takes storage before it fails;
// the NIfTI image under the same stem still loads, and nothing is leaked.
TEST(LoadInput, NiftiLoadsAfterADescriptionWithoutData)
{
    ScratchDir dir;
    write_file("scan.txt", "Features: 1\nx: 3\ny: 2\nz: 2\ndata: absent.bin\n");
    const std::vector<double> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // 5 * 2 * 2 = 20 one-byte samples, so the NIfTI volume differs in shape from the 3x2x2
    // description and shows which reader won.
    quorvex_test::write_nifti("scan.nii", quorvex_test::NiftiImage{DT_UINT8, 1, {5, 2, 2}},
                              quorvex_test::encode_samples(DT_UINT8, samples));

    Volume volume = volume_empty();
    quorvex_test::ReleasedAtExit volume_owner(volume);
    Raster raster;
    raster_init(raster);
    RasterOwner raster_owner(raster);
    // Given only the stem, the description is tried first and fails on its absent data file before
    // the NIfTI image is read.
    ASSERT_EQ(load("scan", volume, raster), 1);

    EXPECT_EQ(volume.x, 5);
    EXPECT_EQ(volume.y, 2);
    EXPECT_EQ(volume.z, 2);
    EXPECT_EQ(volume_floats(volume), std::vector<float>(samples.begin(), samples.end()));
    EXPECT_EQ(raster.width, 5);
    EXPECT_EQ(raster.height, 2);
}
#endif

TEST(LoadInput, NothingLoadableFails)
{
    ScratchDir dir;
    write_file("notes", "hello\n");
    // A null path, a missing file, and text that is neither a description nor an image each return
    // 0; every case starts from a fresh volume and raster, so one failure leaves nothing behind
    // for the next.
    for (const char* path : {static_cast<const char*>(nullptr), "absent", "notes"}) {
        SCOPED_TRACE(path == nullptr ? "(none)" : path);
        Volume volume = volume_empty();
        quorvex_test::ReleasedAtExit volume_owner(volume);
        Raster raster;
        raster_init(raster);
        RasterOwner raster_owner(raster);
        EXPECT_EQ(load(path, volume, raster), 0);
    }
}

}  // namespace
}  // namespace quorvex
