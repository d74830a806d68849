/*
 * Defines the allocation functions on top of the C library's, forwarding each call to a `__libc_`
 * entry point; those that obtain or resize memory first pass through a counter that moves only
 * while the flag is set, and free goes uncounted.
 */
#include "heap_count.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

std::atomic<bool> bench::heap_counting{false};
std::atomic<long> bench::heap_allocations{0};

namespace {
inline void note()
{
    if (bench::heap_counting.load(std::memory_order_relaxed))
        bench::heap_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t n)
{
    note();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    note();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
    note();
    return __libc_realloc(p, n);
}
void free(void *p)
{
    __libc_free(p);
}
void *memalign(size_t al, size_t n)
{
    note();
    return __libc_memalign(al, n);
}
void *aligned_alloc(size_t al, size_t n)
{
    note();
    return __libc_memalign(al, n);
}
int posix_memalign(void **out, size_t al, size_t n)
{
    note();
    void *p = __libc_memalign(al, n);
    // The error is the return value here, and `*out` stays as it was on failure.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
