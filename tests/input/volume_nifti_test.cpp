#include "input/volume_nifti.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/nifti_writer.h"
#include "support/scratch_dir.h"
#include "volume/volume.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::edit_nifti_header;
using quorvex_test::edit_nifti_header_file;
using quorvex_test::encode_samples;
using quorvex_test::NiftiImage;
using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;
using quorvex_test::write_nifti;
using quorvex_test::write_nifti_bytes;
using quorvex_test::write_nifti_file;

constexpr int NX = 5, NY = 4, NZ = 3;
constexpr std::size_t N = NX * NY * NZ;

// Stored samples of every voxel: integers spread over 0..99, shifted down
// for the signed types, so that every type holds them exactly.
std::vector<double> stored_samples(bool is_signed, std::size_t count = N)
{
    std::vector<double> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<double>((i * 37 + 11) % 100) - (is_signed ? 40.0 : 0.0);
    return v;
}

struct TypeCase {
    const char* name;
    int datatype;
    bool is_signed;
    const char* file;  // extension picks container and compression
    int version;
    double slope;
    double intercept;
    bool swapped;
};

// Loads the file and returns the floats, or fails the test.
std::vector<float> load_floats(const std::string& path, Volume& volume)
{
    volume = volume_empty();
    EXPECT_EQ(load_volume_nifti(volume, path), 1) << path;
    if (volume.data == nullptr) return {};
    return std::vector<float>(volume.data, volume.data + volume_element_count(volume));
}

// Loads path into a fresh record and expects the load to fail with nothing
// printed on stderr.
void expect_quiet_failure(const std::string& path)
{
    Volume volume = volume_empty();
    ::testing::internal::CaptureStderr();
    const int loaded = load_volume_nifti(volume, path);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, 0) << path;
    EXPECT_EQ(printed, "") << path;
    EXPECT_EQ(volume.data, nullptr) << path;
    volume_release(volume);
}

class NiftiTypes : public ::testing::TestWithParam<TypeCase> {};

// Every scalar type, container, version and byte order gives the stored
// samples as floats, after slope and intercept where the header has them.
TEST_P(NiftiTypes, LoadsTheScaledSamplesAsFloats)
{
    const TypeCase& c = GetParam();
    ScratchDir dir;
    const std::vector<double> stored = stored_samples(c.is_signed);
    NiftiImage image{c.datatype, c.version, {NX, NY, NZ}, c.slope, c.intercept};
    if (c.swapped || c.version == 2) write_nifti_file(c.file, image, encode_samples(c.datatype, stored), c.swapped);
    else write_nifti(c.file, image, encode_samples(c.datatype, stored));

    Volume volume = volume_empty();
    const std::vector<float> loaded = load_floats(c.file, volume);
    quorvex_test::ReleasedAtExit owner(volume);
    EXPECT_EQ(volume.x, NX);
    EXPECT_EQ(volume.y, NY);
    EXPECT_EQ(volume.z, NZ);
    EXPECT_EQ(volume.t, 1);
    EXPECT_EQ(volume.features, 1);
    ASSERT_EQ(loaded.size(), N);
    const bool scaled = c.slope != 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        // The test values make raw*slope + intercept exact in float.
        const float expected = static_cast<float>(scaled ? stored[i] * c.slope + c.intercept : stored[i]);
        ASSERT_EQ(loaded[i], expected) << "voxel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllScalarTypes, NiftiTypes,
    ::testing::Values(TypeCase{"uint8", DT_UINT8, false, "v.nii", 1, 0.0, 0.0, false},
                      TypeCase{"int8_gz", DT_INT8, true, "v.nii.gz", 1, 0.0, 0.0, false},
                      TypeCase{"int16_pair_scaled", DT_INT16, true, "v.hdr", 1, 0.5, -20.0, false},
                      TypeCase{"uint16_nifti2", DT_UINT16, false, "v.nii", 2, 0.0, 0.0, false},
                      TypeCase{"int32_nifti2_gz_scaled", DT_INT32, true, "v.nii.gz", 2, 0.25, 3.0, false},
                      TypeCase{"uint32_pair_gz", DT_UINT32, false, "v.hdr.gz", 1, 0.0, 0.0, false},
                      TypeCase{"int64", DT_INT64, true, "v.nii", 1, 2.0, 0.0, false},
                      TypeCase{"uint64_pair", DT_UINT64, false, "v.hdr", 1, 0.0, 0.0, false},
                      TypeCase{"float32", DT_FLOAT32, true, "v.nii", 1, 0.0, 0.0, false},
                      TypeCase{"float64_gz_scaled", DT_FLOAT64, true, "v.nii.gz", 1, -1.5, 100.0, false},
                      TypeCase{"float128", DT_FLOAT128, true, "v.nii", 1, 0.0, 0.0, false},
                      TypeCase{"int16_swapped_scaled", DT_INT16, true, "v.nii", 1, 0.5, -20.0, true},
                      TypeCase{"float32_swapped", DT_FLOAT32, true, "v.nii", 1, 0.0, 0.0, true},
                      TypeCase{"float64_nifti2_swapped", DT_FLOAT64, true, "v.nii", 2, 0.0, 0.0, true}),
    [](const ::testing::TestParamInfo<TypeCase>& param_info) { return std::string(param_info.param.name); });

