// Test-only allocation failure injection for code linked from libzarp.a.
//
// Tests that link with -Wl,--wrap=malloc,--wrap=realloc,--wrap=calloc,
// --wrap=aligned_alloc,--wrap=strdup (FAILING_ALLOC in the top-level
// CMakeLists.txt) route every malloc/realloc/calloc/aligned_alloc/strdup of
// the library's objects through
// failing_alloc.cc, which fails the calls chosen here and can
// report each call to a hook (to count allocations, or to hold a thread at
// its next allocation).
#ifndef ZARP_UTIL_FAILING_ALLOC_H
#define ZARP_UTIL_FAILING_ALLOC_H

#include <cstddef>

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

// Called with the requested size at the start of every wrapped call, on the
// calling thread, before the call is failed or let through. The hook must not
// allocate through the wrapped functions. Null: no hook (the default).
using allocation_hook = void (*)(size_t size);
void set_allocation_hook(allocation_hook hook);

// RAII scope that installs a hook while it lives.
class allocation_hook_scope {
 public:
  explicit allocation_hook_scope(allocation_hook hook) { set_allocation_hook(hook); }
  allocation_hook_scope(const allocation_hook_scope &) = delete;
  allocation_hook_scope &operator=(const allocation_hook_scope &) = delete;
  ~allocation_hook_scope() { set_allocation_hook(nullptr); }
};

}  // namespace zarp::testing

#endif
