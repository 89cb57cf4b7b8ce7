// Benchmarks of the accelerated passes beside the reference loops, measured
// in one run: smoothing per sigma, the smoothing of octave 0, the extremum
// scan, the gradients, the keypoint description and whole runs on blob
// volumes of 128^3 and 256^3, each on one thread and on every core. A copy
// measured in the same run gives the memory-traffic bound of the smoothing.
// The summary at the end prints the median times, the speed-ups over the
// reference, the bound and the peak memory of whole runs of the program.
//
//   quorvex_bench [--benchmark_filter=REGEX] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keypoints/extrema.h"
#include "keypoints/feature.h"
#include "scalespace/gaussian.h"
#include "scalespace/keypoint_pass.h"
#include "quorvex/detect.h"
#include "scalespace/octave_loop.h"
#include "base/isa.h"
#include "volume/volume.h"
#include "volume/volume_fast.h"
#include "synthetic_volume.h"

extern char** environ;

namespace {

using namespace quorvex;

// n^3 samples and their view.
struct Cube {
    VolumeBuffer buffer;
    Volume v;
    explicit Cube(int n) : buffer(n, n, n), v(volume_view(buffer)) {}
    std::size_t size() const { return buffer.volume_size(); }
};

int blob_count(int n)
{
    return n * n * n / 40000;  // about 50 for 128^3, 400 for 256^3
}

// Gaussian blobs of sigma 1.5 .. 4 and amplitude +-1 at random places, plus
// uniform noise of 0.05: make_volume's blobs, the kind of volume the demo
// uses.
quorvex_tools::SyntheticOptions blob_volume(int n)
{
    quorvex_tools::SyntheticOptions o;
    o.kind = quorvex_tools::SyntheticKind::blobs;
    o.x = o.y = o.z = n;
    o.seed = 7;
    o.count = blob_count(n);
    o.noise = 0.05;
    return o;
}

// The input of one size and the six Gaussian levels of its octave 0, made
// once and shared by the benchmarks.
struct Octave {
    int n;
    Cube input;
    std::vector<std::unique_ptr<Cube>> levels;
    SigmaTable table;
    // The blur that makes each level: the base blur for level 0.
    float blur[GAUSSIAN_LEVELS];

    explicit Octave(int size) : n(size), input(size)
    {
        quorvex_tools::synthetic_volume_fill(blob_volume(size), input.v.data);
        blur[0] = initial_blur(1.0f);
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i) blur[i] = table.blur[i];
        for (int i = 0; i < GAUSSIAN_LEVELS; ++i) levels.push_back(std::make_unique<Cube>(size));
        (void)gaussian_smooth_fast(input.v, levels[0]->v, blur[0], SMOOTHING_CUTOFF, isa_best());
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i)
            (void)gaussian_smooth_fast(levels[static_cast<std::size_t>(i - 1)]->v, levels[static_cast<std::size_t>(i)]->v,
                                       blur[i], SMOOTHING_CUTOFF, isa_best());
    }
    const Volume& G(int i) const { return levels[static_cast<std::size_t>(i)]->v; }
};

Octave& octave(int n)
{
    static std::map<int, std::unique_ptr<Octave>> cache;
    auto& slot = cache[n];
    if (!slot) slot = std::make_unique<Octave>(n);
    return *slot;
}

// Threads for a path: the reference runs on one; "fast1" on one; "fast" on
// every core.
enum class Path { reference, fast1, fast };

const char* path_name(Path p)
{
    return p == Path::reference ? "reference" : p == Path::fast1 ? "fast1" : "fast";
}

void use_threads(Path p)
{
    omp_set_num_threads(p == Path::fast ? omp_get_num_procs() : 1);
}