// Float samples are kept bit for bit: NaN, infinities, -0 and values that
// need rounding from double all come out as the same data read raw would.
TEST(NiftiSamples, FloatsKeepEveryBitAndDoublesRoundOnce)
{
    ScratchDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> stored = {nan, inf, -inf, -0.0, 0.1, 1e-40, 3.4e38, -7.25};
    stored.resize(N, 1.0);
    write_nifti("f.nii.gz", NiftiImage{DT_FLOAT32, 1, {NX, NY, NZ}, 1.0, 0.0}, encode_samples(DT_FLOAT32, stored));
    write_nifti_file("d.nii", NiftiImage{DT_FLOAT64, 2, {NX, NY, NZ}}, encode_samples(DT_FLOAT64, stored));

    for (const char* path : {"f.nii.gz", "d.nii"}) {
        Volume volume = volume_empty();
        const std::vector<float> loaded = load_floats(path, volume);
        quorvex_test::ReleasedAtExit owner(volume);
        ASSERT_EQ(loaded.size(), N);
        for (std::size_t i = 0; i < N; ++i) {
            const float expected = static_cast<float>(stored[i]);
            std::uint32_t a = 0, b = 0;
            std::memcpy(&a, &loaded[i], 4);
            std::memcpy(&b, &expected, 4);
            if (std::isnan(expected)) EXPECT_TRUE(std::isnan(loaded[i])) << path << " voxel " << i;
            else EXPECT_EQ(a, b) << path << " voxel " << i;
        }
    }
}

