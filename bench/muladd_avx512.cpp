// The mul+add loop built for the avx512 instruction set (16 float lanes).
#include "muladd.h"
#include "muladd_impl.h"

namespace quorvex_bench {

double muladd_rate_avx512(double seconds)
{
    return muladd_rate_impl<16>(seconds);
}

}  // namespace quorvex_bench
