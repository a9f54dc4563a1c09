// The hooked call's stored parameters and the current script's directory, as
// the engine's checks read them.
//
// The parameter count and lengths are process-wide variables that the host
// may also write, so they are clamped here to what the static buffers hold:
// at most ZARP_PARAM_MAX parameters, each at most ZARP_PARAM_VALUE_MAX bytes.
// No check can then read outside zarp_param_buffers.
#ifndef ZARP_LIB_ENGINE_CALL_PARAMS_H
#define ZARP_LIB_ENGINE_CALL_PARAMS_H

#include <cstring>

#include "zarp/request.h"

namespace zarp::engine {

// Number of stored parameters that the checks read, 0 to ZARP_PARAM_MAX.
inline int param_total() {
  int n = zarp_param_count;
  if (n < 0) return 0;
  return n > ZARP_PARAM_MAX ? ZARP_PARAM_MAX : n;
}

// Value area of parameter i (0 <= i < param_total()), NUL-terminated.
inline const char *param_text(int i) { return zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN; }

// Recorded length of parameter i, clamped to 0 .. ZARP_PARAM_VALUE_MAX.
inline int param_len(int i) {
  int n = zarp_param_lens[i];
  if (n < 0) return 0;
  return n > ZARP_PARAM_VALUE_MAX ? ZARP_PARAM_VALUE_MAX : n;
}

// Writes into dir (ZARP_PATH_SIZE bytes) the current script's directory: its
// name up to its last '/', or "/" when that '/' is the first byte (a script
// in the root directory). A name without '/' gives no_slash (a short
// constant). Returns dir.
inline const char *script_directory(char *dir, const char *no_slash) {
  size_t slash = strnlen(zarp_cur_php_fname, ZARP_PATH_SIZE - 1);
  while (slash > 0 && zarp_cur_php_fname[slash - 1] != '/') --slash;
  if (slash == 0) {
    std::strcpy(dir, no_slash);
  } else if (slash == 1) {
    std::strcpy(dir, "/");
  } else {
    std::memcpy(dir, zarp_cur_php_fname, slash - 1);
    dir[slash - 1] = '\0';
  }
  return dir;
}

}  // namespace zarp::engine

#endif