// A 4-D file gives its first volume; a 2-D file a volume of one slice; a
// stem finds the file as niftiio looks names up.
TEST(NiftiShapes, FirstVolumeOfFourDAndOneSliceOfTwoD)
{
    ScratchDir dir;
    std::vector<double> series = stored_samples(false, 2 * N);
    for (std::size_t i = N; i < 2 * N; ++i) series[i] = 255.0;  // the second volume differs
    write_nifti("series.nii.gz", NiftiImage{DT_UINT8, 1, {NX, NY, NZ, 2}}, encode_samples(DT_UINT8, series));
    write_nifti("plane.nii", NiftiImage{DT_INT16, 1, {NX, NY}}, encode_samples(DT_INT16, stored_samples(true, NX * NY)));

    Volume volume = volume_empty();
    std::vector<float> loaded = load_floats("series", volume);
    EXPECT_EQ(volume.z, NZ);
    EXPECT_EQ(volume.t, 1);
    ASSERT_EQ(loaded.size(), N);
    for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(loaded[i], static_cast<float>(series[i])) << i;
    volume_release(volume);

    loaded = load_floats("plane.nii", volume);
    EXPECT_EQ(volume.x, NX);
    EXPECT_EQ(volume.y, NY);
    EXPECT_EQ(volume.z, 1);
    const std::vector<double> plane = stored_samples(true, NX * NY);
    ASSERT_EQ(loaded.size(), plane.size());
    for (std::size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(loaded[i], static_cast<float>(plane[i])) << i;
    volume_release(volume);
}

// Non-scalar types, short or broken files and other inputs fail the load
// quietly, leaving storage only where the record owns it.
TEST(NiftiFailures, NonScalarTypesAndBrokenFilesDoNotLoad)
{
    ScratchDir dir;
    for (int datatype : {DT_COMPLEX64, DT_COMPLEX128, DT_RGB24, DT_RGBA32}) {
        const std::string name = "t" + std::to_string(datatype) + ".nii";
        write_nifti(name, NiftiImage{datatype, 1, {NX, NY, NZ}}, encode_samples(datatype, stored_samples(false)));
    }
    write_nifti("whole.nii", NiftiImage{DT_INT16, 1, {NX, NY, NZ}}, encode_samples(DT_INT16, stored_samples(true)));
    write_nifti("whole.nii.gz", NiftiImage{DT_INT16, 1, {NX, NY, NZ}}, encode_samples(DT_INT16, stored_samples(true)));
    write_nifti("pair.hdr", NiftiImage{DT_INT16, 1, {NX, NY, NZ}}, encode_samples(DT_INT16, stored_samples(true)));
    const std::string nii = read_file("whole.nii");
    const std::string gz = read_file("whole.nii.gz");
    write_file("short.nii", nii.substr(0, nii.size() - 1));
    write_file("header_only.nii", nii.substr(0, 352));
    write_file("cut.nii.gz", gz.substr(0, gz.size() / 2));
    write_file("lonely.hdr", read_file("pair.hdr"));
    write_file("text.nii", "Features: 1\nx: 5\ny: 4\nz: 3\n");
    write_file("empty.nii", "");

    for (const char* path : {"t32.nii", "t1792.nii", "t128.nii", "t2304.nii", "short.nii", "header_only.nii",
                             "cut.nii.gz", "lonely.hdr", "text.nii", "empty.nii", "missing.nii", ".", "/dev/null"})
        expect_quiet_failure(path);
}

// Header faults that niftiio reports on stderr even at debug level 0 (an
// unknown data type, a number of axes outside 1..7, a negative NIfTI-2
// axis), or that overrun its stack or its voxel count, fail the load
// before niftiio reads the header, and nothing is printed.
TEST(NiftiFailures, HeaderFaultsFailWithoutAWord)
{
    ScratchDir dir;
    const std::vector<unsigned char> raw = encode_samples(DT_UINT8, stored_samples(false));
    write_nifti_file("one.nii", NiftiImage{DT_UINT8, 1, {NX, NY, NZ}}, raw);
    write_nifti_file("two.nii", NiftiImage{DT_UINT8, 2, {NX, NY, NZ}}, raw);
    Volume volume = volume_empty();
    ASSERT_EQ(load_volume_nifti(volume, "one.nii"), 1);
    volume_release(volume);
    ASSERT_EQ(load_volume_nifti(volume, "two.nii"), 1);
    volume_release(volume);

    struct Fault {
        const char* file;
        void (*edit1)(nifti_1_header&);
        void (*edit2)(nifti_2_header&);
    };
    const Fault faults[] = {
        {"code.nii", [](nifti_1_header& h) { h.datatype = 9999; }, nullptr},
        {"code2.nii", nullptr, [](nifti_2_header& h) { h.datatype = 9999; }},
        {"eight_axes.nii", [](nifti_1_header& h) { h.dim[0] = 8; }, nullptr},
        {"negative_axes.nii", [](nifti_1_header& h) { h.dim[0] = -3; }, nullptr},
        {"no_axes.nii", [](nifti_1_header& h) { h.dim[0] = 0; }, nullptr},
        {"negative_axis2.nii", nullptr, [](nifti_2_header& h) { h.dim[1] = -1; }},
        {"huge_axes2.nii", nullptr, [](nifti_2_header& h) { h.dim[0] = 0x0200000000000004; }},
        // 32767^7 and 60 * 2^62 voxels: niftiio's count would overflow.
        {"seven_long_axes.nii",
         [](nifti_1_header& h) {
             h.dim[0] = 7;
             for (int i = 1; i <= 7; ++i) h.dim[i] = 32767;
         },
         nullptr},
        {"long_fourth_axis2.nii", nullptr,
         [](nifti_2_header& h) {
             h.dim[0] = 4;
             h.dim[4] = std::int64_t{1} << 62;
         }},
    };
    for (const Fault& fault : faults) {
        std::string bytes = read_file(fault.edit1 != nullptr ? "one.nii" : "two.nii");
        if (fault.edit1 != nullptr) edit_nifti_header<nifti_1_header>(bytes, fault.edit1);
        else edit_nifti_header<nifti_2_header>(bytes, fault.edit2);
        write_file(fault.file, bytes);
        expect_quiet_failure(fault.file);
    }
}

struct OffsetCase {
    const char* name;
    const char* file;  // ".hdr" names a pair
    int version;
    float offset1;          // NIfTI-1 and ANALYZE keep a float
    std::int64_t offset2;   // NIfTI-2 an int64
    bool analyze;           // the pair's magic cleared
};

void PrintTo(const OffsetCase& c, std::ostream* out) { *out << c.name; }

class NiftiOffsets : public ::testing::TestWithParam<OffsetCase> {};

// A voxel offset that is not a number, negative, beyond int (where niftiio's
// cast wraps) or beyond the data fails the load, in every container; the
// same file with its offset as written loads.
TEST_P(NiftiOffsets, UnusableVoxelOffsetsFailTheLoad)
{
    const OffsetCase& c = GetParam();
    ScratchDir dir;
    const NiftiImage image{DT_UINT8, c.version, {NX, NY, NZ}};
    const std::vector<unsigned char> raw = encode_samples(DT_UINT8, stored_samples(false));
    if (c.version == 2) write_nifti_file(c.file, image, raw);
    else write_nifti(c.file, image, raw);
    if (c.analyze)
        edit_nifti_header_file<nifti_1_header>(c.file, [](nifti_1_header& h) { std::memset(h.magic, 0, sizeof h.magic); });

    Volume volume = volume_empty();
    ASSERT_EQ(load_volume_nifti(volume, c.file), 1);
    volume_release(volume);

    if (c.version == 2)
        edit_nifti_header_file<nifti_2_header>(c.file, [&c](nifti_2_header& h) { h.vox_offset = c.offset2; });
    else
        edit_nifti_header_file<nifti_1_header>(c.file, [&c](nifti_1_header& h) { h.vox_offset = c.offset1; });
    expect_quiet_failure(c.file);
}

constexpr float FLOAT_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float FLOAT_INF = std::numeric_limits<float>::infinity();
constexpr std::int64_t INT64_LARGEST = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    HostileHeaders, NiftiOffsets,
    ::testing::Values(OffsetCase{"nan", "v.nii", 1, FLOAT_NAN, 0, false},
                      OffsetCase{"infinity_gz", "v.nii.gz", 1, FLOAT_INF, 0, false},
                      OffsetCase{"minus_infinity", "v.nii", 1, -FLOAT_INF, 0, false},
                      OffsetCase{"negative", "v.nii", 1, -352.0f, 0, false},
                      OffsetCase{"beyond_int", "v.nii", 1, 3e9f, 0, false},
                      OffsetCase{"first_beyond_int_gz", "v.nii.gz", 1, 2147483648.0f, 0, false},
                      OffsetCase{"beyond_the_file", "v.nii", 1, 1e9f, 0, false},
                      OffsetCase{"nan_pair", "v.hdr", 1, FLOAT_NAN, 0, false},
                      OffsetCase{"infinity_pair_gz", "v.hdr.gz", 1, FLOAT_INF, 0, false},
                      OffsetCase{"negative_pair", "v.hdr", 1, -1.0f, 0, false},
                      OffsetCase{"beyond_int_pair", "v.hdr", 1, 1e10f, 0, false},
                      OffsetCase{"beyond_the_pair", "v.hdr", 1, 1e9f, 0, false},
                      OffsetCase{"nan_analyze", "v.hdr", 1, FLOAT_NAN, 0, true},
                      OffsetCase{"negative_analyze", "v.hdr", 1, -16.0f, 0, true},
                      OffsetCase{"nifti2_negative", "v.nii", 2, 0.0f, -1, false},
                      OffsetCase{"nifti2_most_negative_gz", "v.nii.gz", 2, 0.0f,
                                 std::numeric_limits<std::int64_t>::min(), false},
                      OffsetCase{"nifti2_largest", "v.nii", 2, 0.0f, INT64_LARGEST, false},
                      OffsetCase{"nifti2_largest_gz", "v.nii.gz", 2, 0.0f, INT64_LARGEST, false}),
    [](const ::testing::TestParamInfo<OffsetCase>& param_info) { return std::string(param_info.param.name); });

