// One run of a compiled PCRE pattern, as every engine check makes it: an
// output vector of 30 ints, start offset 0, and any PCRE error counted as no
// match. A missing pattern or subject, or a negative length, is no match.
#ifndef ZARP_LIB_ENGINE_PCRE_MATCH_H
#define ZARP_LIB_ENGINE_PCRE_MATCH_H

#include <pcre.h>

namespace zarp::engine {

constexpr int kOvectorSize = 30;
constexpr int kAnchoredOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kUnanchoredOptions = PCRE_NO_START_OPTIMIZE;

inline bool pcre_matches(const void *pattern, const void *extra, const char *subject, int len,
                         int options) {
  if (pattern == nullptr || subject == nullptr || len < 0) return false;
  int ovector[kOvectorSize];
  return pcre_exec(static_cast<const pcre *>(pattern), static_cast<const pcre_extra *>(extra),
                   subject, len, 0, options, ovector, kOvectorSize) > 0;
}

}  // namespace zarp::engine

#endif
