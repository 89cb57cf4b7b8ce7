// Benchmarks of what the product runs, measured in one run on blob volumes
// of 128^3 and 256^3, each on one thread and on two:
//   detect          the library's detect (streamed passes, widest
//                   instruction set), as a program calls it;
//   streamed/ISA    the same passes with each instruction set the machine
//                   has, as the tests force it;
//   smoothing/ISA   the six smoothings of octave 0 by the kernels the
//                   streamed passes call (passes x and y plane by plane,
//                   pass z over runs of planes in tiles);
//   scan/ISA        the triple scan of octave 0's three triples, plane by
//                   plane with the DoG planes made on the way;
//   describe        refinement and description of triple 0's peaks from
//                   the level given plane by plane;
//   copy            a memory copy, for the memory-traffic bound.
// The summary at the end prints the medians, the mul+add throughput of each
// instruction set, the arithmetic bound of each run's smoothing next to its
// memory bound, and the ratio of the measured times to them.
//
//   quorvex_bench [--benchmark_filter=REGEX] [google benchmark flags]

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/isa.h"
#include "keypoints/describe.h"
#include "keypoints/extrema.h"
#include "keypoints/feature.h"
#include "keypoints/local_frame.h"
#include "muladd.h"
#include "quorvex/detect.h"
#include "scalespace/gaussian.h"
#include "scalespace/keypoint_pass.h"
#include "scalespace/octave_loop.h"
#include "scalespace/smooth_kernels.h"
#include "smoothing_work.h"
#include "synthetic_volume.h"
#include "volume/volume.h"

namespace {

using namespace quorvex;

std::vector<Isa> supported_isas()
{
    std::vector<Isa> isas;
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512})
        if (isa_supported(isa)) isas.push_back(isa);
    return isas;
}

// The smoothing kernels of one instruction set, as the streamed passes
// choose them.
struct Kernels {
    SmoothPlaneXy plane_xy;
    SmoothPlanesZ planes_z;
};

Kernels kernels_for(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return {smooth_plane_xy_avx512, smooth_planes_z_avx512};
    case Isa::avx2: return {smooth_plane_xy_avx2, smooth_planes_z_avx2};
    case Isa::baseline: break;
    }
    return {smooth_plane_xy_baseline, smooth_planes_z_baseline};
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
    o.count = n * n * n / 40000;  // about 50 for 128^3, 400 for 256^3
    o.noise = 0.05;
    return o;
}

// Smooths the n planes of `in` (each X by Y) into `out` as the streamed
// passes do: passes x and y of every plane, then pass z over runs of `slab`
// output planes, tile by tile. Planes are shared out over the calling team.
void smooth_planes(const Kernels& k, const std::vector<float>& taps, const float* in, float* out, int X, int Y,
                   int Z, std::vector<float>& xy)
{
    const int L = static_cast<int>(taps.size()), h = L / 2;
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(X) * Y;
    constexpr int slab = 8;
#pragma omp parallel
    {
        std::vector<float> padded(static_cast<std::size_t>(X + L), 0.0f), scratch(static_cast<std::size_t>(plane));
#pragma omp for schedule(dynamic, 4)
        for (int z = 0; z < Z; ++z)
            k.plane_xy(taps.data(), L, in + z * plane, xy.data() + z * plane, X, Y, padded.data(), scratch.data());
        std::vector<float> zeros(static_cast<std::size_t>(SMOOTH_Z_TILE));
        std::vector<const float*> inputs(static_cast<std::size_t>(slab + L - 1));
        std::vector<float*> outputs(static_cast<std::size_t>(slab));
#pragma omp for schedule(dynamic, 1)
        for (int first = 0; first < Z; first += slab) {
            const int count = std::min(slab, Z - first);
            for (int j = 0; j < count + L - 1; ++j) {
                const int z = first + j - h;
                inputs[static_cast<std::size_t>(j)] = z >= 0 && z < Z ? xy.data() + z * plane : nullptr;
            }
            for (int o = 0; o < count; ++o) outputs[static_cast<std::size_t>(o)] = out + (first + o) * plane;
            k.planes_z(taps.data(), L, inputs.data(), outputs.data(), count, 0, plane, zeros.data());
        }
    }
}

