// Builds without x86 kernels run the portable build wherever a wider one
// would be asked for; isa_supported never reports those there.
#include "scalespace/smooth_kernels.h"

namespace quorvex {

void smooth_volume_avx2(const SmoothJob& job)
{
    smooth_volume_baseline(job);
}

void smooth_volume_avx512(const SmoothJob& job)
{
    smooth_volume_baseline(job);
}

}  // namespace quorvex
