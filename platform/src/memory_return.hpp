#pragma once
// Gives the heap's free pages back to the system after a burst of large
// frees. glibc keeps what large work freed inside its heaps (and raises its
// threshold for mapping large blocks apart), so without this the program
// stayed near its peak long after a burst of heavy replies had ended.

namespace platform::detail {

// Any thread, any time, even inside other locks: the pages go back on a
// thread of its own once no large block has been freed for a second. Trimming
// takes every heap's lock and took up to a second and a half under load, and
// pages given back in the middle of a burst are only taken again.
void large_block_freed();

}  // namespace platform::detail