// A single file whose offset is finite but points into its header reads its
// samples from just after the header (byte 348 or 540), as niftiio does.
TEST(NiftiOffsetInHeader, SamplesAreReadFromTheHeadersEnd)
{
    struct SmallOffset {
        const char* file;
        int version;
        float offset1;
        std::int64_t offset2;
    };
    const SmallOffset cases[] = {{"zero.nii", 1, 0.0f, 0},         {"minus_zero.nii", 1, -0.0f, 0},
                                 {"hundred.nii.gz", 1, 100.0f, 0}, {"almost.nii", 1, 347.5f, 0},
                                 {"zero2.nii", 2, 0.0f, 0},        {"almost2.nii.gz", 2, 0.0f, 539}};
    ScratchDir dir;
    // The samples follow the header at once, where the four bytes that tell
    // about extensions would otherwise be: the first sample is not 0.
    const std::vector<double> stored = stored_samples(false);
    const std::vector<unsigned char> raw = encode_samples(DT_UINT8, stored);
    for (const SmallOffset& c : cases) {
        SCOPED_TRACE(c.file);
        std::string bytes = quorvex_test::nifti_header_bytes(NiftiImage{DT_UINT8, c.version, {NX, NY, NZ}});
        if (c.version == 2) {
            bytes.resize(sizeof(nifti_2_header));
            edit_nifti_header<nifti_2_header>(bytes, [&c](nifti_2_header& h) { h.vox_offset = c.offset2; });
        } else {
            bytes.resize(sizeof(nifti_1_header));
            edit_nifti_header<nifti_1_header>(bytes, [&c](nifti_1_header& h) { h.vox_offset = c.offset1; });
        }
        write_nifti_bytes(c.file, bytes + std::string(raw.begin(), raw.end()));

        Volume volume = volume_empty();
        const std::vector<float> loaded = load_floats(c.file, volume);
        quorvex_test::ReleasedAtExit owner(volume);
        ASSERT_EQ(loaded.size(), N);
        for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(loaded[i], static_cast<float>(stored[i])) << "voxel " << i;
    }
}

