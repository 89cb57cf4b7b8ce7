// quorvex-report: one self-contained HTML page for the results of a batch.
//
//   quorvex-report RESULTS_DIR REPORT.html [--volumes LIST] [--slices N]
//                  [--size PIXELS] [--radiological] [--title TEXT]
//
// Reads the keypoint files of RESULTS_DIR/keys (or RESULTS_DIR), its
// failed.txt and the volume list (LIST, else RESULTS_DIR/volumes.txt) as
// tools/report.h describes, flags the outliers and writes the page. Standard
// output ends with one line counting volumes, failures and flags; any
// failure is one line on standard error, exit status 1, and no page (an
// earlier page at that path stays as it was).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/atomic_file.h"
#include "quorvex/errors.h"
#include "report.h"

namespace {

constexpr int SLICES_LIMIT = 9;
constexpr int SIZE_LOW = 32;
constexpr int SIZE_HIGH = 1024;

struct Options {
    std::string results_dir;
    std::string report_path;
    quorvex::ResultsLayout layout;
    quorvex::ReportOptions report;
};

void print_usage()
{
    std::fprintf(stderr, "quorvex-report: usage: quorvex-report RESULTS_DIR REPORT.html [--volumes LIST] [--slices N] "
                         "[--size PIXELS] [--radiological] [--title TEXT]\n");
}

// Digits only, within [low, high]. Returns 1 and sets value, or 0.
[[nodiscard]] int parse_bounded_integer(const char* text, int low, int high, int& value)
{
    long n = 0;
    if (*text == '\0') return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > high) return 0;
    }
    if (n < low) return 0;
    value = static_cast<int>(n);
    return 1;
}

// Returns 1, or 0 after printing the reason.
[[nodiscard]] int parse_options(int argc, char** argv, Options& options)
{
    const char* paths[2] = {nullptr, nullptr};
    int path_count = 0;
    bool options_ended = false;
    options.report.picture.min_pixels = 128;
    options.report.picture.compact = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (!options_ended && argument == "--") {
            options_ended = true;
        } else if (!options_ended && argument == "--radiological") {
            options.report.picture.radiological = true;
        } else if (!options_ended && (argument == "--volumes" || argument == "--title") && has_value) {
            (argument == "--volumes" ? options.layout.volume_list : options.report.title) = argv[++i];
        } else if (!options_ended && argument == "--slices" && has_value) {
            if (!parse_bounded_integer(argv[i + 1], 0, SLICES_LIMIT, options.report.slices)) {
                std::fprintf(stderr, "quorvex-report: bad slice count: %s (expected 0..%d)\n", argv[i + 1],
                             SLICES_LIMIT);
                return 0;
            }
            ++i;
        } else if (!options_ended && argument == "--size" && has_value) {
            if (!parse_bounded_integer(argv[i + 1], SIZE_LOW, SIZE_HIGH, options.report.picture.min_pixels)) {
                std::fprintf(stderr, "quorvex-report: bad picture size: %s (expected %d..%d)\n", argv[i + 1],
                             SIZE_LOW, SIZE_HIGH);
                return 0;
            }
            ++i;
        } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
            print_usage();
            return 0;
        } else {
            if (path_count == 2) {
                print_usage();
                return 0;
            }
            paths[path_count++] = argv[i];
        }
    }
    if (path_count != 2) {
        print_usage();
        return 0;
    }
    options.results_dir = paths[0];
    options.report_path = paths[1];
    if (options.report.title.empty()) options.report.title = "Keypoints of " + options.results_dir;
    return 1;
}

int run(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) return 1;

    std::vector<quorvex::ReportVolume> volumes;
    try {
        volumes = quorvex::read_results(options.results_dir, options.layout);
    } catch (const quorvex::LoadError& e) {
        std::fprintf(stderr, "quorvex-report: %s\n", e.what());
        return 1;
    }
    const double median = quorvex::flag_outliers(volumes);

    // All or nothing (base/atomic_file.h): a page that cannot be written
    // whole leaves the path as it was; an exception gives the file up too.
    quorvex::AtomicFile out;
    const bool written = quorvex::atomic_file_open(out, options.report_path, "wb", quorvex::AtomicFileSync::synced) == 0 &&
                         quorvex::write_report(out.file, volumes, median, options.report, nullptr) != 0 &&
                         quorvex::atomic_file_commit(out) == 0;
    if (!written) {
        std::fprintf(stderr, "quorvex-report: could not write %s\n", options.report_path.c_str());
        return 1;
    }
    std::size_t failed = 0, flagged = 0;
    for (const quorvex::ReportVolume& v : volumes) {
        failed += v.status == quorvex::VolumeStatus::ok ? 0u : 1u;
        flagged += v.flag.empty() ? 0u : 1u;
    }
    std::printf("Wrote %s: %zu volumes, %zu without keypoint file, %zu flagged\n", options.report_path.c_str(),
                volumes.size(), failed, flagged);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return quorvex::picture_program_main("quorvex-report", run, argc, argv);
}
