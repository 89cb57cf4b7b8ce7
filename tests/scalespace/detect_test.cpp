// The library's detect: what it takes, what it gives, and that it is safe to
// run from two threads at once.

#include "quorvex/detect.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_run.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::OwnedVolume;
using quorvex_test::ScratchDir;

// Gaussian blobs of both signs away from the faces, over a little noise,
// the same for the same seed: keypoints of both kinds in two octaves.
OwnedVolume blobs(int x, int y, int z, std::uint32_t seed)
{
    OwnedVolume volume(x, y, z);
    quorvex_test::fill_uniform(volume, seed);
    for (std::size_t i = 0; i < volume.size(); ++i) volume.v.data[i] *= 0.05f;
    std::uint32_t state = seed;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    for (int b = 0; b < 40; ++b) {
        const double cx = 10 + (x - 20) * next(), cy = 10 + (y - 20) * next(), cz = 10 + (z - 20) * next();
        const double s = 1.5 + 5.5 * next();
        const double height = next() < 0.5 ? -1.0 : 1.0;
        for (int k = 0; k < z; ++k)
            for (int j = 0; j < y; ++j)
                for (int i = 0; i < x; ++i) {
                    const double d2 = (i - cx) * (i - cx) + (j - cy) * (j - cy) + (k - cz) * (k - cz);
                    volume.v.data[(static_cast<std::ptrdiff_t>(k) * y + j) * x + i] +=
                        static_cast<float>(height * std::exp(-d2 / (2.0 * s * s)));
                }
    }
    return volume;
}

VolumeView view_of(const OwnedVolume& volume)
{
    return VolumeView{volume.v.data, volume.v.x, volume.v.y, volume.v.z};
}

// The records of the engine run on the same volume, as the reference.
std::vector<Feature> engine_records(const Volume& input)
{
    std::vector<Feature> records;
    EngineOutput output;
    output.keypoint = [&records](const Feature& f, int) { records.push_back(f); };
    detect_features(input, EngineOptions{}, output);
    return records;
}

TEST(Detect, GivesTheEngineRecordsAsKeypointsWithTheirPatches)
{
    const OwnedVolume volume = blobs(64, 60, 56, 3);
    const std::vector<Feature> records = engine_records(volume.v);
    ASSERT_GT(records.size(), 10u);

    DetectOptions options;
    options.keep_patches = true;
    std::vector<int> octaves_seen;
    options.progress = [&octaves_seen](const Progress& p) {
        if (p.stage == Stage::keypoints) octaves_seen.push_back(p.octave);
        return true;
    };
    const Detection found = detect(view_of(volume), options);
    ASSERT_EQ(found.keypoints.size(), records.size());
    ASSERT_EQ(found.patches.size(), records.size() * PATCH_SIZE);
    int maxima = 0, later_octaves = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Keypoint& k = found.keypoints[i];
        const Feature& f = records[i];
        SCOPED_TRACE("keypoint " + std::to_string(i));
        EXPECT_EQ(std::memcmp(&k.x, &f.x, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&k.y, &f.y, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&k.z, &f.z, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&k.scale, &f.scale, sizeof(float)), 0);
        EXPECT_EQ(k.maximum, (f.flags & FEATURE_FLAG_MAXIMUM) != 0);
        EXPECT_EQ(std::memcmp(k.frame, f.frame, sizeof k.frame), 0);
        EXPECT_EQ(std::memcmp(k.eigenvalues, f.eigenvalues, sizeof k.eigenvalues), 0);
        EXPECT_EQ(std::memcmp(found.patches.data() + i * PATCH_SIZE, f.patch, sizeof f.patch), 0);
        EXPECT_GE(k.octave, 0);
        if (i > 0) {
            EXPECT_GE(k.octave, found.keypoints[i - 1].octave);
        }
        maxima += k.maximum ? 1 : 0;
        later_octaves += k.octave > 0 ? 1 : 0;
    }
    EXPECT_GT(maxima, 0);
    EXPECT_LT(maxima, static_cast<int>(records.size()));
    EXPECT_GT(later_octaves, 0);
    EXPECT_EQ(octaves_seen, (std::vector<int>{0, 1, 2, 3, 4}));  // 64, 32, 16, 8 and 4 voxels along x

    // Without patches the keypoints are the same and no patch is kept.
    const Detection lean = detect(view_of(volume));
    EXPECT_TRUE(lean.patches.empty());
    ASSERT_EQ(lean.keypoints.size(), found.keypoints.size());
    for (std::size_t i = 0; i < lean.keypoints.size(); ++i)
        EXPECT_EQ(std::memcmp(&lean.keypoints[i], &found.keypoints[i], sizeof(Keypoint)), 0);
}

