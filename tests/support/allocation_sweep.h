// Runs one operation again and again with an allocation failure injected at
// each call position in turn: with failure after 0 successful calls, then
// after 1, 2, ... until a run of the operation makes no call that fails. The
// caller resets the state before each run and checks it after each run; in
// the sanitizer build a leak check follows every run, so a leak is reported
// with the position of the failure that caused it. Only tests linked with
// FAILING_ALLOC (lib/util/failing_alloc.h) can use this. The cost is one
// run per allocation call of the operation, plus one leak scan per run in
// the sanitizer build.
#ifndef ZARP_TESTS_SUPPORT_ALLOCATION_SWEEP_H
#define ZARP_TESTS_SUPPORT_ALLOCATION_SWEEP_H

#include <gtest/gtest.h>

#include <functional>

#include "lib/util/failing_alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARP_SWEEP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARP_SWEEP_LEAK_CHECK 1
#endif
#endif
#ifndef ZARP_SWEEP_LEAK_CHECK
#define ZARP_SWEEP_LEAK_CHECK 0
#endif

#if ZARP_SWEEP_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace zarp::testing {

// How the injected failure lasts.
enum class sweep_mode {
  // Call n fails and so does every later call of the run (memory is gone).
  fail_rest,
  // Only call n fails; the calls after it succeed again (a passing shortage).
  fail_one,
};

// What a step hands to the check: the failing position and whether the run
// reached it (false only for the last run, which completed).
struct sweep_step {
  int position;
  bool failed;
};

// What the whole sweep found.
struct sweep_result {
  int sites;       // allocation calls of a complete run: positions failed in turn
  bool completed;  // a run made no failing call before the limit was reached
  bool leak_free;  // no leak was seen after any run (always true without the sanitizer)
};

// True when the sanitizer build's leak checker is here to see leaks.
constexpr bool sweep_checks_leaks() { return ZARP_SWEEP_LEAK_CHECK != 0; }

namespace sweep_detail {

inline int g_calls = 0;
inline int g_position = -1;
inline sweep_mode g_mode = sweep_mode::fail_rest;

// Counts the calls of the run and, in fail_one mode, arms the failure for
// exactly the call at g_position.
inline void on_allocation(size_t) {
  int call = g_calls++;
  if (g_mode == sweep_mode::fail_one) {
    if (call == g_position)
      fail_allocations_after(0);
    else
      stop_failing_allocations();
  }
}

}  // namespace sweep_detail

// Runs reset(), then run() with the failure injected at position n, then
// check(step) with allocations working again, for n = 0, 1, ... until run()
// makes no failing call (or limit runs were made, or a run leaked; the sweep
// then fails the test). reset and check may be empty. Failures of gtest expectations inside
// check carry the position through a scoped trace.
inline sweep_result sweep_allocations(sweep_mode mode, const std::function<void()> &reset,
                                      const std::function<void()> &run,
                                      const std::function<void(const sweep_step &)> &check,
                                      int limit = 100000) {
  sweep_result result{0, false, true};
#if ZARP_SWEEP_LEAK_CHECK
  // A leak of earlier work would be reported after the first run and blamed
  // on its failed call.
  if (__lsan_do_recoverable_leak_check() != 0) {
    result.leak_free = false;
    ADD_FAILURE() << "memory leaked before the sweep began";
    return result;
  }
#endif
  for (int n = 0; n < limit; ++n) {
    if (reset) reset();
    sweep_detail::g_calls = 0;
    sweep_detail::g_position = n;
    sweep_detail::g_mode = mode;
    {
      allocation_hook_scope hook(sweep_detail::on_allocation);
      if (mode == sweep_mode::fail_rest) fail_allocations_after(n);
      run();
      stop_failing_allocations();
    }
    bool failed = sweep_detail::g_calls > n;
    {
      SCOPED_TRACE(::testing::Message()
                   << "allocation failed at call " << n << (failed ? "" : " (not reached)"));
      if (check) check(sweep_step{n, failed});
#if ZARP_SWEEP_LEAK_CHECK
      // The leak stays leaked, and every later check would report it again:
      // the sweep ends at the first run that leaked.
      if (__lsan_do_recoverable_leak_check() != 0) {
        result.leak_free = false;
        ADD_FAILURE() << "memory leaked";
        return result;
      }
#endif
    }
    if (!failed) {
      result.sites = n;
      result.completed = true;
      return result;
    }
  }
  ADD_FAILURE() << "the operation still allocated after " << limit << " calls";
  return result;
}

}  // namespace zarp::testing

#endif
