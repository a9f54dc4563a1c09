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
#include "zarp/rules.h"

// ---- public functions -------------------------------------------------------

char *zarp_is_function_hooked(const char *name, char *out) {
  if (!zarp_func_dict || !name) return nullptr;
  const void *info = map_get_(&zarp_func_dict->base, name);
  if (!info) return nullptr;
  std::memcpy(out, info, 3);
  return out;
}

int zarp_is_eval_in_func_list(void) {
  if (!zarp_func_dict) return 1;
  return map_get_(&zarp_func_dict->base, "eval") != nullptr;
}

int zarp_get_params_flags(const char *info) { return static_cast<signed char>(info[2]) - '0'; }

int zarp_make_anyop_old(int a, int b) {
  uint32_t v =
      (static_cast<uint32_t>(b) & 0xFF) << 24 | (static_cast<uint32_t>(a) & 0xFF) << 16 | 1;
  return static_cast<int>(v);
}
