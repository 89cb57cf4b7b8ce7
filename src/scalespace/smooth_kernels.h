#pragma once
// The accelerated smoothing passes, one build per instruction set. They give
// the same bits as the line-by-line reference: each output still sums its
// taps in tap order, every product and sum rounded to single precision; the
// lanes of a vector are independent outputs.

#include <cstdint>

namespace quorvex {

struct SmoothJob {
    const float* taps;  // length taps, centred on length / 2
    int length;
    const float* source;
    float* destination;  // distinct from source
    int x, y, z;         // z == 1: passes x and y only
};

// Passes x and y slice by slice in cache, then z in place, zero-padded, on
// every core. Exhausted memory throws std::bad_alloc.
void smooth_volume_baseline(const SmoothJob& job);
void smooth_volume_avx2(const SmoothJob& job);
void smooth_volume_avx512(const SmoothJob& job);

}  // namespace quorvex
