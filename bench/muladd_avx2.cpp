// The mul+add loop built for the avx2 instruction set (8 float lanes).
#include "muladd.h"
#include "muladd_impl.h"

namespace quorvex_bench {

double muladd_rate_avx2(double seconds)
{
    return muladd_rate_impl<8>(seconds);
}

}  // namespace quorvex_bench
