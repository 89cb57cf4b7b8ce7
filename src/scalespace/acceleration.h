#pragma once
// Which implementation of the whole-volume passes a run uses.

#include "base/isa.h"

namespace quorvex {

// The plain reference loops (single-threaded, in the order the algorithm is
// written), or the accelerated passes built for isa on every core. Both give
// the same bytes in every output of a run.
struct Acceleration {
    bool reference;
    Isa isa;
};

// The accelerated passes with the widest instruction set this processor has.
[[nodiscard]] Acceleration acceleration_fast();

// The plain reference passes.
[[nodiscard]] Acceleration acceleration_reference();

}  // namespace quorvex