// A single-file header of the given version and axis sizes with `samples`
// zero bytes after it, however many the sizes ask for.
void write_header_only(const std::string& path, int version, std::vector<std::int64_t> sizes, std::size_t samples)
{
    write_file(path, quorvex_test::nifti_header_bytes(NiftiImage{DT_UINT8, version, std::move(sizes)}) +
                         std::string(samples, '\0'));
}

// Sizes the pipeline cannot hold are reported as exhausted memory, as for a
// description file, before any sample is read; sizes it could hold over a
// file without their samples are unreadable, found out before storage for
// them is taken.
TEST(NiftiFailures, HugeSizesThrowBadAllocAndMissingSamplesFailFirst)
{
    ScratchDir dir;
    write_header_only("cube.nii", 1, {2048, 2048, 256}, 0);           // 2^30 voxels
    write_header_only("line.nii", 2, {std::int64_t{1} << 40, 1, 1}, 0);  // beyond any axis we hold
    write_header_only("claim.nii", 1, {1024, 1024, 512}, 1000);        // 2^29 voxels, 1000 samples
    for (const char* path : {"cube.nii", "line.nii"}) {
        Volume volume = volume_empty();
        EXPECT_THROW((void)load_volume_nifti(volume, path), std::bad_alloc) << path;
        EXPECT_EQ(volume.data, nullptr) << path;
    }
    Volume volume = volume_empty();
    EXPECT_EQ(load_volume_nifti(volume, "claim.nii"), 0);
    EXPECT_EQ(volume.data, nullptr);
}

using Affine = std::array<std::array<double, 4>, 4>;

Affine affine_of(const NiftiInfo& info)
{
    Affine a{};
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c) a[r][c] = info.affine[r][c];
    return a;
}

// The orientation fields of a header, for either version.
struct Geometry {
    int qform_code;
    int sform_code;
    double quatern[3];  // b, c, d
    double qoffset[3];
    double pixdim[4];  // qfac, then the voxel sizes
    double srow[3][4];
};

template <typename Field>
void put(Field& field, double v)
{
    field = static_cast<Field>(v);
}

