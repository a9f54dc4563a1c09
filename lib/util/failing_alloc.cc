// Wrappers that the linker puts in place of malloc, realloc and calloc for the
// objects of a test linked with --wrap: each call either fails (null, errno
// ENOMEM) or goes to the real function, as failing_alloc.h chose.
#include "lib/util/failing_alloc.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *p, size_t size);
void *__real_calloc(size_t n, size_t size);
}

namespace {

std::atomic<int> g_left{-1};  // relaxed: tests inject failures from one thread

bool should_fail() {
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
}  // namespace zarp::testing

extern "C" {
void *__wrap_malloc(size_t size) { return should_fail() ? nullptr : __real_malloc(size); }
void *__wrap_realloc(void *p, size_t size) {
  return should_fail() ? nullptr : __real_realloc(p, size);
}
void *__wrap_calloc(size_t n, size_t size) {
  return should_fail() ? nullptr : __real_calloc(n, size);
}
}