TEST(Detect, PrintsNothingAndWritesImagesOnlyWhereTold)
{
    ScratchDir scratch;
    const OwnedVolume volume = blobs(24, 24, 24, 5);
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    (void)detect(view_of(volume));
    std::filesystem::create_directory("images");
    DetectOptions options;
    options.diagnostics_dir = "images";
    (void)detect(view_of(volume), options);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> here;
    for (const auto& entry : std::filesystem::directory_iterator(".")) here.push_back(entry.path().filename());
    EXPECT_EQ(here, std::vector<std::string>{"images"});
    EXPECT_TRUE(std::filesystem::exists("images/image.pgm"));
    EXPECT_TRUE(std::filesystem::exists("images/edge02.pgm"));
}

TEST(Detect, RefusesViewsItCannotProcess)
{
    std::vector<float> samples(64, 1.0f);
    const std::int64_t huge = std::int64_t{1} << 31;
    const VolumeView cases[] = {
        {samples.data(), 4, 4, 1},  // a single slice
        {samples.data(), 0, 4, 4},  {samples.data(), 4, -1, 4}, {samples.data(), 4, 4, 0},
        {nullptr, 4, 4, 4},         // no samples
        {samples.data(), huge, 2, 2},  // an axis beyond int
        {samples.data(), INT32_MAX, INT32_MAX, INT32_MAX},  // a count no buffer can hold
    };
    for (const VolumeView& v : cases) {
        SCOPED_TRACE(std::to_string(v.x) + " x " + std::to_string(v.y) + " x " + std::to_string(v.z));
        EXPECT_THROW((void)detect(v), std::invalid_argument);
    }
    // The smallest accepted volumes run and find nothing.
    for (const VolumeView& v : {VolumeView{samples.data(), 4, 4, 2}, VolumeView{samples.data(), 1, 1, 2}})
        EXPECT_TRUE(detect(v).keypoints.empty());
}

TEST(Detect, AStopFromTheProgressCallbackEndsTheRunWithCancelled)
{
    const OwnedVolume volume = blobs(48, 48, 48, 7);
    for (const Stage stop_at : {Stage::octave, Stage::working, Stage::keypoints, Stage::done}) {
        int keypoints = 0;
        DetectOptions options;
        options.progress = [stop_at](const Progress& p) { return p.stage != stop_at; };
        EXPECT_THROW(detect(view_of(volume), options, [&keypoints](const Keypoint&, const float*) { ++keypoints; }),
                     Cancelled);
        if (stop_at == Stage::octave || stop_at == Stage::working) {
            EXPECT_EQ(keypoints, 0);
        }
    }
}