// The input of one size and the six Gaussian levels of its octave 0, made
// once by the kernels and shared by the benchmarks.
struct Octave {
    int n;
    VolumeBuffer input;
    std::vector<VolumeBuffer> levels;
    std::vector<float> taps[GAUSSIAN_LEVELS];  // the kernel that makes each level
    SigmaTable table;

    explicit Octave(int size) : n(size), input(size, size, size)
    {
        quorvex_tools::synthetic_volume_fill(blob_volume(size), input.data());
        taps[0] = gaussian_taps(initial_blur(1.0f), SMOOTHING_CUTOFF);
        for (int i = 1; i < GAUSSIAN_LEVELS; ++i) taps[i] = gaussian_taps(table.blur[i], SMOOTHING_CUTOFF);
        std::vector<float> xy(input.volume_size());
        const Kernels k = kernels_for(isa_best());
        for (int i = 0; i < GAUSSIAN_LEVELS; ++i) {
            levels.emplace_back(size, size, size);
            const float* from = i == 0 ? input.data() : levels[static_cast<std::size_t>(i - 1)].data();
            smooth_planes(k, taps[i], from, levels.back().data(), size, size, size, xy);
        }
    }
    const float* G(int i) const { return levels[static_cast<std::size_t>(i)].data(); }
    std::ptrdiff_t plane() const { return static_cast<std::ptrdiff_t>(n) * n; }
};

Octave& octave(int n)
{
    static std::map<int, std::unique_ptr<Octave>> cache;
    auto& slot = cache[n];
    if (!slot) slot = std::make_unique<Octave>(n);
    return *slot;
}

