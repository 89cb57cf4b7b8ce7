/*
 * Builds the run settings: accelerated on the best instruction set, or plain reference.
 */
#include "scalespace/acceleration.h"

namespace quorvex {

Acceleration acceleration_fast()
{
    return Acceleration{false, isa_best()};
}

Acceleration acceleration_reference()
{
    return Acceleration{true, Isa::baseline};
}

}  // namespace quorvex
