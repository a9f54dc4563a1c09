// Test-only allocation failure injection for code linked from libzarp.a.
//
// Tests that link with -Wl,--wrap=malloc,--wrap=realloc,--wrap=calloc (see
// lib/util/CMakeLists.txt) route every malloc/realloc/calloc of the library's
// objects through failing_alloc.cc, which fails the calls chosen here.
#ifndef ZARP_UTIL_FAILING_ALLOC_H
#define ZARP_UTIL_FAILING_ALLOC_H

namespace zarp::testing {

// Calls to let through before failing; negative: never fail (the default).
void fail_allocations_after(int successes);

// Back to never failing.
inline void stop_failing_allocations() { fail_allocations_after(-1); }

// RAII scope that fails allocations after `successes` calls while it lives.
class failing_allocations {
 public:
  explicit failing_allocations(int successes) { fail_allocations_after(successes); }
  failing_allocations(const failing_allocations &) = delete;
  failing_allocations &operator=(const failing_allocations &) = delete;
  ~failing_allocations() { stop_failing_allocations(); }
};

}  // namespace zarp::testing

#endif