template <typename Header>
void set_geometry(Header& h, const Geometry& g)
{
    h.qform_code = static_cast<decltype(h.qform_code)>(g.qform_code);
    h.sform_code = static_cast<decltype(h.sform_code)>(g.sform_code);
    put(h.quatern_b, g.quatern[0]);
    put(h.quatern_c, g.quatern[1]);
    put(h.quatern_d, g.quatern[2]);
    put(h.qoffset_x, g.qoffset[0]);
    put(h.qoffset_y, g.qoffset[1]);
    put(h.qoffset_z, g.qoffset[2]);
    for (int i = 0; i < 4; ++i) put(h.pixdim[i], g.pixdim[i]);
    for (int c = 0; c < 4; ++c) {
        put(h.srow_x[c], g.srow[0][c]);
        put(h.srow_y[c], g.srow[1][c]);
        put(h.srow_z[c], g.srow[2][c]);
    }
}

// A value as a header of the given version stores it.
double stored(double v, int version)
{
    return version == 1 ? static_cast<double>(static_cast<float>(v)) : v;
}

struct AffineCase {
    const char* name;
    Geometry geometry;
    bool from_quaternion;  // expected: niftiio's own quaternion matrix
    Affine expected;
};

// The affine is the sform when its code is set, else the qform, made from
// the quaternion or, when the qform code is 0 too, from the voxel sizes; for
// single files and pairs of both versions.
TEST(NiftiInfoAffine, SformElseQformElseVoxelSizes)
{
    const AffineCase cases[] = {
        {"sform over qform",
         {1, 2, {1, 0, 0}, {10, -20, 30.5}, {-1, 2, 3, 4}, {{0.5, -1.25, 0, 100.75}, {0, 2, 0.125, -3}, {-0.25, 0, 3, 7.5}}},
         false,
         {{{0.5, -1.25, 0, 100.75}, {0, 2, 0.125, -3}, {-0.25, 0, 3, 7.5}, {0, 0, 0, 1}}}},
        // b = 1 is a half turn about x; qfac -1 turns the third column round.
        {"half turn qform",
         {1, 0, {1, 0, 0}, {10, -20, 30.5}, {-1, 2, 3, 4}, {{9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}}},
         false,
         {{{2, 0, 0, 10}, {0, -3, 0, -20}, {0, 0, 4, 30.5}, {0, 0, 0, 1}}}},
        {"oblique qform",
         {2, 0, {0.1, 0.2, 0.3}, {-12.5, 7.25, 3}, {1, 1.5, 2, 2.5}, {{9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}}},
         true,
         {}},
        {"voxel sizes",
         {0, 0, {0.1, 0.2, 0.3}, {-12.5, 7.25, 3}, {1, 2, 0.5, 3}, {{9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 9}}},
         false,
         {{{2, 0, 0, 0}, {0, 0.5, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 1}}}},
    };
    struct Container {
        const char* file;
        int version;
    };
    const Container containers[] = {{"g.nii", 1}, {"g.hdr", 1}, {"g2.nii.gz", 2}};

    ScratchDir dir;
    const std::vector<double> samples = stored_samples(false);
    for (const AffineCase& c : cases) {
        for (const Container& container : containers) {
            SCOPED_TRACE(std::string(c.name) + " in " + container.file);
            const NiftiImage image{DT_UINT8, container.version, {NX, NY, NZ}};
            const std::vector<unsigned char> raw = encode_samples(DT_UINT8, samples);
            if (container.version == 2) {
                write_nifti_file(container.file, image, raw);
                edit_nifti_header_file<nifti_2_header>(container.file,
                                                       [&c](nifti_2_header& h) { set_geometry(h, c.geometry); });
            } else {
                write_nifti(container.file, image, raw);
                edit_nifti_header_file<nifti_1_header>(container.file,
                                                       [&c](nifti_1_header& h) { set_geometry(h, c.geometry); });
            }

            Affine expected = c.expected;
            if (c.from_quaternion) {
                const Geometry& g = c.geometry;
                const int v = container.version;
                const nifti_dmat44 m = nifti_quatern_to_dmat44(
                    stored(g.quatern[0], v), stored(g.quatern[1], v), stored(g.quatern[2], v), stored(g.qoffset[0], v),
                    stored(g.qoffset[1], v), stored(g.qoffset[2], v), stored(g.pixdim[1], v), stored(g.pixdim[2], v),
                    stored(g.pixdim[3], v), g.pixdim[0] < 0 ? -1.0 : 1.0);
                for (std::size_t r = 0; r < 4; ++r)
                    for (std::size_t col = 0; col < 4; ++col) expected[r][col] = m.m[r][col];
                // A rotation with all nine entries in play.
                for (std::size_t r = 0; r < 3; ++r)
                    for (std::size_t col = 0; col < 3; ++col) EXPECT_NE(expected[r][col], 0.0);
            }

            Volume volume = volume_empty();
            NiftiInfo info;
            info.reason = "stale";
            ASSERT_EQ(load_volume_nifti(volume, container.file, VOLUME_ELEMENTS_LIMIT, &info), 1);
            quorvex_test::ReleasedAtExit owner(volume);
            EXPECT_EQ(affine_of(info), expected);
            EXPECT_EQ(info.reason, "");
            ASSERT_NE(volume.data, nullptr);
            EXPECT_EQ(volume.data[N - 1], static_cast<float>(samples[N - 1]));
        }
    }
}

