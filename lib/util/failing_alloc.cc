// Wrappers that the linker puts in place of malloc, realloc, calloc,
// aligned_alloc and strdup for the objects of a test linked with --wrap: each
// call is reported to the hook, if one is set, then either fails (null, errno
// ENOMEM) or goes to the real function, as failing_alloc.h chose. strdup is
// wrapped because the C library allocates its copy with its own, unwrapped
// malloc; aligned_alloc because large restored regions are taken with it.
#include "lib/util/failing_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *p, size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_aligned_alloc(size_t alignment, size_t size);
char *__real_strdup(const char *s);
}

namespace {

std::atomic<int> g_left{-1};  // relaxed: tests inject failures from one thread
// Acquire and release: a hook may be set on one thread and run on another.
std::atomic<zarp::testing::allocation_hook> g_hook{nullptr};

bool should_fail(size_t size) {
  if (zarp::testing::allocation_hook hook = g_hook.load(std::memory_order_acquire)) hook(size);
  int left = g_left.load(std::memory_order_relaxed);
  if (left < 0) return false;
  if (left == 0) {
    errno = ENOMEM;
    return true;
  }
  g_left.store(left - 1, std::memory_order_relaxed);
  return false;
}

}  // namespace

namespace zarp::testing {
void fail_allocations_after(int successes) { g_left.store(successes, std::memory_order_relaxed); }
void set_allocation_hook(allocation_hook hook) { g_hook.store(hook, std::memory_order_release); }
}  // namespace zarp::testing

extern "C" {
void *__wrap_malloc(size_t size) { return should_fail(size) ? nullptr : __real_malloc(size); }
void *__wrap_realloc(void *p, size_t size) {
  return should_fail(size) ? nullptr : __real_realloc(p, size);
}
void *__wrap_calloc(size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) total = SIZE_MAX;  // the real call refuses it
  return should_fail(total) ? nullptr : __real_calloc(n, size);
}
void *__wrap_aligned_alloc(size_t alignment, size_t size) {
  return should_fail(size) ? nullptr : __real_aligned_alloc(alignment, size);
}
char *__wrap_strdup(const char *s) {
  return should_fail(std::strlen(s) + 1) ? nullptr : __real_strdup(s);
}
}
