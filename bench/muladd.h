#pragma once
// The machine's throughput of separate multiplies and adds (no fused
// multiply-add, as the exact smoothing requires), per instruction set, and
// the arithmetic a run's smoothing must do.

#include <cstdint>

namespace quorvex_bench {

// Multiplies and adds per second on the calling thread with vectors of the
// instruction set: many independent accumulators, each step acc = acc * m
// followed by acc = acc + c, rounded separately. Runs about `seconds`.
double muladd_rate_baseline(double seconds);
double muladd_rate_avx2(double seconds);
double muladd_rate_avx512(double seconds);

}  // namespace quorvex_bench
