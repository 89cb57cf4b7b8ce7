// The report's pieces: the octave of a keypoint from its scale checked
// against the engine's own octaves, volume names, reading a results folder
// of each layout, the outlier rule, and the page's self-containedness.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quorvex/quorvex.h"
#include "report.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quorvex::ReportVolume;
using quorvex::VolumeStatus;
using quorvex_test::read_file;
using quorvex_test::ScratchDir;
using quorvex_test::write_file;

// The keypoint file's "%f" of a value, read back: what the report sees.
double as_written(float value)
{
    char text[64];
    // Six decimals round a scale such as 4.123456789 to 4.123457, and the octave is then worked
    // out from that rounded value, so the check sees the same number a reader of the keypoint file
    // would.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return std::strtod(text, nullptr);
}

// Gaussian blobs of sigma 1.5 to 12 voxels spread over an 80^3 volume, so
// that keypoints come from more than one octave.
std::vector<float> blobs_of_many_sizes(std::uint32_t seed)
{
    // 80^3 gives 512000 samples, and each of the 40 blobs is added at every one of them.
    constexpr int N = 80, BLOBS = 40;
    std::vector<double> sum(static_cast<std::size_t>(N) * N * N, 0.0);
    std::uint32_t state = seed;
    auto uniform = [&state] {
        // A 32-bit linear congruential step that wraps on overflow, so each seed always yields the
        // same volume.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value in [0, 1), so cx, cy and cz fall in [0,
        // 80).
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    for (int b = 0; b < BLOBS; ++b) {
        const double cx = uniform() * N, cy = uniform() * N, cz = uniform() * N;
        // 2^(3u) for u in [0, 1) spans 1 up to 8, giving sigma from 1.5 up to 12; for example u =
        // 0.5 gives 1.5 * 2^1.5, about 4.24.
        const double sigma = 1.5 * std::exp2(3.0 * uniform());
        // About half the blobs are dark and half bright, so both signs of extremum occur.
        const double amplitude = uniform() < 0.5 ? -1.0 : 1.0;
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j)
                for (int i = 0; i < N; ++i) {
                    const double d2 = (i - cx) * (i - cx) + (j - cy) * (j - cy) + (k - cz) * (k - cz);
                    // x varies fastest: voxel (i, j, k) sits at (k * 80 + j) * 80 + i.
                    sum[(static_cast<std::size_t>(k) * N + static_cast<std::size_t>(j)) * N +
                        static_cast<std::size_t>(i)] += amplitude * std::exp(-d2 / (2.0 * sigma * sigma));
                }
    }
    std::vector<float> samples(sum.size());
    // The sum is kept in double and narrowed to float only here, after a noise term below 0.02
    // drawn from the same generator that placed the blobs.
    for (std::size_t i = 0; i < sum.size(); ++i) samples[i] = static_cast<float>(sum[i] + 0.02 * uniform());
    return samples;
}

TEST(KeypointOctave, AgreesWithTheEngineOnEveryKeypointOfRealRuns)
{
    // Counts keypoints by the engine's own octave across all four seeds.
    std::map<int, int> per_octave;
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        const std::vector<float> samples = blobs_of_many_sizes(seed);
        const quorvex::VolumeView view{samples.data(), 80, 80, 80};
        const quorvex::Detection found = quorvex::detect(view);
        for (const quorvex::Keypoint& k : found.keypoints) {
            // The octave recomputed from the scale as the file stores it must equal the octave the
            // detector assigned.
            EXPECT_EQ(quorvex::keypoint_octave(as_written(k.scale)), k.octave) << "scale " << k.scale;
            ++per_octave[k.octave];
        }
    }
    // The runs reach beyond the first octave, or the check says little.
    EXPECT_GE(per_octave[0], 10);
    // Octave-1 keypoints are needed, because with only octave 0 the upper bound would never be
    // exercised.
    EXPECT_GE(per_octave[1], 4);
}