void bm_copy(benchmark::State& state, int n)
{
    Octave& o = octave(n);
    Cube target(n);
    for (auto _ : state) {
        std::memcpy(target.v.data, o.input.v.data, o.input.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(o.input.size() * sizeof(float)));
}

void bm_smooth(benchmark::State& state, int n, Path path, int level)
{
    Octave& o = octave(n);
    use_threads(path);
    Cube scratch(n), out(n);
    const Volume& source = level == 0 ? o.input.v : o.G(level - 1);
    for (auto _ : state) {
        if (path == Path::reference)
            benchmark::DoNotOptimize(gaussian_smooth(source, scratch.v, out.v, o.blur[level], 0.01f));
        else
            benchmark::DoNotOptimize(gaussian_smooth_fast(source, out.v, o.blur[level], 0.01f, isa_best()));
    }
    state.counters["sigma"] = static_cast<double>(o.blur[level]);
}

// The six smoothings of octave 0: the base blur and the five levels.
void bm_octave_smoothing(benchmark::State& state, int n, Path path)
{
    Octave& o = octave(n);
    use_threads(path);
    Cube scratch(n), out(n);
    for (auto _ : state) {
        for (int level = 0; level < 6; ++level) {
            const Volume& source = level == 0 ? o.input.v : o.G(level - 1);
            if (path == Path::reference)
                benchmark::DoNotOptimize(gaussian_smooth(source, scratch.v, out.v, o.blur[level], 0.01f));
            else
                benchmark::DoNotOptimize(gaussian_smooth_fast(source, out.v, o.blur[level], 0.01f, isa_best()));
        }
    }
}

// The extremum scans of the three triples of octave 0. The reference scans
// stored DoG levels, made outside the timing.
void bm_scan(benchmark::State& state, int n, Path path)
{
    Octave& o = octave(n);
    use_threads(path);
    std::vector<std::unique_ptr<Cube>> dog;
    if (path == Path::reference) {
        for (int i = 0; i < 5; ++i) {
            dog.push_back(std::make_unique<Cube>(n));
            (void)volume_scale_add(o.G(i), o.G(i + 1), dog.back()->v, -1.0f);
        }
    }
    std::vector<Peak> minima_items(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    std::vector<Peak> maxima_items(minima_items.size());
    PeakList minima{&minima_items, 0}, maxima{&maxima_items, 0};
    const Volume levels[6] = {o.G(0), o.G(1), o.G(2), o.G(3), o.G(4), o.G(5)};
    std::int64_t peaks = 0;
    for (auto _ : state) {
        peaks = 0;
        for (int t = 0; t < 3; ++t) {
            if (path == Path::reference)
                (void)find_dog_extrema(dog[static_cast<std::size_t>(t)]->v, dog[static_cast<std::size_t>(t + 1)]->v,
                                       dog[static_cast<std::size_t>(t + 2)]->v, minima, maxima);
            else
                (void)find_dog_extrema_from_levels(levels + t, minima, maxima, isa_best());
            peaks += minima.count + maxima.count;
        }
    }
    state.counters["peaks"] = static_cast<double>(peaks);
}

void bm_gradients(benchmark::State& state, int n, Path path)
{
    Octave& o = octave(n);
    use_threads(path);
    Cube gx(n), gy(n), gz(n);
    for (auto _ : state) {
        if (path == Path::reference)
            benchmark::DoNotOptimize(volume_gradient(o.G(1), gx.v, gy.v, gz.v));
        else
            benchmark::DoNotOptimize(volume_gradient_fast(o.G(1), gx.v, gy.v, gz.v));
    }
}

// Refinement and description of the peaks of triple 0 of octave 0.
void bm_describe(benchmark::State& state, int n, Path path)
{
    Octave& o = octave(n);
    use_threads(path);
    std::vector<Peak> minima_items, maxima_items;
    PeakList minima{&minima_items, 0}, maxima{&maxima_items, 0};
    const Volume levels[4] = {o.G(0), o.G(1), o.G(2), o.G(3)};
    (void)find_dog_extrema_from_levels(levels, minima, maxima, isa_best());
    std::vector<std::unique_ptr<Cube>> dog, gradients;
    if (path == Path::reference) {
        for (int i = 0; i < 3; ++i) {
            dog.push_back(std::make_unique<Cube>(n));
            (void)volume_scale_add(o.G(i), o.G(i + 1), dog.back()->v, -1.0f);
            gradients.push_back(std::make_unique<Cube>(n));
        }
        (void)volume_gradient(o.G(1), gradients[0]->v, gradients[1]->v, gradients[2]->v);
    }
    std::uint32_t described = 0;
    for (auto _ : state) {
        FeatureList list;
        if (path == Path::reference)
            (void)assemble_keypoints(minima, maxima, dog[0]->v, dog[1]->v, dog[2]->v, o.table.sigma[0], o.table.sigma[1],
                                     o.table.sigma[2], o.G(1), gradients[0]->v, gradients[1]->v, gradients[2]->v, list);
        else
            assemble_keypoints_from_levels(minima, maxima, levels, o.table.sigma,
                                           [&list](const Feature& record) { feature_list_append(list, record); });
        described = feature_list_count(list);
    }
    state.counters["peaks"] = static_cast<double>(minima.count + maxima.count);
    state.counters["keypoints"] = static_cast<double>(described);
}

// A whole run of the pipeline on the input, diagnostic images on, in the
// scratch directory the benchmark works in.
void bm_whole(benchmark::State& state, int n, Path path)
{
    Octave& o = octave(n);
    use_threads(path);
    DetectOptions options;
    options.reference = path == Path::reference;
    options.diagnostics_dir = ".";
    std::size_t keypoints = 0;
    for (auto _ : state) keypoints = detect(o.input.buffer.view(), options).keypoints.size();
    state.counters["keypoints"] = static_cast<double>(keypoints);
}

struct Timing {
    double seconds = 0.0;
    double bytes_per_second = 0.0;
};

// The console report, and the medians it keeps for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.function_name;
            Timing& t = medians_[name];
            t.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) t.bytes_per_second = bytes->second;
        }
    }
    const std::map<std::string, Timing>& medians() const { return medians_; }

