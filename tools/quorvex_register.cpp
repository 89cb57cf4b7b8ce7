// quorvex-register: the affine that maps the fixed volume's world onto the
// moving volume's, found from their keypoints.
//
//   quorvex-register FIXED MOVING OUT [--model rigid|similarity|affine]
//                    [--no-refine] [--threads N] [--itk FILE.tfm]
//                    [--elastix FILE.txt] [--resampled FILE.nii.gz]
//                    [--picture FILE.png]
//
// OUT receives the 4 x 4 affine (RAS millimetres) as 4 lines of 4 numbers.
// Standard output says how many keypoints matched and how well; any failure
// is one line on standard error, exit status 1, and no output file. Every
// output is computed before the first is written.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "picture.h"
#include "quorvex/quorvex.h"
#include "quorvex/register.h"
#include "volume/volume.h"

namespace {

// Reads the fixed and moving volumes, side by side when allowed, and passes them to
// register_volumes with the parsed model, refinement and thread count. Every requested output is
// then built in memory: the moving volume resampled onto the fixed grid (only when a resampled
// file or a picture is asked for) and a checkerboard picture of both drawn through picture.h. The
// files are written in the order elastix, ITK, resampled, picture, and the affine OUT last. The
// first write that fails ends the run with status 1. Progress is drawn on standard error only when
// it is a terminal.
constexpr const char* NAME = "quorvex-register";
// Squares of the checkerboard per side of the largest axis.
constexpr int CHECKER_SQUARES = 8;

// The paths point into argv and are not copied, and a null one means that output was not asked
// for. threads stays 0 when --threads is absent and is passed on unchanged to registration and
// resampling.
struct Options {
    const char* fixed = nullptr;
    const char* moving = nullptr;
    const char* out = nullptr;
    const char* itk = nullptr;
    const char* elastix = nullptr;
    const char* resampled = nullptr;
    const char* picture = nullptr;
    quorvex::Model model = quorvex::Model::affine;
    bool refine = true;
    int threads = 0;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: %s FIXED MOVING OUT [--model rigid|similarity|affine] [--no-refine] [--threads N]\n"
                 "       [--itk FILE.tfm] [--elastix FILE.txt] [--resampled FILE.nii.gz] [--picture FILE.png]\n",
                 NAME);
}

// Options may come before, between or after the three paths, and a repeated option keeps its last
// value. A value-taking option given as the last argument fails the has_value test and is reported
// as unknown or missing its value. A lone "-" is taken as a path.
[[nodiscard]] int parse_options(int argc, char** argv, Options& o)
{
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--no-refine") {
            o.refine = false;
        } else if ((a == "--itk" || a == "--elastix" || a == "--resampled" || a == "--picture" || a == "--model" ||
                    a == "--threads") && has_value) {
            const char* v = argv[++i];
            if (a == "--itk") o.itk = v;
            else if (a == "--elastix") o.elastix = v;
            else if (a == "--resampled") o.resampled = v;
            else if (a == "--picture") o.picture = v;
            else if (a == "--model") {
                if (!quorvex::model_from_name(v, o.model)) {
                    std::fprintf(stderr, "%s: unknown model '%s' (rigid, similarity or affine)\n", NAME, v);
                    return 0;
                }
            } else {
                char* end = nullptr;
                const long t = std::strtol(v, &end, 10);
                // Rejects empty text, trailing characters ("8x" stops at 'x') and counts outside
                // 1..1024, so "--threads 0" fails.
                if (end == v || *end != '\0' || t < 1 || t > 1024) {
                    std::fprintf(stderr, "%s: --threads takes a count from 1 to 1024, not '%s'\n", NAME, v);
                    return 0;
                }
                o.threads = static_cast<int>(t);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%s: unknown option or missing value: %s\n", NAME, argv[i]);
            usage();
            return 0;
        } else {
            positional.push_back(argv[i]);
        }
    }
    // Fewer or more than three paths print the usage, whatever options were given.
    if (positional.size() != 3) {
        usage();
        return 0;
    }
    o.fixed = positional[0];
    o.moving = positional[1];
    o.out = positional[2];
    return 1;
}

// placed.volume refers to the samples held by loaded, so an Input is filled once by load and used
// in place.
struct Input {
    quorvex::LoadedVolume loaded;
    quorvex::PlacedVolume placed;
    std::string error;  // why it could not be read
};

[[nodiscard]] int load(const char* path, Input& in)
{
    quorvex::LoadOptions options;
    // 2^30 = 1073741824 elements at most per volume.
    options.element_limit = std::int64_t{1} << 30;
    try {
        // Only LoadError is turned into a message; any other exception leaves load and reaches the
        // caller.
        in.loaded = quorvex::load_volume(path, options);
    } catch (const quorvex::LoadError& e) {
        in.error = std::string(NAME) + ": could not read volume: " + e.what() + "\n";
        return 0;
    }
    in.placed.volume = in.loaded.volume.view();
    // Without an affine, placed.affine keeps whatever value PlacedVolume gives it by default.
    if (in.loaded.has_affine) std::memcpy(in.placed.affine, in.loaded.affine, sizeof in.placed.affine);
    return 1;
}

