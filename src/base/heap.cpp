/*
 * Hands free heap memory back to the system, under glibc only.
 */
#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvex {

void return_free_heap()
{
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace quorvex