private:
    std::map<std::string, Timing> medians_;
};

// Writes the blob volume of n^3 as a description and data file in dir, one
// slice at a time so that the volume is never held, and returns the
// description's path, or "" when it could not be written.
std::string write_blob_volume(int n, const std::filesystem::path& dir)
{
    const std::string stem = (dir / ("blobs" + std::to_string(n))).string();
    std::string failed;
    if (!quorvex_tools::write_synthetic_volume(blob_volume(n), stem, failed)) return "";
    return stem + ".txt";
}

// Peak resident memory of one run of the program on input, in bytes, or 0
// when it could not be run. A child's peak includes what its parent held
// when it was started, so this runs before the benchmarks allocate anything.
double program_peak_memory(const char* binary, const std::string& input, const std::filesystem::path& dir)
{
    const std::string output = input + ".key";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(binary), const_cast<char*>(input.c_str()), const_cast<char*>(output.c_str()),
                    nullptr};
    pid_t pid = 0;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const int spawned = posix_spawn(&pid, binary, &actions, nullptr, argv, environ);
    std::filesystem::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 0.0;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return 0.0;
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

struct PeakMemory {
    int n;
    double fast, reference;
};

std::vector<PeakMemory> measure_peak_memory(const std::filesystem::path& dir)
{
    std::vector<PeakMemory> result;
    for (int n : {128, 256}) {
        const std::string input = write_blob_volume(n, dir);
        if (input.empty()) continue;
        result.push_back(PeakMemory{n, program_peak_memory(QUORVEX_BINARY, input, dir),
                                    program_peak_memory(QUORVEX_REFERENCE_BINARY, input, dir)});
    }
    return result;
}

double seconds_of(const std::map<std::string, Timing>& m, const std::string& name)
{
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second.seconds;
}

