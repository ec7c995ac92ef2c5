#pragma once
// How the memory of large replies goes back to the system.
namespace platform {

// Fixes the heap's thresholds for the whole process; called first in main,
// before any thread starts, so that every heap grows under them. glibc by
// default raises its threshold for mapping a block apart to the size of the
// largest block freed (and the threshold for giving back a heap's free top
// to twice that), so after a burst of large replies every worker's heap kept
// tens of MiB it no longer used. Fixed, a large block is mapped and unmapped
// on its own, and a heap whose free top grows past a few MiB gives it back
// at once; what stays below the few chunks a thread keeps cached goes back
// a second after the last large reply (src/memory_return.hpp), quickly, as
// no heap is left full of holes.
void fix_heap_thresholds();

}  // namespace platform
