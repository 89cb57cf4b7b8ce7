// quorvex_detect_timing X Y Z RAW REPEATS
//
// The library's detect called from C++ on a raw float32 volume (x fastest),
// REPEATS times, for bench/python_vs_library/run to set beside the same
// call through Python. Prints one line per run: "seconds S cpu_seconds C
// keypoints N rss_kib R peak_kib P": wall-clock and processor time (every
// thread, user and system) of the run, R the resident size before it and P
// the peak during it (the peak is reset before each run).

#include <quorvex/quorvex.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

namespace {

// VmRSS or VmHWM of this process in KiB, from /proc/self/status.
long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Processor time of this process so far, user and system, in seconds.
double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Starts a new peak: VmHWM drops to the present resident size.
void reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: quorvex_detect_timing X Y Z RAW REPEATS\n");
        return 2;
    }
    try {
        const std::int64_t x = std::atoll(argv[1]);
        const std::int64_t y = std::atoll(argv[2]);
        const std::int64_t z = std::atoll(argv[3]);
        const int repeats = std::atoi(argv[5]);
        quorvex::VolumeBuffer volume(x, y, z);
        std::ifstream raw(argv[4], std::ios::binary);
        raw.read(reinterpret_cast<char*>(volume.data()),
                 static_cast<std::streamsize>(volume.volume_size() * sizeof(float)));
        if (!raw) {
            std::fprintf(stderr, "quorvex_detect_timing: cannot read %s\n", argv[4]);
            return 1;
        }
        for (int r = 0; r < repeats; ++r) {
            const long rss = status_kib("VmRSS");
            reset_peak();
            const double cpu_start = cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            const quorvex::Detection found = quorvex::detect(volume.view());
            const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
            const double cpu = cpu_seconds() - cpu_start;
            std::printf("seconds %.6f cpu_seconds %.6f keypoints %zu rss_kib %ld peak_kib %ld\n", seconds.count(),
                        cpu, found.keypoints.size(), rss, status_kib("VmHWM"));
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvex_detect_timing: %s\n", e.what());
        return 1;
    }
    return 0;
}
