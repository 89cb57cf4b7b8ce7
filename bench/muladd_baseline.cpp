// The mul+add loop built for the baseline instruction set (4 float lanes).
#include "muladd.h"
#include "muladd_impl.h"

namespace quorvex_bench {

double muladd_rate_baseline(double seconds)
{
    return muladd_rate_impl<4>(seconds);
}

}  // namespace quorvex_bench