// Both inputs, read side by side unless one thread is asked for (a gzipped
// volume is inflated on one core). The fixed volume's error is told first,
// and only one.
[[nodiscard]] int load_both(const Options& options, Input& fixed, Input& moving)
{
    int moving_read = 0;
    std::exception_ptr failure;  // anything else the other thread met, thrown here
    std::thread other;
    // With --threads 1 no thread is started, and the two volumes are read one after the other
    // below.
    if (options.threads != 1) {
        try {
            // The lambda captures by reference: moving, moving_read and failure are written only
            // by this thread and read only after it is joined.
            other = std::thread([&] {
                try {
                    moving_read = load(options.moving, moving);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to spare: one after the other.
        }
    }
    // Joins the reader if load of the fixed volume throws, since destroying a joinable std::thread
    // calls std::terminate.
    struct Joined {
        std::thread& thread;
        ~Joined()
        {
            if (thread.joinable()) thread.join();
        }
    } joined{other};
    const int fixed_read = load(options.fixed, fixed);
    if (other.joinable()) {
        other.join();
        if (failure) std::rethrow_exception(failure);
    } else if (fixed_read) {
        moving_read = load(options.moving, moving);
    }
    // The fixed error is checked first, so when both reads fail only the fixed volume's message is
    // printed.
    if (!fixed_read) return std::fputs(fixed.error.c_str(), stderr), 0;
    if (!moving_read) return std::fputs(moving.error.c_str(), stderr), 0;
    return 1;
}

// Samples mapped linearly so that the 1st..99th percentile of the finite
// ones spans 0..1, for a checkerboard of two volumes of different contrast.
std::vector<float> normalised(const float* data, std::size_t n)
{
    std::vector<float> finite;
    finite.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(data[i])) finite.push_back(data[i]);
    float lo = 0.0f, hi = 1.0f;
    if (!finite.empty()) {
        // With 1000 finite samples, lo is the element at index 10 and hi the element at index 990
        // in sorted order. With none finite, lo stays 0 and hi stays 1.
        std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(finite.size() / 100), finite.end());
        lo = finite[finite.size() / 100];
        std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(finite.size() * 99 / 100),
                         finite.end());
        hi = finite[finite.size() * 99 / 100];
    }
    // A constant volume (hi equal to lo) divides by 1 instead of 0, and its samples then clamp to
    // 0 or 1.
    const float range = hi > lo ? hi - lo : 1.0f;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::isfinite(data[i]) ? std::min(std::max((data[i] - lo) / range, 0.0f), 1.0f) : 0.0f;
    return out;
}

// The fixed volume and the resampled moving one as a checkerboard, drawn on
// the fixed volume's anatomical axes (its voxel axes without an affine).
[[nodiscard]] int make_picture(const Input& fixed, const quorvex::VolumeBuffer& resampled, std::string& png)
{
    const quorvex::VolumeView f = fixed.placed.volume;
    // The resampled buffer was built on the fixed grid f.x by f.y by f.z, so both arrays hold n
    // samples in the same order.
    const auto n = static_cast<std::size_t>(f.x * f.y * f.z);
    const std::vector<float> a = normalised(f.data, n);
    const std::vector<float> b = normalised(resampled.data(), n);
    quorvex::VolumeBuffer board(f.x, f.y, f.z);
    // A largest side of 256 gives squares of 32 voxels; sides under 8 give squares of one voxel.
    const std::int64_t square = std::max<std::int64_t>(1, std::max({f.x, f.y, f.z}) / CHECKER_SQUARES);
    float* out = board.data();
    for (std::int64_t k = 0; k < f.z; ++k)
        for (std::int64_t j = 0; j < f.y; ++j)
            for (std::int64_t i = 0; i < f.x; ++i) {
                const auto o = static_cast<std::size_t>((k * f.y + j) * f.x + i);
                // The parity of the square indices along all three axes alternates the source
                // between neighbouring squares in every direction.
                const bool first = ((i / square + j / square + k / square) & 1) == 0;
                out[o] = first ? a[o] : b[o];
            }
    quorvex::Orientation orientation = quorvex::voxel_orientation();
    // A degenerate fixed affine falls back to the voxel axes instead of failing the picture.
    if (fixed.loaded.has_affine && !quorvex::orientation_from_affine(fixed.loaded.affine, orientation))
        orientation = quorvex::voxel_orientation();
    const quorvex::Volume volume = quorvex::volume_view(board);
    quorvex::Picture picture;
    // No keypoints are drawn and the default picture options apply.
    if (!quorvex::draw_picture(volume, orientation, {}, quorvex::PictureOptions{}, picture)) {
        std::fprintf(stderr, "%s: picture too large: more than %d pixels on a side\n", NAME,
                     quorvex::PICTURE_SIDE_LIMIT);
        return 0;
    }
    if (!quorvex::encode_png(picture, png)) {
        std::fprintf(stderr, "%s: could not encode the picture\n", NAME);
        return 0;
    }
    return 1;
}

