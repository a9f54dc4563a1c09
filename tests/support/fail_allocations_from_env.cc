// For a program built with the allocation wrap of lib/util/failing_alloc.h:
// before main runs, fails the program's allocations after the number of
// successful calls given in ZARP_FAIL_ALLOCATIONS_AFTER (none when unset), or
// only the one call numbered by ZARP_FAIL_ONE_ALLOCATION (from 0), so that a
// test can run the whole program with memory running out, or short once, at
// each allocation in turn.
#include <cstdlib>

#include "lib/util/failing_alloc.h"

namespace {

int g_calls = 0;
int g_only = -1;

// Arms the failure for exactly call g_only.
void fail_only_one(size_t) {
  if (g_calls++ == g_only)
    zarp::testing::fail_allocations_after(0);
  else
    zarp::testing::stop_failing_allocations();
}

struct fail_from_environment {
  fail_from_environment() {
    if (const char *n = std::getenv("ZARP_FAIL_ALLOCATIONS_AFTER"))
      zarp::testing::fail_allocations_after(std::atoi(n));
    if (const char *n = std::getenv("ZARP_FAIL_ONE_ALLOCATION")) {
      g_only = std::atoi(n);
      zarp::testing::set_allocation_hook(fail_only_one);
    }
  }
} g_fail_from_environment;

}  // namespace
