#pragma once
// The instruction sets the accelerated passes are built for, chosen at run
// time from what the processor reports.

namespace quorvex {

// scalar: plain x86-64 (or any other target); avx2 and avx512: 8 and 16
// float lanes. Every level gives bit-identical results.
enum class Isa { scalar, avx2, avx512 };

// Whether this processor (and this build) can run code for isa.
[[nodiscard]] bool isa_supported(Isa isa);

// The widest supported instruction set.
[[nodiscard]] Isa isa_best();

// "scalar", "avx2" or "avx512".
[[nodiscard]] const char* isa_name(Isa isa);

}  // namespace quorvex
