#pragma once
// The process's heap.

namespace quorvex {

// Hands the heap's free pages back to the system where the C library can
// (glibc keeps large freed blocks in the heap once one of their size has
// been unmapped); nothing elsewhere.
void return_free_heap();

}  // namespace quorvex
