// Reading the monotonic clock as one unsigned nanosecond count, the unit of
// every duration the diagnostics keep.
#ifndef ZARP_DIAG_MONOTONIC_CLOCK_H
#define ZARP_DIAG_MONOTONIC_CLOCK_H

#include <time.h>

#include <cstdint>

namespace zarp {

// Seconds times 1e9 plus nanoseconds of CLOCK_MONOTONIC; 0 if the clock
// cannot be read (it always can on Linux).
inline uint64_t monotonic_now_ns() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// now - start, or 0 when start lies after now (a stamp from elsewhere must
// not wrap a total around).
inline uint64_t elapsed_since(uint64_t start, uint64_t now) {
  return now > start ? now - start : 0;
}

}  // namespace zarp

#endif