void print_summary(const std::map<std::string, Timing>& m, const std::vector<PeakMemory>& memory)
{
    std::printf("\nSummary (median real times; speed-up = reference / accelerated; %d cores, %s)\n",
                omp_get_num_procs(), isa_name(isa_best()));
    std::printf("%-28s %12s %12s %12s %9s %9s\n", "pass", "reference", "fast 1 thr", "fast all", "x 1 thr",
                "x all");
    for (const auto& [name, timing] : m) {
        const std::string suffix = "/reference";
        const std::size_t at = name.find(suffix);
        if (at == std::string::npos) continue;
        const std::string stem = name.substr(0, at);
        const std::string tail = name.substr(at + suffix.size());
        const double ref = timing.seconds;
        const double one = seconds_of(m, stem + "/fast1" + tail);
        const double all = seconds_of(m, stem + "/fast" + tail);
        std::printf("%-28s %10.4f s %10.4f s %10.4f s %8.1fx %8.1fx\n", (stem + tail).c_str(), ref, one, all,
                    one > 0 ? ref / one : 0.0, all > 0 ? ref / all : 0.0);
    }
    // Only at 256^3 does a volume (64 MB) exceed the caches, so that the copy
    // measures memory rather than cache bandwidth.
    for (int n : {256}) {
        const std::string copy = "copy/" + std::to_string(n);
        auto it = m.find(copy);
        const double smoothing = seconds_of(m, "octave0_smoothing/fast1/" + std::to_string(n));
        if (it == m.end() || it->second.bytes_per_second <= 0.0 || smoothing <= 0.0) continue;
        // Each of the six smoothings reads and writes the volume once per
        // axis: 3 passes x 2 x 4 bytes per voxel, divided by the copy rate.
        const double voxels = static_cast<double>(n) * n * n;
        const double traffic = 6.0 * 3.0 * 2.0 * 4.0 * voxels;
        const double bound = traffic / it->second.bytes_per_second;
        std::printf("octave 0 smoothing at %d^3: copy %.1f GB/s on one thread, traffic %.2f GB, bound %.3f s, "
                    "measured %.3f s on one thread: %.2f of the bound\n",
                    n, it->second.bytes_per_second / 1e9, traffic / 1e9, bound, smoothing, bound / smoothing);
    }
    for (const PeakMemory& p : memory) {
        const double working_set = 16.0 * 4.0 * static_cast<double>(p.n) * p.n * p.n;
        std::printf("peak memory of a whole run at %d^3: quorvex %.0f MB, quorvex-reference %.0f MB; "
                    "working set (15 volumes + input) %.0f MB; quorvex / working set %.2f\n",
                    p.n, p.fast / 1e6, p.reference / 1e6, working_set / 1e6, p.fast / working_set);
    }
}

void register_all()
{
    auto add = [](const std::string& name, auto fn, int repetitions) {
        return benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true);
    };
    for (int n : {128, 256}) {
        const std::string size = "/" + std::to_string(n);
        add("copy" + size, [n](benchmark::State& s) {
            omp_set_num_threads(1);
            bm_copy(s, n);
        }, 5);
        for (Path p : {Path::reference, Path::fast1, Path::fast}) {
            const std::string path = std::string("/") + path_name(p);
            const int reps = p == Path::reference ? 3 : 7;
            if (n == 256)
                for (int level = 0; level < 6; ++level)
                    add("smooth_sigma" + std::to_string(level) + path + size,
                        [n, p, level](benchmark::State& s) { bm_smooth(s, n, p, level); }, reps);
            add("octave0_smoothing" + path + size, [n, p](benchmark::State& s) { bm_octave_smoothing(s, n, p); }, reps);
            add("scan" + path + size, [n, p](benchmark::State& s) { bm_scan(s, n, p); }, reps);
            add("gradients" + path + size, [n, p](benchmark::State& s) { bm_gradients(s, n, p); }, reps);
            add("describe" + path + size, [n, p](benchmark::State& s) { bm_describe(s, n, p); }, reps);
            add("whole_run" + path + size, [n, p](benchmark::State& s) { bm_whole(s, n, p); }, reps)
                ->Iterations(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Whole runs write their diagnostic images; they go to a scratch folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quorvex-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const std::vector<PeakMemory> memory = measure_peak_memory(dir);
    register_all();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter.medians(), memory);
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    benchmark::Shutdown();
    return 0;
}
