/*
 * Tells which instruction sets this build and processor can run, picks the widest and names each;
 * without QUORVEX_HAVE_X86_KERNELS only baseline is ever supported.
 */
#include "base/isa.h"

namespace quorvex {

bool isa_supported(Isa isa)
{
    switch (isa) {
    case Isa::baseline:
        return true;
#if defined(QUORVEX_HAVE_X86_KERNELS)
    case Isa::avx2:
        return __builtin_cpu_supports("avx2");
    case Isa::avx512:
        // Only the avx512f foundation flag is checked.
        return __builtin_cpu_supports("avx512f");
#else
    case Isa::avx2:
    case Isa::avx512:
        return false;
#endif
    }
    // Reached only for a value outside the enumeration.
    return false;
}

Isa isa_best()
{
    // Widest first, so a processor with both avx512f and avx2 gets avx512.
    if (isa_supported(Isa::avx512)) return Isa::avx512;
    if (isa_supported(Isa::avx2)) return Isa::avx2;
    return Isa::baseline;
}

const char* isa_name(Isa isa)
{
    switch (isa) {
#if defined(QUORVEX_HAVE_X86_KERNELS)
    case Isa::baseline: return "sse2";
#else
    case Isa::baseline: return "baseline";
#endif
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
    }
    return "baseline";
}

}  // namespace quorvex