void bm_copy(benchmark::State& state, int n)
{
    Octave& o = octave(n);
    std::vector<float> target(o.input.volume_size());
    for (auto _ : state) {
        std::memcpy(target.data(), o.input.data(), target.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(target.size() * sizeof(float)));
}

// The library's detect on the whole volume, as a program calls it.
void bm_detect(benchmark::State& state, int n, int threads)
{
    Octave& o = octave(n);
    DetectOptions options;
    options.threads = threads;
    std::size_t keypoints = 0;
    for (auto _ : state) keypoints = detect(o.input.view(), options).keypoints.size();
    state.counters["keypoints"] = static_cast<double>(keypoints);
}

// The streamed passes with the given instruction set, read plane by plane
// from the volume in memory.
void bm_streamed(benchmark::State& state, int n, Isa isa, int threads)
{
    Octave& o = octave(n);
    omp_set_num_threads(threads);
    EngineOptions options;
    options.acceleration = Acceleration{false, isa};
    options.keep_patches = false;
    std::size_t keypoints = 0;
    EngineOutput output;
    output.keypoint = [&keypoints](const Feature&, int) { ++keypoints; };
    for (auto _ : state) {
        keypoints = 0;
        const std::unique_ptr<PlaneSource> source = make_plane_source(o.input.view());
        detect_features(*source, options, output);
    }
    state.counters["keypoints"] = static_cast<double>(keypoints);
}

// The six smoothings of octave 0 by the kernels of isa.
void bm_smoothing(benchmark::State& state, int n, Isa isa, int threads)
{
    Octave& o = octave(n);
    omp_set_num_threads(threads);
    const Kernels k = kernels_for(isa);
    std::vector<float> xy(o.input.volume_size()), out(o.input.volume_size());
    for (auto _ : state) {
        for (int i = 0; i < GAUSSIAN_LEVELS; ++i)
            smooth_planes(k, o.taps[i], i == 0 ? o.input.data() : o.G(i - 1), out.data(), n, n, n, xy);
        benchmark::ClobberMemory();
    }
}

// The triple scans of octave 0 with the row scan of isa: for every inner
// plane the centre DoG plane is made once, then the rows are scanned.
void bm_scan(benchmark::State& state, int n, Isa isa, int threads)
{
    Octave& o = octave(n);
    omp_set_num_threads(threads);
    const RowScanKernels scan_row = row_scan_for(isa);
    const std::ptrdiff_t plane = o.plane();
    std::vector<float> centre_dog(static_cast<std::size_t>(n) * static_cast<std::size_t>(plane));
    std::int64_t peaks = 0;
    for (auto _ : state) {
        peaks = 0;
        for (int t = 0; t < 3; ++t) {
            const float* g1 = o.G(t + 1);
            const float* g2 = o.G(t + 2);
#pragma omp parallel for schedule(static)
            for (int z = 0; z < n; ++z)
                for (std::ptrdiff_t i = 0; i < plane; ++i) centre_dog[static_cast<std::size_t>(z * plane + i)] =
                    g1[z * plane + i] - g2[z * plane + i];
#pragma omp parallel reduction(+ : peaks)
            {
                std::vector<Peak> minima, maxima;
                std::vector<int> xs(2 * static_cast<std::size_t>(n));
                std::vector<float> bounds(12 * static_cast<std::size_t>(n));
#pragma omp for schedule(dynamic, 4)
                for (int z = 1; z < n - 1; ++z) {
                    TriplePlanes planes{};
                    for (int l = 0; l < 4; ++l)
                        for (int d = 0; d < 3; ++d) planes.g[l][d] = o.G(t + l) + (z - 1 + d) * plane;
                    const float* centre[3];
                    for (int d = 0; d < 3; ++d) centre[d] = centre_dog.data() + (z - 1 + d) * plane;
                    minima.clear();
                    maxima.clear();
                    scan_triple_rows(planes, centre, n, n, z, scan_row, 0, n, minima, maxima, xs.data(), bounds.data());
                    peaks += static_cast<std::int64_t>(minima.size() + maxima.size());
                }
            }
        }
    }
    state.counters["peaks"] = static_cast<double>(peaks);
}

// Refinement and description of the peaks of triple 0 of octave 0, the
// level given plane by plane; descriptions shared out over the team.
void bm_describe(benchmark::State& state, int n, int threads)
{
    Octave& o = octave(n);
    omp_set_num_threads(threads);
    const std::ptrdiff_t plane = o.plane();
    // The peaks, found once by the plain scan of stored DoG levels.
    std::vector<VolumeBuffer> dog;
    for (int i = 0; i < 3; ++i) {
        dog.emplace_back(n, n, n);
        for (std::size_t v = 0; v < o.input.volume_size(); ++v) dog.back().data()[v] = o.G(i)[v] - o.G(i + 1)[v];
    }
    std::vector<Peak> found[2];
    PeakList minima{&found[0], 0}, maxima{&found[1], 0};
    (void)find_dog_extrema(volume_view(dog[0]), volume_view(dog[1]), volume_view(dog[2]), minima, maxima);
    found[0].resize(static_cast<std::size_t>(minima.count));
    found[1].resize(static_cast<std::size_t>(maxima.count));
    std::vector<Peak> peaks(found[0]);
    peaks.insert(peaks.end(), found[1].begin(), found[1].end());
    std::vector<const float*> planes(static_cast<std::size_t>(n));
    for (int z = 0; z < n; ++z) planes[static_cast<std::size_t>(z)] = o.G(1) + z * plane;
    const LevelPlanes level{n, n, n, planes.data(), 0};
    const Volume G[4] = {volume_view(o.levels[0]), volume_view(o.levels[1]), volume_view(o.levels[2]),
                         volume_view(o.levels[3])};
    auto value = [&G](int d, int x, int y, int z) {
        return volume_value_at(G[d], x, y, z) - volume_value_at(G[d + 1], x, y, z);
    };
    const std::int64_t count = static_cast<std::int64_t>(peaks.size());
    std::vector<Feature> records(peaks.size());
    std::int64_t described = 0;
    for (auto _ : state) {
        described = 0;
        for (std::int64_t i = 0; i < count; ++i)
            refine_peak(records[static_cast<std::size_t>(i)], peaks[static_cast<std::size_t>(i)], value,
                        o.table.sigma, MessageSink{});
#pragma omp parallel for schedule(dynamic, 8) reduction(+ : described)
        for (std::int64_t i = 0; i < count; ++i)
            described += describe_feature_in_planes(records[static_cast<std::size_t>(i)], level, true) == 0;
    }
    state.counters["peaks"] = static_cast<double>(count);
    state.counters["keypoints"] = static_cast<double>(described);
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
            Timing& t = medians_[run.run_name.function_name];
            t.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) t.bytes_per_second = bytes->second;
        }
    }
    const std::map<std::string, Timing>& medians() const { return medians_; }

private:
    std::map<std::string, Timing> medians_;
};

