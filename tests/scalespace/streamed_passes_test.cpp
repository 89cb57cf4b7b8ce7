// The streamed passes against the whole-volume reference passes on volumes
// read plane by plane from a source: the same console text, records and
// diagnostic images on random shapes (thin axes, odd sizes, planes larger
// than deep volumes and the reverse) and contents (blobs, noise, constants,
// NaN and infinities), on every instruction set and one and two threads;
// planes split into strips of columns; and how a run reads its source,
// stops, and ends when the source fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/detect.h"
#include "quorvex/load.h"
#include "scalespace/octave_loop.h"
#include "scalespace/streamed_passes.h"
#include "support/engine_run.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"
#include "synthetic_volume.h"

namespace quorvex {
namespace {

using quorvex_test::first_difference;
using quorvex_test::ThreadCount;

struct Case {
    int x, y, z;
    std::vector<float> samples;
    std::string name;
};

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    std::uint32_t next()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    int in(int low, int high) { return low + static_cast<int>(next() % static_cast<std::uint32_t>(high - low + 1)); }

private:
    std::uint64_t state_;
};

// An axis length: thin (1 to 3) now and then, else 40 to 68, where records
// fit (a patch reaches 8 voxels or more on either side).
int axis(Random& random)
{
    return random.in(0, 7) == 0 ? random.in(1, 3) : random.in(40, 68);
}

Case make_case(std::uint64_t seed)
{
    Random random(seed);
    Case c;
    const int shape = random.in(0, 3);
    if (shape == 0) {  // planes larger than the volume is deep
        c.x = random.in(48, 90);
        c.y = random.in(48, 90);
        c.z = random.in(3, 18);
    } else if (shape == 1) {  // deep and narrow
        c.x = random.in(3, 40);
        c.y = random.in(3, 40);
        c.z = random.in(60, 140);
    } else {
        c.x = axis(random);
        c.y = axis(random);
        c.z = std::max(2, axis(random));
    }
    const std::size_t n = static_cast<std::size_t>(c.x) * static_cast<std::size_t>(c.y) * static_cast<std::size_t>(c.z);
    c.samples.assign(n, 0.0f);
    const int content = random.in(0, 3);
    const char* kinds[] = {"blobs", "noise", "constant", "blobs_nonfinite"};
    if (content == 2) {
        std::fill(c.samples.begin(), c.samples.end(), static_cast<float>(random.in(-5, 5)));
    } else {
        quorvex_tools::SyntheticOptions options;
        options.kind = content == 1 ? quorvex_tools::SyntheticKind::noise : quorvex_tools::SyntheticKind::blobs;
        options.x = c.x;
        options.y = c.y;
        options.z = c.z;
        options.seed = seed;
        options.count = std::max(1, static_cast<int>(n / 3000));
        options.noise = content == 1 ? 50.0 : 0.05;
        quorvex_tools::synthetic_volume_fill(options, c.samples.data());
    }
    if (content == 3) {
        const float odd[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
        // Near a corner, so that they spread through part of the volume only.
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t x = i % 2, y = (i / 2) % 2, z = i % 3 == 0 ? 0 : 1;
            c.samples[std::min(n - 1, (z * static_cast<std::size_t>(c.y) + y) * static_cast<std::size_t>(c.x) + x)] =
                odd[i % 3];
        }
    }
    c.name = std::string(kinds[content]) + "_" + std::to_string(c.x) + "x" + std::to_string(c.y) + "x" +
             std::to_string(c.z) + "_seed" + std::to_string(seed);
    return c;
}

// A volume of count blobs, with keypoints to compare.
Case blob_case(int x, int y, int z, std::uint64_t seed, long count)
{
    Case c;
    c.x = x;
    c.y = y;
    c.z = z;
    c.samples.resize(static_cast<std::size_t>(x) * static_cast<std::size_t>(y) * static_cast<std::size_t>(z));
    quorvex_tools::SyntheticOptions blobs;
    blobs.x = x;
    blobs.y = y;
    blobs.z = z;
    blobs.seed = seed;
    blobs.count = count;
    quorvex_tools::synthetic_volume_fill(blobs, c.samples.data());
    c.name = "blobs";
    return c;
}

// c with every voxel repeated twice along each axis: blobs large enough for
// records of the second octave.
Case doubled(const Case& c)
{
    Case d;
    d.x = 2 * c.x;
    d.y = 2 * c.y;
    d.z = 2 * c.z;
    d.samples.resize(static_cast<std::size_t>(d.x) * static_cast<std::size_t>(d.y) * static_cast<std::size_t>(d.z));
    auto at = [](const Case& v, int x, int y, int z) {
        return (static_cast<std::size_t>(z) * static_cast<std::size_t>(v.y) + static_cast<std::size_t>(y)) *
                   static_cast<std::size_t>(v.x) + static_cast<std::size_t>(x);
    };
    for (int z = 0; z < d.z; ++z)
        for (int y = 0; y < d.y; ++y)
            for (int x = 0; x < d.x; ++x) d.samples[at(d, x, y, z)] = c.samples[at(c, x / 2, y / 2, z / 2)];
    d.name = c.name + "_doubled";
    return d;
}

struct RunOutput {
    std::string console;
    std::vector<Feature> records;
    std::vector<int> octaves;
    std::map<std::string, std::string> files;
};

EngineOutput capture(RunOutput& out)
{
    EngineOutput output;
    output.progress = [&out](const Progress& p) {
        out.console += quorvex_test::console_text(p);
        return true;
    };
    output.keypoint = [&out](const Feature& record, int octave) {
        out.records.push_back(record);
        out.octaves.push_back(octave);
    };
    return output;
}

void collect_files(RunOutput& out, const quorvex_test::ScratchDir& dir)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        out.files[entry.path().filename().string()] = quorvex_test::read_file(entry.path().string());
}

