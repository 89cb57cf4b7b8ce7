#pragma once
// The instruction sets the accelerated passes are built for, chosen at run
// time from what the processor reports.

namespace quorvex {

// baseline: the target's own baseline, SSE2 on x86-64 (4 float lanes), and
// the only build on other processors; avx2 and avx512: 8 and 16 float lanes.
// Every build gives bit-identical results.
enum class Isa { baseline, avx2, avx512 };

// Whether this processor (and this build) can run code for isa.
[[nodiscard]] bool isa_supported(Isa isa);

// The widest supported instruction set.
[[nodiscard]] Isa isa_best();

// "sse2" (on x86-64; "baseline" elsewhere), "avx2" or "avx512".
[[nodiscard]] const char* isa_name(Isa isa);

}  // namespace quorvex
