// False-positive path test: does a file named by a hooked call's parameter
// lie at a path listed as a known false positive.
//
// A target is resolved to its canonical path against the current script's
// directory (one realpath); then two suffix searches in the path set, one for
// the path and one for its directory. Only parameters of at least 5 bytes
// take part, so short values cost no file system work. Path buffers are on the
// stack; nothing is allocated.
#include <cstdint>
#include <cstring>

#include "lib/engine/call_params.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/rev_set.h"
#include "zarp/strutil.h"

namespace {

// ---- private helpers -------------------------------------------------------

// Shorter parameters cannot name a listed path worth a lookup.
constexpr int kMinTargetLen = 5;

bool set_has_suffix_of(const zarp_rev_ordered_set *set, const char *text, size_t len) {
  return zarp_rev_ordered_find_partial(set, text, static_cast<uint32_t>(len)) >= 0;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_target_detection_by_map_reverse(const char *target, const zarp_rev_ordered_set *set) {
  if (target == nullptr || set == nullptr) return 0;
  char base[ZARP_PATH_SIZE];
  zarp::engine::script_directory(base, "/");
  char resolved[ZARP_PATH_SIZE];
  const char *real = resolved;
  size_t len = 0;
  if (zarp_translate_to_real_path(target, base, resolved, ZARP_PATH_SIZE) == 0) {
    len = std::strlen(resolved);
  } else {
    // Not resolvable (missing, or too long): the text itself is matched.
    real = target;
    len = std::strlen(target);
    if (len > UINT32_MAX) return 0;  // no set member can be that long
  }
  if (set_has_suffix_of(set, real, len)) return 1;
  // The directory the target lies in: a listed directory covers its files,
  // existing or not.
  while (len > 0 && real[len - 1] != '/') --len;
  if (len == 0) return 0;
  return set_has_suffix_of(set, real, len - 1) ? 1 : 0;
}

int zarp_target_fpa_postivie_detection_by_map_reverse(void) {
  const zarp_rev_ordered_set *targets = zarp_fp_targets;
  if (targets == nullptr) return 0;
  const int n = zarp::engine::param_total();
  for (int i = 0; i < n; ++i) {
    if (zarp::engine::param_len(i) < kMinTargetLen) continue;
    if (zarp_target_detection_by_map_reverse(zarp::engine::param_text(i), targets) == 1) return 1;
  }
  return 0;
}

}  // extern "C"