// A failed load says why in a few words, and a later load clears them.
TEST(NiftiInfoReason, SaysWhyTheLoadFailed)
{
    ScratchDir dir;
    const std::vector<unsigned char> raw = encode_samples(DT_INT16, stored_samples(true));
    write_nifti("whole.nii", NiftiImage{DT_INT16, 1, {NX, NY, NZ}}, raw);
    write_nifti("pair.hdr", NiftiImage{DT_INT16, 1, {NX, NY, NZ}}, raw);
    write_nifti("complex.nii", NiftiImage{DT_COMPLEX64, 1, {NX, NY, NZ}},
                encode_samples(DT_COMPLEX64, stored_samples(false)));
    write_nifti("rgb.nii.gz", NiftiImage{DT_RGB24, 1, {NX, NY, NZ}}, encode_samples(DT_RGB24, stored_samples(false)));
    const std::string nii = read_file("whole.nii");
    write_file("short.nii", nii.substr(0, nii.size() - 1));
    write_file("lonely.hdr", read_file("pair.hdr"));
    write_file("text.nii", "Features: 1\nx: 5\ny: 4\nz: 3\n");
    write_file("nan.nii", nii);
    edit_nifti_header_file<nifti_1_header>("nan.nii", [](nifti_1_header& h) { h.vox_offset = FLOAT_NAN; });
    write_file("far.nii", nii);
    edit_nifti_header_file<nifti_1_header>("far.nii", [](nifti_1_header& h) { h.vox_offset = 1e6f; });
    write_file("huge.nii", nii);
    edit_nifti_header_file<nifti_1_header>("huge.nii", [](nifti_1_header& h) { h.vox_offset = 3e9f; });
    write_file("no_axes.nii", nii);
    edit_nifti_header_file<nifti_1_header>("no_axes.nii", [](nifti_1_header& h) { h.dim[0] = 0; });

    struct ReasonCase {
        const char* path;
        const char* reason;
    };
    const ReasonCase cases[] = {
        {"text.nii", "not a NIfTI image"},
        {"missing.nii", "no NIfTI file of that name"},
        {"complex.nii", "complex data type"},
        {"rgb.nii.gz", "colour data type"},
        {"nan.nii", "voxel offset is not a usable number"},
        {"huge.nii", "voxel offset too large"},
        {"far.nii", "voxel offset beyond the end of the file"},
        {"no_axes.nii", "number of axes outside 1..7"},
        {"short.nii", "data shorter than the header says"},
        {"lonely.hdr", "data file cannot be opened"},
    };
    NiftiInfo info;
    for (const ReasonCase& c : cases) {
        Volume volume = volume_empty();
        EXPECT_EQ(load_volume_nifti(volume, c.path, VOLUME_ELEMENTS_LIMIT, &info), 0) << c.path;
        EXPECT_EQ(info.reason, c.reason) << c.path;
        EXPECT_EQ(volume.data, nullptr) << c.path;
    }
    Volume volume = volume_empty();
    ASSERT_EQ(load_volume_nifti(volume, "whole.nii", VOLUME_ELEMENTS_LIMIT, &info), 1);
    volume_release(volume);
    EXPECT_EQ(info.reason, "");
}