RunOutput run_reference(const Case& c)
{
    RunOutput out;
    quorvex_test::ScratchDir dir;
    EngineOptions options;
    options.acceleration = acceleration_reference();
    options.diagnostics_dir = ".";
    Volume input{};
    input.x = c.x;
    input.y = c.y;
    input.z = c.z;
    input.features = 1;
    input.data = const_cast<float*>(c.samples.data());
    detect_features(input, options, capture(out));
    collect_files(out, dir);
    return out;
}

// A source reading from the case's samples, checking that every plane is
// asked for once, in order.
struct CheckedSource {
    std::unique_ptr<PlaneSource> source;
    std::int64_t next = 0;
    bool out_of_order = false;

    explicit CheckedSource(const Case& c)
    {
        const std::size_t plane = static_cast<std::size_t>(c.x) * static_cast<std::size_t>(c.y);
        source = make_plane_source(c.x, c.y, c.z, [this, &c, plane](std::int64_t first, std::int64_t count, float* out) {
            if (first != next || count < 1) out_of_order = true;
            next = first + count;
            std::memcpy(out, c.samples.data() + static_cast<std::size_t>(first) * plane,
                        static_cast<std::size_t>(count) * plane * sizeof(float));
        });
    }
};

RunOutput run_streamed(const Case& c, Isa isa, bool& read_in_order)
{
    RunOutput out;
    quorvex_test::ScratchDir dir;
    EngineOptions options;
    options.acceleration = Acceleration{false, isa};
    options.diagnostics_dir = ".";
    CheckedSource source(c);
    detect_features(*source.source, options, capture(out));
    read_in_order = !source.out_of_order && source.next == c.z;
    collect_files(out, dir);
    return out;
}

void expect_same(const RunOutput& got, const RunOutput& expected)
{
    EXPECT_EQ(got.console, expected.console);
    ASSERT_EQ(got.records.size(), expected.records.size());
    EXPECT_EQ(got.octaves, expected.octaves);
    for (std::size_t i = 0; i < got.records.size(); ++i) {
        const Feature& g = got.records[i];
        const Feature& e = expected.records[i];
        ASSERT_EQ(g.flags, e.flags) << "record " << i;
        const auto* fg = reinterpret_cast<const float*>(&g) + 1;
        const auto* fe = reinterpret_cast<const float*>(&e) + 1;
        ASSERT_EQ(first_difference(fg, fe, sizeof(Feature) / sizeof(float) - 1), -1)
            << "record " << i << " at (" << e.x << ", " << e.y << ", " << e.z << ")";
    }
    ASSERT_EQ(got.files.size(), expected.files.size());
    for (const auto& [name, bytes] : expected.files) {
        ASSERT_EQ(got.files.count(name), 1u) << name;
        EXPECT_TRUE(got.files.at(name) == bytes) << name;
    }
}