double seconds_of(const std::map<std::string, Timing>& m, const std::string& name)
{
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second.seconds;
}

double muladd_rate(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return quorvex_bench::muladd_rate_avx512(0.3);
    case Isa::avx2: return quorvex_bench::muladd_rate_avx2(0.3);
    case Isa::baseline: break;
    }
    return quorvex_bench::muladd_rate_baseline(0.3);
}

void print_summary(const std::map<std::string, Timing>& m)
{
    std::printf("\nSummary (median real times; %d cores)\n", omp_get_num_procs());
    for (const auto& [name, timing] : m) std::printf("  %-36s %10.4f s\n", name.c_str(), timing.seconds);

    std::map<Isa, double> rate;
    std::printf("\nmul+add throughput on one thread (separate multiply and add, no FMA):\n");
    for (Isa isa : supported_isas()) {
        rate[isa] = muladd_rate(isa);
        std::printf("  %-8s %7.1f GFLOP/s\n", isa_name(isa), rate[isa] / 1e9);
    }
    for (int n : {128, 256}) {
        const quorvex_bench::SmoothingWork work = quorvex_bench::smoothing_work(n, n, n);
        const double voxels = static_cast<double>(n) * n * n;
        std::printf("\n%d^3: %d octaves; taps per voxel in octave 0: %d (base blur %d) + later octaves; "
                    "%.2f x 10^9 mul+add pairs in the run's smoothing\n",
                    n, work.octaves, work.base_taps + work.level_taps, work.base_taps, work.multiply_adds / 1e9);
        // Octave 0's six smoothings read and write every voxel once per
        // axis pass: 3 passes x 2 x 4 bytes per voxel each, at the rate of
        // a copy; the planes the streamed passes keep in cache need less.
        auto copy = m.find("copy/" + std::to_string(n));
        if (copy != m.end() && copy->second.bytes_per_second > 0.0)
            std::printf("  memory bound of octave 0's smoothing: %.3f s (copy %.1f GB/s)\n",
                        6.0 * 3.0 * 2.0 * 4.0 * voxels / copy->second.bytes_per_second,
                        copy->second.bytes_per_second / 1e9);
        for (Isa isa : supported_isas()) {
            const double octave0 = 2.0 * voxels * (work.base_taps + work.level_taps);
            const double bound = 2.0 * work.multiply_adds / rate[isa];
            const std::string tag = std::string("/") + isa_name(isa) + "/" + std::to_string(n);
            for (int threads : {1, 2}) {
                const std::string t = "/threads:" + std::to_string(threads);
                const double run = seconds_of(m, "streamed" + tag + t);
                const double smoothing = seconds_of(m, "smoothing" + tag + t);
                if (run <= 0.0 && smoothing <= 0.0) continue;  // filtered out
                std::printf("  %-7s %d thr: arithmetic bound of the run's smoothing %.3f s; octave-0 smoothing "
                            "%.3f s (%.1fx its bound %.3f s); whole streamed run %.3f s (%.1fx the bound)\n",
                            isa_name(isa), threads, bound / threads, smoothing,
                            smoothing > 0 ? smoothing / (octave0 / rate[isa] / threads) : 0.0,
                            octave0 / rate[isa] / threads, run, run > 0 ? run / (bound / threads) : 0.0);
            }
        }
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
        for (int threads : {1, 2}) {
            const std::string t = "/threads:" + std::to_string(threads);
            const int reps = n == 256 ? 3 : 5;
            add("detect" + size + t, [n, threads](benchmark::State& s) { bm_detect(s, n, threads); }, reps)
                ->Iterations(1);
            for (Isa isa : supported_isas()) {
                const std::string tag = std::string("/") + isa_name(isa) + size + t;
                add("streamed" + tag, [n, isa, threads](benchmark::State& s) { bm_streamed(s, n, isa, threads); },
                    reps)
                    ->Iterations(1);
                add("smoothing" + tag, [n, isa, threads](benchmark::State& s) { bm_smoothing(s, n, isa, threads); },
                    reps);
                add("scan" + tag, [n, isa, threads](benchmark::State& s) { bm_scan(s, n, isa, threads); }, reps);
            }
            add("describe" + size + t, [n, threads](benchmark::State& s) { bm_describe(s, n, threads); }, reps);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter.medians());
    benchmark::Shutdown();
    return 0;
}
