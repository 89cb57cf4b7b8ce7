// The octave engine with scripted passes: the order of the steps it reports,
// the records it hands on and rescales, the images it writes from the
// planes the passes give, and how a run stops.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "scalespace/octave_loop.h"
#include "support/engine_run.h"
#include "support/scratch_dir.h"
#include "support/volume_fixture.h"

namespace quorvex {
namespace {

using quorvex_test::console_text;
using quorvex_test::read_file;
using quorvex_test::ScratchDir;

// Passes that do no image work: levels of constant value, planes that say
// which call made them, and for each triple the records the test scripts
// (in octave voxels). Every call is logged.
class ScriptedPasses : public OctavePasses {
public:
    explicit ScriptedPasses(const Volume& input)
        : input_(input), buffer_(input.x, input.y, input.z, GAUSSIAN_LEVELS)
    {
        relay(input.x, input.y, input.z);
    }

    Extent size() const override { return Extent{G_[0].x, G_[0].y, G_[0].z}; }
    void make_base(float) override { log += "base "; }
    void input_plane_xy(float* plane) override
    {
        ++planes;
        fill(plane, input_.x * input_.y, -1.0f);
    }
    int make_level(int i, float) override
    {
        log += "G" + std::to_string(i) + " ";
        return 1;
    }
    void level_plane_xy(int i, float* plane) override
    {
        ++planes;
        fill(plane, G_[0].x * G_[0].y, static_cast<float>(i));
    }
    void dog_plane_xy(int j, float* plane) override
    {
        ++planes;
        fill(plane, G_[0].x * G_[0].y, static_cast<float>(j));
    }
    void find_extrema(int t, PeakList&, PeakList&) override { log += "E" + std::to_string(t) + " "; }
    double work_done() const override { return 0.5; }
    void gradient_plane_yz(int t, int axis, float* plane) override
    {
        ++planes;
        // The first sample tells the triple, the rest is 0, so the image
        // of a plane of triple t has a single pixel of 255 when t > 0.
        fill(plane, G_[0].y * G_[0].z, 0.0f);
        plane[axis] = static_cast<float>(t);
    }
    void describe(int t, const PeakList&, const PeakList&, const float* sigma, const RecordSink& accept,
                  const MessageSink& messages) override
    {
        log += "D" + std::to_string(t) + " ";
        sigmas.push_back(sigma[0]);
        if (t == 1) report(messages, "a note\n");
        for (const Feature& record : script[t]) accept(record);
    }
    void subsample() override
    {
        log += "S ";
        relay(G_[0].x / 2, G_[0].y / 2, G_[0].z / 2);
    }

    std::string log;
    int planes = 0;
    std::vector<float> sigmas;
    std::vector<Feature> script[3];

private:
    static void fill(float* plane, int n, float value)
    {
        for (int i = 0; i < n; ++i) plane[i] = value;
    }
    void relay(int x, int y, int z)
    {
        for (int i = 0; i < GAUSSIAN_LEVELS; ++i) G_[i] = volume_block_member(buffer_, i, x, y, z);
    }