class StreamedMatchesReference : public ::testing::TestWithParam<std::uint64_t> {
protected:
    ThreadCount threads_;
};

TEST_P(StreamedMatchesReference, ConsoleRecordsAndImages)
{
    const Case c = make_case(GetParam());
    SCOPED_TRACE(c.name);
    const RunOutput expected = run_reference(c);
    for (Isa isa : quorvex_test::supported_isas()) {
        for (int t : {1, 2}) {
            threads_.set(t);
            SCOPED_TRACE(std::string(isa_name(isa)) + ", threads " + std::to_string(t));
            bool in_order = false;
            const RunOutput got = run_streamed(c, isa, in_order);
            EXPECT_TRUE(in_order);
            expect_same(got, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RandomVolumes, StreamedMatchesReference, ::testing::Range<std::uint64_t>(1, 31));

// The random cases are only as good as what they cover: records, and thin,
// flat and deep shapes. (The whole runs of the accelerated passes, which
// stream through volumes in memory, add records of a second octave, fit
// notes and non-finite voxels among records.)
TEST(StreamedCases, CoverRecordsAndShapes)
{
    std::size_t records = 0, with_records = 0, thin = 0, flat = 0, deep = 0;
    for (std::uint64_t seed = 1; seed < 31; ++seed) {
        const Case c = make_case(seed);
        const RunOutput out = run_reference(c);
        records += out.records.size();
        with_records += out.records.empty() ? 0u : 1u;
        thin += std::min({c.x, c.y, c.z}) <= 3 ? 1u : 0u;
        flat += c.z < 10 && c.x >= 40 ? 1u : 0u;
        deep += c.z >= 40 && c.x <= 12 ? 1u : 0u;
    }
    EXPECT_GT(records, 20u);
    EXPECT_GT(with_records, 2u);
    EXPECT_GT(thin, 3u);
    EXPECT_GT(flat, 3u);
    EXPECT_GT(deep, 2u);
}

// The patches are kept only when asked: without them the records are the
// same but for their samples.
TEST(StreamedSource, PatchesOnlyWhenKept)
{
    const Case c = blob_case(40, 36, 32, 5, 14);
    const RunOutput expected = run_reference(c);
    ASSERT_GT(expected.records.size(), 0u);
    RunOutput got;
    EngineOptions options;
    options.keep_patches = false;
    CheckedSource source(c);
    detect_features(*source.source, options, capture(got));
    ASSERT_EQ(got.records.size(), expected.records.size());
    for (std::size_t i = 0; i < got.records.size(); ++i) {
        EXPECT_EQ(std::memcmp(&got.records[i], &expected.records[i], offsetof(Feature, patch)), 0);
        for (float v : got.records[i].patch) ASSERT_EQ(v, 0.0f);
    }
}

// The streamed passes on source with options, patches and images kept.
RunOutput run_on(PlaneSource& source, const Case& c, StreamOptions options)
{
    options.keep_patches = true;
    options.images = true;
    RunOutput got;
    quorvex_test::ScratchDir dir;
    EngineOptions engine;
    engine.diagnostics_dir = ".";
    const EngineOutput output = capture(got);
    RunProgress progress(output.progress);
    const std::unique_ptr<OctavePasses> passes = make_streamed_passes(source, options, progress);
    run_octaves(Extent{c.x, c.y, c.z}, *passes, engine, progress, output);
    collect_files(got, dir);
    return got;
}

// run_on a source counting the planes it gives.
RunOutput run_with(const Case& c, StreamOptions options, std::int64_t& planes_read, StreamReport* report = nullptr)
{
    options.report = report;
    planes_read = 0;
    const std::size_t plane = static_cast<std::size_t>(c.x) * static_cast<std::size_t>(c.y);
    auto source = make_plane_source(c.x, c.y, c.z, [&](std::int64_t first, std::int64_t count, float* out) {
        planes_read += count;
        std::memcpy(out, c.samples.data() + static_cast<std::size_t>(first) * plane,
                    static_cast<std::size_t>(count) * plane * sizeof(float));
    });
    return run_on(*source, c, options);
}

// Slabs of any size give the same bytes: the input fed and the next read
// meanwhile, and every z pass making that many planes at a time (wide
// planes get slabs of one to eight planes).
TEST(StreamedSlabs, AnySlabGivesTheReferenceBytes)
{
    ThreadCount threads;
    for (const std::uint64_t seed : {2u, 5u, 9u, 14u}) {
        const Case c = make_case(seed);
        const RunOutput expected = run_reference(c);
        for (const std::int64_t slab : {1, 3, 8}) {
            for (int t : {1, 2}) {
                threads.set(t);
                SCOPED_TRACE(c.name + ", slab " + std::to_string(slab) + ", threads " + std::to_string(t));
                StreamOptions options;
                options.isa = acceleration_fast().isa;
                options.slab = slab;
                std::int64_t planes_read = 0;
                expect_same(run_with(c, options, planes_read), expected);
                EXPECT_EQ(planes_read, c.z);
            }
        }
    }
}

// With planes kept for smaller scales than the fits give, a description
// reaches below the planes kept: the sweep starts over keeping them all, and
// the run gives the reference's bytes all the same.
TEST(StreamedSource, ADescriptionBeyondThePlanesKeptStartsTheSweepOver)
{
    const Case c = blob_case(40, 36, 48, 9, 20);
    const RunOutput expected = run_reference(c);
    ASSERT_GT(expected.records.size(), 0u);
    StreamOptions options;
    options.isa = acceleration_fast().isa;
    options.scale_reach = 0.0;
    std::int64_t planes_read = 0;
    const RunOutput got = run_with(c, options, planes_read);
    EXPECT_EQ(planes_read, 2 * c.z);
    expect_same(got, expected);
}

// Planes split into strips of columns: every strip reads the source once,
// the first two octaves run strip by strip and the later ones whole, and the
// run gives the reference's bytes (console, records in order, images), with
// records close to the strips' seams in both split octaves, on every
// instruction set and one and two threads. Too small a margin for the
// descriptions starts the sweep over without strips, with the same bytes.
class StreamedStrips : public ::testing::TestWithParam<int> {
protected:
    ThreadCount threads_;
};

TEST_P(StreamedStrips, GiveTheWholePlanesBytes)
{
    const int strips = GetParam();
    const Case c = doubled(blob_case(150, 32, 30, 33, 30));
    const RunOutput expected = run_reference(c);
    // Records on either side of a seam (at x = 148 for two strips, 100 and
    // 200 for three), in octave 0 and in octave 1.
    int near_seam[2] = {0, 0};
    for (std::size_t i = 0; i < expected.records.size(); ++i) {
        const int octave = expected.octaves[i];
        if (octave > 1) continue;
        const double x = expected.records[i].x * static_cast<float>(1 << octave);
        for (double seam : strips == 2 ? std::vector<double>{148.0} : std::vector<double>{100.0, 200.0})
            near_seam[octave] += std::fabs(x - seam) < 12.0 ? 1 : 0;
    }
    EXPECT_GT(near_seam[0], 0);
    EXPECT_GT(near_seam[1], 0);

    for (Isa isa : quorvex_test::supported_isas()) {
        for (int t : {1, 2}) {
            threads_.set(t);
            SCOPED_TRACE(std::string(isa_name(isa)) + ", threads " + std::to_string(t));
            StreamOptions options;
            options.isa = isa;
            options.strips = strips;
            std::int64_t planes_read = 0;
            StreamReport report;
            expect_same(run_with(c, options, planes_read, &report), expected);
            EXPECT_EQ(planes_read, strips * c.z);
            EXPECT_EQ(report.strips, strips);
            EXPECT_FALSE(report.started_over);
        }
    }
    StreamOptions narrow;
    narrow.isa = acceleration_fast().isa;
    narrow.strips = strips;
    narrow.scale_reach = 0.0;
    std::int64_t planes_read = 0;
    StreamReport report;
    expect_same(run_with(c, narrow, planes_read, &report), expected);
    EXPECT_TRUE(report.started_over);
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, StreamedStrips, ::testing::Values(2, 3));

// A source that cannot be read again: the run reads it once, keeping its
// planes, and gives the same bytes with strips and when it starts over.
class OnceSource final : public PlaneSource {
public:
    explicit OnceSource(const Case& c) : PlaneSource(c.x, c.y, c.z), c_(c) {}
    void read(std::int64_t first, std::int64_t count, float* out) override
    {
        if (first != next_) throw std::logic_error("read again");
        next_ = first + count;
        const std::size_t plane = static_cast<std::size_t>(c_.x) * static_cast<std::size_t>(c_.y);
        std::memcpy(out, c_.samples.data() + static_cast<std::size_t>(first) * plane,
                    static_cast<std::size_t>(count) * plane * sizeof(float));
    }
    bool rereadable() const override { return false; }
    std::int64_t next_ = 0;

private:
    const Case& c_;
};

TEST(StreamedSource, ASourceReadOnlyOnceIsKeptForStripsAndForStartingOver)
{
    const Case c = doubled(blob_case(150, 32, 30, 33, 30));
    const RunOutput expected = run_reference(c);
    ASSERT_GT(expected.records.size(), 0u);
    for (const double reach : {2.0, 0.0}) {
        for (const std::int64_t slab : {0, 3}) {
            SCOPED_TRACE("scale reach " + std::to_string(reach) + ", slab " + std::to_string(slab));
            OnceSource source(c);
            StreamOptions options;
            options.isa = acceleration_fast().isa;
            options.strips = 2;
            options.scale_reach = reach;
            options.slab = slab;
            StreamReport report;
            options.report = &report;
            const RunOutput got = run_on(source, c, options);
            expect_same(got, expected);
            EXPECT_EQ(source.next_, c.z);
            EXPECT_EQ(report.started_over, reach == 0.0);
        }
    }
}

// The budget splits only planes too large for it.
TEST(StreamedStrips, TheBudgetSplitsLargePlanesOnly)
{
    const Case c = doubled(blob_case(150, 32, 30, 33, 30));
    const RunOutput expected = run_reference(c);
    std::int64_t planes_read = 0;
    StreamOptions options;
    options.isa = acceleration_fast().isa;
    StreamReport report;
    expect_same(run_with(c, options, planes_read, &report), expected);
    EXPECT_EQ(report.strips, 1);
    EXPECT_EQ(planes_read, c.z);
    options.memory_budget = 1;
    expect_same(run_with(c, options, planes_read, &report), expected);
    EXPECT_GT(report.strips, 1);
    EXPECT_EQ(planes_read, report.strips * c.z);
}

// A source that fails part way ends the run with its error: the first
// octave has begun, and nothing more is reported; a false answer to a
// report during the sweep stops it.
TEST(StreamedSource, FailureAndStopEndTheRunBeforeAnyStep)
{
    const Case c = make_case(3);
    const std::size_t plane = static_cast<std::size_t>(c.x) * static_cast<std::size_t>(c.y);
    std::string console;
    EngineOutput output;
    output.progress = [&console](const Progress& p) {
        console += quorvex_test::console_text(p);
        return true;
    };
    auto failing = make_plane_source(c.x, c.y, c.z, [&](std::int64_t first, std::int64_t count, float* out) {
        if (first + count > c.z / 2) throw LoadError("volume.nii", "the file ends early");
        std::memcpy(out, c.samples.data() + static_cast<std::size_t>(first) * plane, static_cast<std::size_t>(count) * plane * sizeof(float));
    });
    EXPECT_THROW(detect_features(*failing, EngineOptions{}, output), LoadError);
    EXPECT_EQ(console, "Scale 0: blur...");

    output.progress = [](const Progress&) { return false; };
    CheckedSource source(c);
    EXPECT_THROW(detect_features(*source.source, EngineOptions{}, output), Cancelled);
}

}  // namespace
}  // namespace quorvex
