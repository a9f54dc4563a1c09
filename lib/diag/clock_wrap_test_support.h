// Test support: a replacement for clock_gettime, installed with the linker
// option --wrap=clock_gettime, that counts every read the library makes and
// can pin CLOCK_MONOTONIC to a chosen value. Include it in exactly one source
// file of a test executable.
#ifndef ZARP_DIAG_CLOCK_WRAP_TEST_SUPPORT_H
#define ZARP_DIAG_CLOCK_WRAP_TEST_SUPPORT_H

#include <time.h>

#include <cstdint>

namespace zarp::testing {

inline int clock_reads = 0;
inline bool clock_pinned = false;
inline uint64_t clock_pinned_ns = 0;

// Pins the monotonic clock to ns and clears the read count.
inline void pin_clock(uint64_t ns) {
  clock_pinned = true;
  clock_pinned_ns = ns;
  clock_reads = 0;
}

}  // namespace zarp::testing

extern "C" int __real_clock_gettime(clockid_t clock, struct timespec *ts);

extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *ts) {
  ++zarp::testing::clock_reads;
  if (zarp::testing::clock_pinned && clock == CLOCK_MONOTONIC) {
    ts->tv_sec = static_cast<time_t>(zarp::testing::clock_pinned_ns / 1000000000u);
    ts->tv_nsec = static_cast<long>(zarp::testing::clock_pinned_ns % 1000000000u);
    return 0;
  }
  return __real_clock_gettime(clock, ts);
}

#endif
