// speed_bound [X Y Z]...
//
// The mul+add throughput of each instruction set this build and processor
// support, on one thread (separate multiply and add, no FMA, as the exact
// smoothing requires), and for each size the arithmetic the run's Gaussian
// smoothing must do and the time that takes at the widest set's rate on
// one thread: the arithmetic bound. The last line per size reads
//   bound X Y Z SECONDS
// for scripts.

#include <cstdio>
#include <cstdlib>

#include "base/isa.h"
#include "muladd.h"
#include "smoothing_work.h"

int main(int argc, char** argv)
{
    using quorvex::Isa;
    if ((argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: %s [X Y Z]...\n", argv[0]);
        return 2;
    }
    double best = 0.0;
    std::printf("mul+add throughput on one thread (separate multiply and add, no FMA):\n");
    for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
        if (!quorvex::isa_supported(isa)) continue;
        const double rate = isa == Isa::avx512 ? quorvex_bench::muladd_rate_avx512(0.5)
                            : isa == Isa::avx2 ? quorvex_bench::muladd_rate_avx2(0.5)
                                               : quorvex_bench::muladd_rate_baseline(0.5);
        std::printf("  %-8s %7.1f GFLOP/s\n", quorvex::isa_name(isa), rate / 1e9);
        if (isa == quorvex::isa_best()) best = rate;
    }
    for (int i = 1; i + 2 < argc; i += 3) {
        const long x = std::atol(argv[i]), y = std::atol(argv[i + 1]), z = std::atol(argv[i + 2]);
        const quorvex_bench::SmoothingWork work = quorvex_bench::smoothing_work(x, y, z);
        const double seconds = 2.0 * work.multiply_adds / best;
        std::printf("%ld x %ld x %ld: %d octaves, %d taps per voxel in octave 0 (base blur %d), "
                    "%.2f x 10^9 mul+add pairs: %.3f s on one thread with %s\n",
                    x, y, z, work.octaves, work.base_taps + work.level_taps, work.base_taps,
                    work.multiply_adds / 1e9, seconds, quorvex::isa_name(quorvex::isa_best()));
        std::printf("bound %ld %ld %ld %.6f\n", x, y, z, seconds);
    }
    return 0;
}