// The element limit is the caller's: a volume of that many elements or more
// throws before storage is taken, one below loads, and 0 sets none; sizes a
// record cannot hold still fail cleanly.
TEST(NiftiLimits, ElementLimitIsTheCallersAndZeroSetsNone)
{
    ScratchDir dir;
    write_nifti("v.nii", NiftiImage{DT_UINT8, 1, {NX, NY, NZ}}, encode_samples(DT_UINT8, stored_samples(false)));
    NiftiInfo info;
    for (std::int64_t limit : {std::int64_t{NX}, std::int64_t{NX * NY}, std::int64_t{N}}) {
        Volume volume = volume_empty();
        EXPECT_THROW((void)load_volume_nifti(volume, "v.nii", limit, &info), std::bad_alloc) << limit;
        EXPECT_EQ(volume.data, nullptr) << limit;
        EXPECT_EQ(info.reason, "too many voxels") << limit;
    }
    for (std::int64_t limit : {std::int64_t{N + 1}, std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
        Volume volume = volume_empty();
        EXPECT_EQ(load_volume_nifti(volume, "v.nii", limit, &info), 1) << limit;
        EXPECT_EQ(volume_element_count(volume), static_cast<std::int64_t>(N)) << limit;
        volume_release(volume);
    }

    // 2^30 voxels over no samples: beyond the default limit a throw, without
    // one the missing samples.
    write_header_only("cube.nii", 1, {2048, 2048, 256}, 0);
    Volume volume = volume_empty();
    EXPECT_EQ(load_volume_nifti(volume, "cube.nii", 0, &info), 0);
    EXPECT_EQ(info.reason, "data shorter than the header says");

    // An axis of 2^40 fits no record, whatever the limit.
    write_header_only("line.nii", 2, {std::int64_t{1} << 40, 1, 1}, 0);
    for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1} << 50}) {
        EXPECT_EQ(load_volume_nifti(volume, "line.nii", limit, &info), 0) << limit;
        EXPECT_EQ(info.reason, "an axis longer than a volume can address") << limit;
        EXPECT_EQ(volume.data, nullptr) << limit;
    }
}

// A failed load leaves the caller's record as it was: a read that fails
// after storage was taken gives that storage back, and a record that already
// holds storage is refused with its storage untouched.
TEST(NiftiRecord, FailureLeavesTheRecordAsItWas)
{
    ScratchDir dir;
    const std::vector<unsigned char> raw = encode_samples(DT_UINT8, stored_samples(false));
    const std::string header = quorvex_test::nifti_header_bytes(NiftiImage{DT_UINT8, 1, {NX, NY, NZ}});
    // Gzipped, so the missing last sample is found only while reading.
    write_nifti_bytes("cut.nii.gz", header + std::string(raw.begin(), raw.end() - 1));
    write_nifti_bytes("whole.nii.gz", header + std::string(raw.begin(), raw.end()));

    Volume volume = volume_empty();
    volume.x = 7;
    volume.y = 8;
    volume.z = 9;
    NiftiInfo info;
    EXPECT_EQ(load_volume_nifti(volume, "cut.nii.gz", VOLUME_ELEMENTS_LIMIT, &info), 0);
    EXPECT_EQ(info.reason, "data shorter than the header says");
    EXPECT_EQ(volume.data, nullptr);
    EXPECT_EQ(volume.x, 7);
    EXPECT_EQ(volume.y, 8);
    EXPECT_EQ(volume.z, 9);

    volume = volume_empty();
    volume.x = volume.y = volume.z = volume.t = volume.features = 2;
    ASSERT_EQ(volume_allocate(volume), 1);
    quorvex_test::ReleasedAtExit owner(volume);
    volume_fill(volume, 4.5f);
    const Volume before = volume;
    EXPECT_EQ(load_volume_nifti(volume, "whole.nii.gz", VOLUME_ELEMENTS_LIMIT, &info), 0);
    EXPECT_EQ(info.reason, "the record already holds storage");
    EXPECT_EQ(volume.data, before.data);
    EXPECT_EQ(volume.x, 2);
    for (std::int64_t i = 0; i < volume_element_count(volume); ++i) ASSERT_EQ(volume.data[i], 4.5f) << i;
}

}  // namespace
}  // namespace quorvex
