#include "driver/run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/quorvex.h"

namespace quorvex {
namespace {

// The program's own limits: no single allocation of 2^30 elements or more
// (the byte count of a float array must fit in 32 bits), which includes the
// octave loop's block of six Gaussian levels at the input's size; and at
// most 795364 keypoints, the records of 5400 bytes whose total must fit in
// 32 bits.
constexpr std::int64_t ELEMENT_LIMIT = std::int64_t{1} << 30;
constexpr std::int64_t GAUSSIAN_BLOCK = 6;
constexpr std::size_t KEYPOINT_LIMIT = 795364;

bool is_detector_letter(char c)
{
    switch (c) {
    case 'D': case 'E': case 'H': case 'L': case 'M':
    case 'd': case 'e': case 'h': case 'l': case 'm':
        return true;
    default:
        return false;
    }
}

// Reads every plane of source, a few at a time, and keeps none.
void read_through(PlaneSource& source)
{
    const std::int64_t plane = source.x() * source.y();
    const std::int64_t slab = std::max<std::int64_t>(1, (std::int64_t{4} << 20) / plane);
    std::vector<float> buffer;
    for (std::int64_t z = 0; z < source.z(); z += slab) {
        const std::int64_t count = std::min(slab, source.z() - z);
        buffer.resize(static_cast<std::size_t>(count * plane));
        source.read(z, count, buffer.data());
    }
}

// The console text of a run, printed as each step is done. While the input
// may still fail part way (a source not known to be whole before it is
// read, such as a gzip stream), the text is held until its last plane has
// been read, so that such an input prints only its error, as when it is
// read whole before the first step.
class Console {
public:
    explicit Console(bool hold) : hold_(hold) {}

    void print(const char* text, bool flush)
    {
        if (hold_) {
            held_ += text;
            return;
        }
        std::fputs(text, stdout);
        if (flush) std::fflush(stdout);
    }

    // The input has been read whole: what was held is printed.
    void release()
    {
        if (!hold_) return;
        hold_ = false;
        std::fputs(held_.c_str(), stdout);
        std::fflush(stdout);
        held_.clear();
    }

private:
    bool hold_;
    std::string held_;
};

// The source of the run, telling the console when its last plane is read.
class WatchedSource final : public PlaneSource {
public:
    WatchedSource(PlaneSource& source, Console& console)
        : PlaneSource(source.x(), source.y(), source.z()), source_(source), console_(console)
    {
    }
    void read(std::int64_t first, std::int64_t count, float* out) override
    {
        source_.read(first, count, out);
        if (first + count >= z()) console_.release();
    }
    [[nodiscard]] const float* plane_in_memory(std::int64_t z) const override { return source_.plane_in_memory(z); }
    [[nodiscard]] bool rereadable() const override { return source_.rereadable(); }
    [[nodiscard]] bool known_whole() const override { return source_.known_whole(); }

private:
    PlaneSource& source_;
    Console& console_;
};

// The console messages of the run, as they come.
bool print_progress(Console& console, const Progress& progress)
{
    char text[64];
    switch (progress.stage) {
    case Stage::octave:
        std::snprintf(text, sizeof text, "Scale %d: blur...", progress.octave);
        console.print(text, true);
        break;
    case Stage::diff: console.print("diff...", false); break;
    case Stage::peaks: console.print("peaks...", true); break;
    case Stage::keypoints:
        std::snprintf(text, sizeof text, "%d...", static_cast<int>(progress.keypoints));
        console.print(text, false);
        break;
    case Stage::subsample: console.print("subsample...", false); break;
    case Stage::done: console.print("done.\n", true); break;
    case Stage::message: console.print(progress.message, true); break;
    case Stage::working: break;
    }
    return true;
}

}  // namespace

void print_usage()
{
    std::printf("Feature extraction v1.0. \nUsage: Quorvex.exe <input image> <output keys>\n");
    std::printf("  <input image>: text file describing a raw input image (Intel, 32 bit float).\n");
    std::printf("    A \n");
    std::printf("    Features:\t1\n");
    std::printf("    x:\t100\n");
    std::printf("    y:\t100\n");
    std::printf("    z:\t100\n");
    std::printf("    data: raw_image.bin\n");
    std::printf("  \n");
    std::printf("  <output keys>: output text file with keypoint locations.\n");
}

int run(int argc, char** argv, bool reference)
{
    if (argc < 3) {
        print_usage();
        return -1;
    }

    // Options are recognised and have no effect. Only the second character
    // of an option counts; -D and -d take the detector type that follows.
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        const char option = argv[i][1];
        if (option == 'D' || option == 'd') {
            if (i + 1 >= argc) break;  // no type, and so no paths: usage below
            if (!is_detector_letter(argv[i + 1][0]))
                std::printf("Error: unknown detector type: %s, using DOG\n", argv[i + 1]);
            i += 2;
        } else if (option == '2' || option == 'A' || option == 'a' || option == 'G' || option == 'g' ||
                   option == 'O' || option == 'o') {
            i += 1;
        } else {
            std::printf("Error: unknown command line argument: %s\n", argv[i]);
            return -1;
        }
    }
    if (i + 1 >= argc) {
        print_usage();
        return -1;
    }
    const char* input_path = argv[i];
    const char* output_path = argv[i + 1];

    std::printf("Extracting features: %s\n", input_path);
    LoadOptions load_options;
    load_options.element_limit = ELEMENT_LIMIT;
    // The volume is read plane by plane as the run goes; an input that
    // fails then (cut short after it was opened) fails as at opening, since
    // nothing has been printed or written by that time.
    auto cannot_open = [input_path] {
        std::printf("Error: could not open input file: %s\n", input_path);
        return -1;
    };
    OpenedVolume input;
    try {
        input = open_volume(input_path, load_options);
    } catch (const LoadError&) {
        return cannot_open();
    }
    PlaneSource& source = *input.source;
    if (source.z() <= 1) return -1;
    // The largest single allocation of the octave loop, the block of six
    // Gaussian levels at the input's size, must stay below the limit too.
    // An input whose samples cannot be read fails first, as when it is
    // read whole before this check.
    if (GAUSSIAN_BLOCK * source.x() * source.y() * source.z() >= ELEMENT_LIMIT) {
        try {
            read_through(source);
        } catch (const LoadError&) {
            return cannot_open();
        }
        throw std::bad_alloc();
    }

    std::vector<Keypoint> keypoints;
    Console console(!source.known_whole());
    WatchedSource watched(source, console);
    DetectOptions options;
    options.reference = reference;
    options.diagnostics_dir = ".";
    options.progress = [&console](const Progress& progress) { return print_progress(console, progress); };
    try {
        detect(watched, options, [&keypoints](const Keypoint& keypoint, const float*) {
            if (keypoints.size() == KEYPOINT_LIMIT) throw std::length_error("vector<T> too long");
            keypoints.push_back(keypoint);
        });
    } catch (const LoadError&) {
        return cannot_open();
    }
    console.release();
    try {
        write_keypoint_file(output_path, keypoints);
    } catch (const WriteError&) {
        std::printf("Error: could not write output file: %s\n", output_path);
        return -1;
    }
    return 0;
}

int quorvex_main(int argc, char** argv, bool reference)
{
    try {
        return run(argc, argv, reference);
    } catch (const std::bad_alloc&) {
        std::printf("Error: out of memory\n");
    } catch (const std::length_error& e) {
        std::printf("Error: %s\n", e.what());
    }
    return -1;
}

}  // namespace quorvex
