#pragma once
// The mul+add loop, written once for a vector of Lanes floats and compiled
// in one translation unit per instruction set with -ffp-contract=off, so
// that every multiply and add stays a separate instruction.

#include <chrono>
#include <cstddef>

namespace {

template <int Lanes>
struct Vec {
    typedef float type __attribute__((vector_size(Lanes * sizeof(float))));
};

// Accumulators enough to cover the latency of a dependent multiply and add
// on both arithmetic ports.
constexpr int CHAINS = 16;
constexpr long STEPS = 1 << 16;

template <int Lanes>
double muladd_rate_impl(double seconds)
{
    typedef typename Vec<Lanes>::type V;
    V acc[CHAINS];
    for (int i = 0; i < CHAINS; ++i) acc[i] = V{} + (1.0f + 0.001f * static_cast<float>(i));
    // acc converges to c / (1 - m) = 1: no overflow, no subnormals.
    const V m = V{} + 0.999f;
    const V c = V{} + 0.001f;
    long rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    do {
        for (long s = 0; s < STEPS; ++s)
            for (int i = 0; i < CHAINS; ++i) {
                acc[i] = acc[i] * m;
                acc[i] = acc[i] + c;
            }
        ++rounds;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    // The result is used, so the loop stays.
    float sum = 0.0f;
    for (int i = 0; i < CHAINS; ++i)
        for (int l = 0; l < Lanes; ++l) sum = sum + acc[i][l];
    volatile float sink = sum;
    (void)sink;
    return 2.0 * Lanes * CHAINS * static_cast<double>(STEPS) * static_cast<double>(rounds) / elapsed;
}

}  // namespace
