// For a program built with the allocation wrap of lib/util/failing_alloc.h:
// before main runs, fails the program's allocations after the number of
// successful calls given in ZARP_FAIL_ALLOCATIONS_AFTER (none when unset), so
// that a test can run the whole program with memory running out at each
// allocation in turn.
#include <cstdlib>

#include "lib/util/failing_alloc.h"

namespace {

struct fail_from_environment {
  fail_from_environment() {
    if (const char *n = std::getenv("ZARP_FAIL_ALLOCATIONS_AFTER"))
      zarp::testing::fail_allocations_after(std::atoi(n));
  }
} g_fail_from_environment;

}  // namespace