TEST(KeypointOctave, BoundsAreTheDoubledMidpointsOfTheFirstAndLastLevels)
{
    const double b = quorvex::OCTAVE_SCALE_BASE;
    // 1.6 * (1 + 2^(1/3)) is about 3.616, so octave 0 ends at 2b (about 7.23) and octave o ends at
    // 2^(o+1) * b.
    EXPECT_DOUBLE_EQ(b, 1.6 * (1.0 + std::cbrt(2.0)));
    struct Case {
        double scale;
        int octave;
    };
    // Each bound is inclusive: the double just above 2b already falls in octave 1, and 4b is still
    // octave 1. 1000b lies between 512b and 1024b, so it is octave 9. Huge and infinite scales
    // stop at 62, while zero and NaN give 0.
    for (const Case c : {Case{0.0, 0}, Case{b, 0}, Case{2.0 * b, 0}, Case{std::nextafter(2.0 * b, 10.0), 1},
                         Case{4.0 * b, 1}, Case{4.1 * b, 2}, Case{1000.0 * b, 9}, Case{1e300, 62},
                         Case{HUGE_VAL, 62}, Case{std::nan(""), 0}})
        EXPECT_EQ(quorvex::keypoint_octave(c.scale), c.octave) << c.scale;
}

TEST(VolumeName, DropsTheFolderGzipAndLastExtensionAsTheBatchScriptsDo)
{
    // The folder is dropped even when its name has a dot, as in "dir.d/file". A trailing .gz goes,
    // then one more extension, so "a.b.c" keeps "a.b" and "only.gz" keeps "only".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/data/scans/sub-01_T1w.nii.gz", "sub-01_T1w"},
        {"scans/brain.nii", "brain"},
        {"volume.txt", "volume"},
        {"a.b.c", "a.b"},
        {"noextension", "noextension"},
        {"only.gz", "only"},
        {"dir.d/file", "file"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(quorvex::volume_name(path), name) << path;
}

// The line every keypoint file carries between its feature count and its rows.
const std::string HEADER = "Scale-space locations [x y z scale]:\n";

// n keypoints of octave 0 and m of octave 1.
std::string keypoint_lines(int n, int m)
{
    // Rows of scale 4 fall below 2b (about 7.23), so they are octave 0. Rows of scale 9 fall in
    // (7.23, 14.46], so they are octave 1.
    std::string text = "Features: " + std::to_string(n + m) + "\n" + HEADER;
    for (int i = 0; i < n; ++i) text += "1.000000\t2.000000\t3.000000\t4.000000\n";
    for (int i = 0; i < m; ++i) text += "5.000000\t6.000000\t7.000000\t9.000000\n";
    return text;
}

// A linear search by name. When the name is absent, it records a failure that does not stop the
// test and returns null, so the caller's ASSERT_NE ends only that volume's trace.
const ReportVolume* find(const std::vector<ReportVolume>& volumes, const std::string& name)
{
    for (const ReportVolume& v : volumes)
        if (v.name == name) return &v;
    ADD_FAILURE() << "no volume " << name;
    return nullptr;
}

TEST(ReadResults, ReadsTheScriptsLayoutWithFailuresMessagesAndTheVolumeList)
{
    ScratchDir scratch;
    fs::create_directories("results/keys");
    fs::create_directories("results/work/gamma");
    write_file("results/keys/alpha.key", keypoint_lines(3, 2));
    write_file("results/keys/beta.key", keypoint_lines(0, 0));
    // The header promises 2 features but only one row follows, which makes the file unreadable
    // rather than empty.
    write_file("results/keys/broken.key", "Features: 2\n" + HEADER + "1\t2\t3\t4\n");
    // Not a .key file, so it must not turn into a volume.
    write_file("results/keys/notes.txt", "not a keypoint file\n");
    // gamma failed without a message (today's scripts): its console says why;
    // delta with one; epsilon failed once and then succeeded.
    write_file("results/work/gamma/console.txt",
               "Extracting features: /s/gamma.nii.gz\nError: could not open input file: /s/gamma.nii.gz\n");
    // Gamma and epsilon have no message. Delta's message follows a tab and its line ends in CRLF.
    // A blank last line is also present.
    write_file("results/failed.txt", "/s/gamma.nii.gz\n/s/delta.nii\tvolume too large: 2000 x 2000 x 2000\r\n"
                                     "/s/epsilon.nii.gz\n\n");
    // Epsilon is listed as failed but has a keypoint file, and the expected status ok shows the
    // file wins.
    write_file("results/keys/epsilon.key", keypoint_lines(1, 0));
    // Zeta is only in the list, so it has no results and is expected as missing. Broken is absent
    // from the list, so it gets no volume path.
    write_file("volumes.txt", "/s/alpha.nii.gz\n/s/beta.nii.gz\n/s/gamma.nii.gz\n/s/delta.nii\n/s/zeta.nii.gz\n");

    quorvex::ResultsLayout layout;
    layout.volume_list = "volumes.txt";
    const std::vector<ReportVolume> volumes = quorvex::read_results("results", layout);
    std::vector<std::string> names;
    for (const ReportVolume& v : volumes) names.push_back(v.name);
    // Volumes from keys, failures and the list are merged into one entry per name and come back
    // sorted by name.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "broken", "delta", "epsilon", "gamma", "zeta"}));

    struct Expected {
        const char* name;
        VolumeStatus status;
        const char* volume_path;
        std::size_t keypoints;
        std::vector<std::int64_t> per_octave;
        const char* message_start;
    };
    // per_octave runs up to the highest octave present, so beta's is empty and epsilon's holds one
    // count.
    const std::vector<Expected> expected = {
        {"alpha", VolumeStatus::ok, "/s/alpha.nii.gz", 5, {3, 2}, ""},
        {"beta", VolumeStatus::ok, "/s/beta.nii.gz", 0, {}, ""},
        {"broken", VolumeStatus::unreadable, "", 0, {}, "bad keypoint file"},
        {"delta", VolumeStatus::failed, "/s/delta.nii", 0, {}, "volume too large: 2000 x 2000 x 2000"},
        {"epsilon", VolumeStatus::ok, "/s/epsilon.nii.gz", 1, {1}, ""},
        {"gamma", VolumeStatus::failed, "/s/gamma.nii.gz", 0, {}, "Error: could not open input file: /s/gamma.nii.gz"},
        {"zeta", VolumeStatus::missing, "/s/zeta.nii.gz", 0, {}, ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const ReportVolume* v = find(volumes, e.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->status, e.status);
        EXPECT_EQ(v->volume_path, e.volume_path);
        EXPECT_EQ(v->keypoints.size(), e.keypoints);
        EXPECT_EQ(v->per_octave, e.per_octave);
        // rfind at position 0 is a starts-with test. An empty prefix always matches, which is why
        // an empty expected message is then compared exactly.
        EXPECT_EQ(v->message.rfind(e.message_start, 0), 0u) << v->message;
        if (e.message_start[0] == '\0') {
            EXPECT_EQ(v->message, "");
        }
    }
}

TEST(ReadResults, ReadsAFlatOutputFolderAndItsOwnVolumeList)
{
    ScratchDir scratch;
    fs::create_directories("out");
    write_file("out/one.key", keypoint_lines(2, 0));
    write_file("out/two.key", keypoint_lines(0, 1));
    write_file("out/volumes.txt", "/d/one.nii.gz\n/d/two.txt\n");
    // The default layout reads the .key files straight from the folder and takes volumes.txt from
    // inside it.
    const std::vector<ReportVolume> volumes = quorvex::read_results("out", {});
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].name, "one");
    EXPECT_EQ(volumes[0].volume_path, "/d/one.nii.gz");
    EXPECT_EQ(volumes[0].per_octave, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(volumes[1].name, "two");
    EXPECT_EQ(volumes[1].volume_path, "/d/two.txt");
    // Octave 0 keeps a zero count when only octave 1 has keypoints.
    EXPECT_EQ(volumes[1].per_octave, (std::vector<std::int64_t>{0, 1}));
}

TEST(ReadResults, RefusesAMissingFolderOrList)
{
    ScratchDir scratch;
    // A missing folder is an error, and so is a volume list that is named but absent. An existing
    // empty folder with the default layout simply yields no volumes.
    EXPECT_THROW((void)quorvex::read_results("none", {}), quorvex::LoadError);
    fs::create_directories("empty");
    quorvex::ResultsLayout layout;
    layout.volume_list = "no-list.txt";
    EXPECT_THROW((void)quorvex::read_results("empty", layout), quorvex::LoadError);
    EXPECT_TRUE(quorvex::read_results("empty", {}).empty());
}

TEST(FlagOutliers, FlagsFailuresEmptyVolumesAndCountsBeyondHalfOrTwiceTheMedian)
{
    struct Case {
        const char* name;
        std::vector<int> counts;  // -1: a failed run
        double median;
        std::vector<std::string> flags;
    };
    // The median comes from the successful volumes only. In the even case, the sorted counts 4 6
    // 10 12 20 25 give (10 + 12) / 2 = 11; then 4 < 5.5 is flagged few and 25 > 22 many. In the
    // odd case, 3 < 3.5 is flagged few. The bounds are strict, so 5 and 20 against a median of 10
    // are not flagged.
    const std::vector<Case> cases = {
        {"even count: the mean of the middle two", {10, 12, 4, 6, 25, 20}, 11.0,
         {"", "", "few: under half the median", "", "many: over twice the median", ""}},
        {"odd count", {3, 7, 8}, 7.0, {"few: under half the median", "", ""}},
        {"exactly half and twice stay", {10, 5, 20}, 10.0, {"", "", ""}},
        {"failure and empty", {-1, 0, 8, 8}, 8.0, {"failed", "no keypoints", "", ""}},
        {"only failures", {-1, -1}, 0.0, {"failed", "failed"}},
        {"all empty", {0, 0}, 0.0, {"no keypoints", "no keypoints"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ReportVolume> volumes;
        for (const int n : c.counts) {
            ReportVolume v;
            v.status = n < 0 ? VolumeStatus::failed : VolumeStatus::ok;
            // A failed run, marked -1, is clamped to zero keypoints.
            v.keypoints.resize(static_cast<std::size_t>(std::max(n, 0)));
            volumes.push_back(std::move(v));
        }
        // flag_outliers writes each volume's flag in place and returns the median it used.
        EXPECT_EQ(quorvex::flag_outliers(volumes), c.median);
        for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_EQ(volumes[i].flag, c.flags[i]) << i;
    }
}

TEST(WriteReport, PageIsSelfContainedAndEscapesWhatItQuotes)
{
    ScratchDir scratch;
    std::vector<ReportVolume> volumes(2);
    // A name made of markup must appear only in escaped form.
    volumes[0].name = "<script>alert(1)</script>";
    volumes[0].status = VolumeStatus::failed;
    volumes[0].message = "Error: \"x\" & <y>";
    // The path names a file that does not exist, so this volume's picture cannot be made. The
    // second volume has no path at all.
    volumes[0].volume_path = "missing.nii";
    volumes[1].name = "ok";
    volumes[1].status = VolumeStatus::ok;
    // Three identical keypoints of scale 5 fill a single histogram bin.
    volumes[1].keypoints.resize(3, quorvex::Keypoint{1, 2, 3, 5.0f, -1, false, {}, {}});
    volumes[1].per_octave = {3};
    const double median = quorvex::flag_outliers(volumes);
    quorvex::ReportOptions options;
    options.title = "A & B";
    std::FILE* file = std::fopen("r.html", "wb");
    ASSERT_NE(file, nullptr);
    // The page goes to an already open stream, and the result is checked before the stream is
    // closed.
    ASSERT_EQ(quorvex::write_report(file, volumes, median, options, nullptr), 1);
    ASSERT_EQ(std::fclose(file), 0);
    const std::string page = read_file("r.html");
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("Error: &quot;x&quot; &amp; &lt;y&gt;"), std::string::npos);
    EXPECT_NE(page.find("<title>A &amp; B</title>"), std::string::npos);
    EXPECT_NE(page.find("No picture: the volume cannot be read."), std::string::npos);
    EXPECT_NE(page.find("No picture: no volume path"), std::string::npos);
    // Nothing to fetch: no external script, style, link or picture.
    for (const char* fetch : {"<link", "src=\"http", "src=\"//", "url(", "@import", "<script src"})
        EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
    // The histogram holds the three keypoints in the bin of scale 5.
    EXPECT_NE(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("<title>scale 4.30..5.11: 3</title>"), std::string::npos);
}

// quorvex-report itself: a page for a good folder, and a table of failures,
// each one line on standard error, exit status 1 and no page left behind.
TEST(QuorvexReport, WritesAPageOrFailsWithOneLineAndNoPage)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;  // how standard error begins
    };
    const std::string usage = "quorvex-report: usage: ";
    // Argument mistakes produce the usage line, bad values name the value, and file problems name
    // the path. Options may also come before the paths.
    const std::vector<Case> cases = {
        {"no arguments", {}, usage.c_str()},
        {"one path", {"results"}, usage.c_str()},
        {"three paths", {"results", "r.html", "more.html"}, usage.c_str()},
        {"unknown option", {"results", "r.html", "--zoom", "2"}, usage.c_str()},
        {"option without value", {"results", "r.html", "--slices"}, usage.c_str()},
        {"too many slices", {"results", "r.html", "--slices", "10"}, "quorvex-report: bad slice count: 10"},
        {"slices not a number", {"--slices", "3x", "results", "r.html"}, "quorvex-report: bad slice count: 3x"},
        {"picture too small", {"results", "r.html", "--size", "8"}, "quorvex-report: bad picture size: 8"},
        {"missing folder", {"none", "r.html"}, "quorvex-report: none: not a folder\n"},
        {"missing list", {"results", "r.html", "--volumes", "none.txt"}, "quorvex-report: none.txt: "},
        {"page in a missing folder", {"results", "missing/r.html"}, "quorvex-report: could not write missing/r.html\n"},
        {"page on a full device", {"results", "/dev/full"}, "quorvex-report: could not write /dev/full\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        fs::create_directories("results/keys");
        write_file("results/keys/a.key", keypoint_lines(2, 1));
        // The report binary is the child's first argument, followed by the case's arguments.
        std::vector<std::string> arguments = {QUORVEX_REPORT_BINARY};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const quorvex_test::ChildRun run = quorvex_test::run_child(arguments);
        // The child must exit normally rather than die from a signal.
        ASSERT_TRUE(run.finished && run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
        // The only newline must be the last character, so each failure is exactly one line.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        // Any .html left anywhere in the scratch folder, even a partial one, fails the case.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.path()))
            EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() == ".html") << entry.path();
    }
    {
        // A page that cannot be written whole (here past a file-size limit,
        // its signal ignored) leaves an earlier page as it was.
        ScratchDir scratch;
        fs::create_directories("results/keys");
        write_file("results/keys/a.key", keypoint_lines(2, 1));
        write_file("r.html", "the earlier page");
        // With SIGXFSZ ignored, a write past the one-block file limit returns an error instead of
        // killing the process. exec then runs the binary, passed in as $0, with the given
        // arguments.
        const quorvex_test::ChildRun run = quorvex_test::run_child(
            {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" results r.html", QUORVEX_REPORT_BINARY});
        ASSERT_TRUE(run.finished && run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "quorvex-report: could not write r.html\n");
        EXPECT_EQ(read_file("r.html"), "the earlier page");
        // Only the earlier page and the results folder may remain, so any partial output must be
        // gone.
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch.path()))
            EXPECT_TRUE(entry.path().filename() == "r.html" || entry.path().filename() == "results") << entry.path();
    }
    {
        ScratchDir scratch;
        fs::create_directories("results/keys");
        write_file("results/keys/a.key", keypoint_lines(2, 1));
        // b has a failure entry but no keypoint file. That makes two volumes, with b the one
        // without keypoint file and the one flagged failed; a is the only success, so it sets the
        // median of 3 and is not flagged.
        write_file("results/failed.txt", "/x/b.nii.gz\tError: could not open input file: /x/b.nii.gz\n");
        const quorvex_test::ChildRun run =
            quorvex_test::run_child({QUORVEX_REPORT_BINARY, "results", "r.html", "--title", "T"});
        ASSERT_TRUE(run.finished && run.exited);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "Wrote r.html: 2 volumes, 1 without keypoint file, 1 flagged\n");
        const std::string page = read_file("r.html");
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        // a's row shows the total of 3 and then 2 and 1 per octave, each cell carrying its count
        // as data-sort.
        EXPECT_NE(page.find("<td class=\"message\">Error: could not open input file: /x/b.nii.gz</td>"),
                  std::string::npos);
        // a: 2 keypoints of octave 0 and 1 of octave 1.
        EXPECT_NE(page.find("<td class=\"count\" data-sort=\"3\">3</td><td data-sort=\"2\">2</td>"
                            "<td data-sort=\"1\">1</td>"),
                  std::string::npos);
    }
}

}  // namespace