// Progress is live: on a volume read plane by plane, the share of work
// done rises report by report while the source is still being read, never
// falls, and ends at 1; the octave steps come once their octave is done. A
// stop at the first report ends the run before any plane is read, and a
// stop at the first report of work done ends it long before the source's
// end, with the steps and the reference passes alike.
TEST(Detect, ProgressRisesDuringTheWorkAndAStopEndsTheRunEarly)
{
    const OwnedVolume volume = blobs(40, 36, 160, 5);
    const std::int64_t plane = 40 * 36;
    std::int64_t planes_read = 0;
    auto source = make_plane_source(40, 36, 160, [&](std::int64_t first, std::int64_t count, float* out) {
        planes_read = first + count;
        std::memcpy(out, volume.v.data + first * plane, static_cast<std::size_t>(count * plane) * sizeof(float));
    });

    struct Report {
        Stage stage;
        double fraction;
        std::int64_t read;
    };
    std::vector<Report> reports;
    DetectOptions options;
    options.progress = [&](const Progress& p) {
        reports.push_back(Report{p.stage, p.fraction, planes_read});
        return true;
    };
    (void)detect(*source, options);
    ASSERT_FALSE(reports.empty());
    double last = 0.0;
    int rising_while_reading = 0;
    for (const Report& r : reports) {
        EXPECT_GE(r.fraction, last);
        if (r.stage == Stage::working && r.fraction > last && r.read < 160) ++rising_while_reading;
        last = r.fraction;
    }
    EXPECT_GE(rising_while_reading, 10);
    EXPECT_EQ(reports.back().fraction, 1.0);
    EXPECT_EQ(reports.front().stage, Stage::octave);
    EXPECT_EQ(reports.front().read, 0);

    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference" : "streamed");
        for (const Stage stop_at : {Stage::octave, Stage::working}) {
            planes_read = 0;
            DetectOptions stopping;
            stopping.reference = reference;
            stopping.progress = [stop_at](const Progress& p) { return p.stage != stop_at; };
            EXPECT_THROW((void)detect(*source, stopping), Cancelled);
            if (!reference) {
                EXPECT_LE(planes_read, stop_at == Stage::octave ? 0 : 160 / 4);
            }
        }
    }
}

TEST(Detect, WhatTheSinkThrowsReachesTheCaller)
{
    const OwnedVolume volume = blobs(48, 48, 48, 7);
    int calls = 0;
    EXPECT_THROW(detect(view_of(volume), DetectOptions{},
                        [&calls](const Keypoint&, const float*) {
                            if (++calls == 3) throw std::length_error("enough");
                        }),
                 std::length_error);
    EXPECT_EQ(calls, 3);
}

// Two threads run detect on different volumes at once, each with its own
// thread count; each gives what a run alone gives, and the calling threads'
// own OpenMP thread counts are left as they were.
TEST(Detect, TwoThreadsAtOnceGiveWhatEachGivesAlone)
{
    const OwnedVolume first = blobs(64, 60, 56, 3);
    const OwnedVolume second = blobs(56, 64, 60, 9);
    DetectOptions options_first, options_second;
    options_first.threads = 2;
    options_second.threads = 1;
    options_second.reference = true;
    const Detection alone_first = detect(view_of(first), options_first);
    const Detection alone_second = detect(view_of(second), options_second);
    ASSERT_GT(alone_first.keypoints.size(), 5u);
    ASSERT_GT(alone_second.keypoints.size(), 5u);

    for (int round = 0; round < 3; ++round) {
        Detection together_first, together_second;
        int threads_after[2] = {0, 0};
        std::thread a([&] {
            together_first = detect(view_of(first), options_first);
            threads_after[0] = omp_get_max_threads();
        });
        std::thread b([&] {
            together_second = detect(view_of(second), options_second);
            threads_after[1] = omp_get_max_threads();
        });
        a.join();
        b.join();
        for (const auto& [alone, together] :
             {std::pair{&alone_first, &together_first}, std::pair{&alone_second, &together_second}}) {
            ASSERT_EQ(together->keypoints.size(), alone->keypoints.size());
            EXPECT_EQ(std::memcmp(together->keypoints.data(), alone->keypoints.data(),
                                  alone->keypoints.size() * sizeof(Keypoint)),
                      0);
        }
        // A new thread starts with the process's default count.
        EXPECT_EQ(threads_after[0], threads_after[1]);
    }
}

}  // namespace
}  // namespace quorvex