[[nodiscard]] int write_bytes(const char* path, const std::string& bytes)
{
    quorvex::AtomicFile out;
    // A synced atomic file: a failed or short write is abandoned, so an earlier file at that path
    // stays as it was.
    if (quorvex::atomic_file_open(out, path, "wb", quorvex::AtomicFileSync::synced) != 0) return 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.file) != bytes.size()) {
        quorvex::atomic_file_abandon(out);
        return 0;
    }
    return quorvex::atomic_file_commit(out) == 0 ? 1 : 0;
}

// Progress on a terminal: the step and its share of the run, redrawn in place.
struct Terminal {
    // on is set once from isatty; the last values suppress redraws that would show nothing new.
    bool on;
    int last_percent = -1;
    const char* last_step = nullptr;
};

int run(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) return 1;
    Input fixed, moving;
    if (!load_both(options, fixed, moving)) return 1;

    Terminal terminal{isatty(STDERR_FILENO) == 1};
    quorvex::RegisterOptions reg;
    reg.model = options.model;
    reg.refine = options.refine;
    reg.threads = options.threads;
    if (terminal.on)
        reg.progress = [&terminal](const quorvex::RegisterProgress& p) {
            const int percent = static_cast<int>(p.fraction * 100.0);
            // The step is compared by pointer, so a new step name is recognised only if it comes
            // at a new address.
            if (percent != terminal.last_percent || p.step != terminal.last_step) {
                std::fprintf(stderr, "\r%-16s %3d%%", p.step, percent);
                std::fflush(stderr);
                terminal.last_percent = percent;
                terminal.last_step = p.step;
            }
            return true;
        };
    quorvex::Registration result;
    try {
        result = quorvex::register_volumes(fixed.placed, moving.placed, reg);
    } catch (const quorvex::RegistrationError& e) {
        // Ends the progress line so that the error starts on a line of its own.
        if (terminal.on) std::fputc('\n', stderr);
        std::fprintf(stderr, "%s: cannot register %s to %s: %s\n", NAME, options.moving, options.fixed, e.what());
        return 1;
    } catch (const std::invalid_argument& e) {
        if (terminal.on) std::fputc('\n', stderr);
        std::fprintf(stderr, "%s: cannot register %s to %s: %s\n", NAME, options.moving, options.fixed, e.what());
        return 1;
    }
    if (terminal.on) std::fputc('\n', stderr);

    // Everything is computed before anything is written.
    const quorvex::VolumeView& f = fixed.placed.volume;
    quorvex::VolumeBuffer resampled;
    // Resamples the moving volume onto the fixed grid and fixed affine through the found affine;
    // it is skipped when neither output needs it.
    if (options.resampled != nullptr || options.picture != nullptr)
        resampled = quorvex::resample(moving.placed, f.x, f.y, f.z, fixed.placed.affine, result.affine,
                                      options.threads);
    std::string png;
    // A picture that cannot be drawn or encoded stops the run before any file is written.
    if (options.picture != nullptr && !make_picture(fixed, resampled, png)) return 1;

    try {
        if (options.elastix != nullptr)
            quorvex::write_elastix_transform(options.elastix, result.affine, f.x, f.y, f.z, fixed.placed.affine);
        if (options.itk != nullptr) quorvex::write_itk_transform(options.itk, result.affine);
        if (options.resampled != nullptr)
            quorvex::write_nifti(options.resampled, resampled.view(), fixed.placed.affine);
        if (options.picture != nullptr && !write_bytes(options.picture, png)) {
            std::fprintf(stderr, "%s: could not write %s\n", NAME, options.picture);
            return 1;
        }
        // The affine file is written last, so its presence follows every other requested write
        // having succeeded.
        quorvex::write_affine_file(options.out, result.affine);
    } catch (const quorvex::WriteError& e) {
        std::fprintf(stderr, "%s: could not write %s\n", NAME, e.what());
        return 1;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s: %s\n", NAME, e.what());
        return 1;
    }
    // The counts come from the registration result; result.refined decides which "Refined" line is
    // printed.
    std::printf("Keypoints: %zu fixed, %zu moving described; %zu matches, %zu inliers\n",
                quorvex::described_keypoints(result.fixed), quorvex::described_keypoints(result.moving),
                result.matches.size(), result.inliers.size());
    std::printf("Inlier residual: %.3f mm (keypoint estimate), %.3f mm (final)\n", result.residual,
                result.refined_residual);
    if (result.refined) std::printf("Refined: correlation %.4f\n", result.correlation);
    else std::printf("Refined: no\n");
    std::printf("Wrote %s\n", options.out);
    return 0;
}

}  // namespace

// picture_program_main runs run, releases the font caches afterwards, and turns exhausted memory
// into a one-line error with status 1.
int main(int argc, char** argv) { return quorvex::picture_program_main(NAME, run, argc, argv); }
