// SPDX-License-Identifier: MIT
// Heap allocations made by the calling thread, counted by the allocation functions of this
// program, which forward to the C library's allocator.
#pragma once

#include <cstdint>

namespace tessra::bench {

struct HeapCount {
    uint64_t allocations = 0; // malloc, calloc, realloc of a new block, the aligned kinds
    uint64_t bytes = 0;       // bytes asked for by those calls
};

// What this thread has allocated since it started.
HeapCount thread_heap_count();
// False when the program was built without the counting allocator (sanitizer builds).
bool heap_counting_available();

} // namespace tessra::bench
