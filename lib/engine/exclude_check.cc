// Exclusion-list test: does a file named by a hooked call's parameter match
// the administrator's exclusion pattern.
//
// Each non-empty parameter is resolved to its canonical path against the
// current script's directory (one realpath) and matched once, unanchored,
// against the compiled exclusion pattern; the first match decides. At most
// ten parameters; path buffers on the stack, nothing allocated.
#include <cstring>

#include "lib/engine/call_params.h"
#include "lib/engine/pcre_match.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/strutil.h"

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_check_exclude_list(void) {
  const void *pattern = zarp_exclude_pattern;
  if (zarp_exclude_list_opt == 0 || pattern == nullptr) return 0;
  const int n = zarp::engine::param_total();
  if (n == 0) return 0;
  char base[ZARP_PATH_SIZE];
  zarp::engine::script_directory(base, "/");
  for (int i = 0; i < n; ++i) {
    if (zarp::engine::param_len(i) < 1) continue;
    const char *text = zarp::engine::param_text(i);
    char resolved[ZARP_PATH_SIZE];
    // Not resolvable (missing, or too long): the text itself is matched.
    const char *real =
        zarp_translate_to_real_path(text, base, resolved, ZARP_PATH_SIZE) == 0 ? resolved : text;
    if (zarp::engine::pcre_matches(pattern, nullptr, real, static_cast<int>(std::strlen(real)),
                                   zarp::engine::kUnanchoredOptions))
      return 1;
  }
  return 0;
}

}  // extern "C"
