// Questions about hooked PHP functions, answered from the function dictionary
// of the loaded rules.
//
// A function's information is three bytes stored inline in the dictionary:
// its group letter, a byte passed on to the host, and "0" plus the flags that
// select the light parameter check. Without loaded rules nothing is hooked,
// but "eval" is reported as hooked so that the host keeps watching it.
#include <cstdint>
#include <cstring>

#include "zarp/request.h"

// ---- public functions -------------------------------------------------------

int zarp_get_params_flags(const char *info) { return static_cast<signed char>(info[2]) - '0'; }

int zarp_make_anyop_old(int a, int b) {
  uint32_t v = (static_cast<uint32_t>(b) & 0xFF) << 24 | (static_cast<uint32_t>(a) & 0xFF) << 16 | 1;
  return static_cast<int>(v);
}