    Volume input_;
    VolumeBuffer buffer_;
    Volume G_[GAUSSIAN_LEVELS]{};
};

Feature record_at(float x, float y, float z, float scale)
{
    Feature f;
    std::memset(&f, 0, sizeof f);
    f.x = x;
    f.y = y;
    f.z = z;
    f.scale = scale;
    return f;
}

struct EngineSteps {
    std::vector<Progress> steps;  // without the working ticks
    std::string console;
    std::vector<Feature> records;
    std::vector<int> octaves;
};

EngineSteps run(const Volume& input, ScriptedPasses& passes, const std::string& folder, float input_scale = 1.0f,
        int stop_at_step = -1)
{
    EngineSteps out;
    EngineOptions options;
    options.input_scale = input_scale;
    options.diagnostics_dir = folder;
    EngineOutput output;
    output.progress = [&out, stop_at_step](const Progress& p) {
        if (p.stage == Stage::working) return true;
        out.steps.push_back(p);
        out.console += console_text(p);
        return static_cast<int>(out.steps.size()) - 1 != stop_at_step;
    };
    output.keypoint = [&out](const Feature& f, int octave) {
        out.records.push_back(f);
        out.octaves.push_back(octave);
    };
    run_octaves(Extent{input.x, input.y, input.z}, passes, options, output);
    return out;
}

TEST(OctaveEngine, StepsComeInTheOrderOfTheRunAndTriplesFollowTheirFourthLevel)
{
    quorvex_test::OwnedVolume input(8, 8, 8, 1.0f);  // octaves at 8 and 4 voxels, then 2 stops the loop
    ScriptedPasses passes(input.v);
    passes.script[0] = {record_at(1, 2, 3, 4)};
    passes.script[2] = {record_at(5, 6, 7, 8), record_at(1, 1, 1, 1)};
    const EngineSteps r = run(input.v, passes, "");

    const std::string octave = "G1 G2 G3 E0 D0 G4 E1 D1 G5 E2 D2 S ";
    EXPECT_EQ(passes.log, "base " + octave + octave);
    EXPECT_EQ(r.console,
              "Scale 0: blur...diff...peaks...a note\n3...subsample...done.\n"
              "Scale 1: blur...diff...peaks...a note\n3...subsample...done.\n"
              "Scale 2: blur...");
    EXPECT_EQ(r.octaves, (std::vector<int>{0, 0, 0, 1, 1, 1}));
    for (const Progress& p : r.steps) EXPECT_EQ(p.message == nullptr, p.stage != Stage::message);

    // Triple t gets the sigmas of D[t], D[t + 1], D[t + 2].
    const SigmaTable table;
    EXPECT_EQ(passes.sigmas, (std::vector<float>{table.sigma[0], table.sigma[1], table.sigma[2], table.sigma[0],
                                                 table.sigma[1], table.sigma[2]}));
}

TEST(OctaveEngine, AnInputTooSmallForAnOctaveReportsOnlyItsFirstStep)
{
    for (const quorvex_test::Shape s : {quorvex_test::Shape{2, 8, 8}, {8, 8, 2}, {1, 1, 3}}) {
        SCOPED_TRACE(quorvex_test::shape_name(s));
        quorvex_test::OwnedVolume input(s.x, s.y, s.z, 0.0f);
        ScriptedPasses passes(input.v);
        const EngineSteps r = run(input.v, passes, "");
        EXPECT_EQ(r.console, "Scale 0: blur...");
        EXPECT_EQ(passes.log, "base ");
    }
}

// Each triple's records are multiplied by the octave factor once, right
// after the triple: input_scale in octave 0, doubled for every octave after.
TEST(OctaveEngine, RecordsAreRescaledOnceByTheOctaveFactor)
{
    for (float input_scale : {1.0f, 2.0f, 0.5f, 3.0f}) {
        SCOPED_TRACE(::testing::Message() << "input scale " << input_scale);
        quorvex_test::OwnedVolume input(8, 8, 8, 1.0f);
        ScriptedPasses passes(input.v);
        passes.script[1] = {record_at(12.25f, 11.0f, 12.75f, 3.625f)};
        const EngineSteps r = run(input.v, passes, "", input_scale);
        ASSERT_EQ(r.records.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const float factor = input_scale * (i == 0 ? 1.0f : 2.0f);
            EXPECT_EQ(r.records[i].x, 12.25f * factor);
            EXPECT_EQ(r.records[i].y, 11.0f * factor);
            EXPECT_EQ(r.records[i].z, 12.75f * factor);
            EXPECT_EQ(r.records[i].scale, 3.625f * factor);
        }
    }
}

std::set<std::string> files_in(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(OctaveEngine, ImagesGoIntoTheFolderAndShowTheLastOctave)
{
    ScratchDir scratch;
    std::filesystem::create_directory("images");
    quorvex_test::OwnedVolume input(12, 10, 8, 1.0f);  // octaves at 12x10x8 and 6x5x4
    ScriptedPasses passes(input.v);
    (void)run(input.v, passes, "images");

    std::set<std::string> expected = {"image.pgm"};
    for (int j = 0; j <= 5; ++j) expected.insert("blur0" + std::to_string(j) + ".pgm");
    for (int j = 0; j <= 4; ++j) expected.insert("dog0" + std::to_string(j) + ".pgm");
    for (int j = 0; j <= 2; ++j) expected.insert("edge0" + std::to_string(j) + ".pgm");
    EXPECT_EQ(files_in("images"), expected);
    EXPECT_EQ(files_in("."), (std::set<std::string>{"images"}));

    // The last octave's planes: x-y planes of 6 x 5, y-z planes of 5 x 4
    // from triple 2, whose first sample (axis 0) is its only nonzero one.
    EXPECT_EQ(read_file("images/blur05.pgm").substr(0, 11), "P5\n6 5\n255\n");
    std::string edge = "P5\n5 4\n255\n" + std::string(20, '\0');
    edge[11] = static_cast<char>(255);
    EXPECT_EQ(read_file("images/edge00.pgm"), edge);
}

TEST(OctaveEngine, WithoutAFolderNoPlaneIsTakenAndNothingWritten)
{
    ScratchDir scratch;
    quorvex_test::OwnedVolume input(12, 10, 8, 1.0f);
    ScriptedPasses passes(input.v);
    (void)run(input.v, passes, "");
    EXPECT_EQ(passes.planes, 0);
    EXPECT_TRUE(files_in(".").empty());
}

// A false answer ends the run at once with Cancelled: nothing after the
// step is done or handed on.
TEST(OctaveEngine, AFalseAnswerStopsTheRun)
{
    quorvex_test::OwnedVolume input(8, 8, 8, 1.0f);
    for (int stop : {0, 2, 3, 4, 9}) {
        SCOPED_TRACE("stop at step " + std::to_string(stop));
        ScriptedPasses passes(input.v);
        passes.script[2] = {record_at(5, 6, 7, 8)};
        EngineSteps r;
        EngineOptions options;
        EngineOutput output;
        int seen = 0;
        output.progress = [&seen, stop](const Progress& p) { return p.stage == Stage::working || seen++ != stop; };
        output.keypoint = [&r](const Feature& f, int octave) {
            r.records.push_back(f);
            r.octaves.push_back(octave);
        };
        EXPECT_THROW(run_octaves(Extent{input.v.x, input.v.y, input.v.z}, passes, options, output), Cancelled);
        EXPECT_EQ(seen, stop + 1);
        // Step 3 is the first octave's note, reported in triple 1, before
        // triple 2 hands on its record; step 4 is the octave's count.
        EXPECT_EQ(r.records.size(), stop >= 4 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace quorvex
