// SPDX-License-Identifier: MIT
#include "heap_count.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#ifndef TESSRA_BENCH_NO_HEAP_COUNT
extern "C" {
// The C library's own entry points. The replacements below forward to these, since calling
// malloc() from malloc() would recurse.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}
#endif

namespace tessra::bench {
namespace {

// Plain data in the program's own static TLS block: usable from the first allocation of
// every thread, without constructors and without allocating.
thread_local uint64_t allocations = 0;
thread_local uint64_t allocated_bytes = 0;

// Unused when the counting allocator is compiled out.
[[maybe_unused]] inline void count(size_t size) {
    ++allocations;
    allocated_bytes += size;
}

} // namespace

// The totals only grow, so a caller takes the difference of two readings made on the same thread.
HeapCount thread_heap_count() {
    return {allocations, allocated_bytes};
}

bool heap_counting_available() {
#ifdef TESSRA_BENCH_NO_HEAP_COUNT
    return false;
#else
    return true;
#endif
}

} // namespace tessra::bench

#ifndef TESSRA_BENCH_NO_HEAP_COUNT
using tessra::bench::count;

extern "C" {

void *malloc(size_t size) noexcept {
    count(size);
    return __libc_malloc(size);
}

// The arguments are passed on separately, which leaves the overflow check of their product to the
// C library.
void *calloc(size_t n, size_t size) noexcept {
    count(n * size);
    return __libc_calloc(n, size);
}

// Resizing an existing block adds nothing: malloc(100) followed by realloc() to 400 counts as one
// allocation of 100 bytes.
void *realloc(void *pointer, size_t size) noexcept {
    if (pointer == nullptr)
        count(size);
    return __libc_realloc(pointer, size);
}

void free(void *pointer) noexcept {
    __libc_free(pointer);
}

void *memalign(size_t alignment, size_t size) noexcept {
    count(size);
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    count(size);
    return __libc_memalign(alignment, size);
}

// Reports failure by its return value. The alignment must be a power of two: 24 & 23 is 16, so 24
// is refused, uncounted.
int posix_memalign(void **result, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count(size);
    void *pointer = __libc_memalign(alignment, size);
    // A null result for a size of zero is no failure.
    if (pointer == nullptr && size != 0)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void *valloc(size_t size) noexcept {
    count(size);
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

} // extern "C"
#endif
