// Counts the heap allocations a benchmark makes. Including this header
// replaces malloc, calloc and realloc in the executable (the library is
// linked statically, so its calls come here too) by versions that count the
// call and go on to the C library's own allocator. Include it in exactly one
// source file of a benchmark program; read the count with g_allocs.
#ifndef ZARP_BENCH_ALLOC_COUNT_H
#define ZARP_BENCH_ALLOC_COUNT_H

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<long> g_allocs{0};  // relaxed: only a count
}

extern "C" {
void *malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t s) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}
void *realloc(void *p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

#endif
