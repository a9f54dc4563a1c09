// Plain forms of the marker search, kept as the reference that the fast search
// is checked against in tests and in the differential fuzz target.
//
// reference_search_set is the one-pass bucket scan written as directly as
// possible; reference_search_builtin is the search without an active set: one
// leftmost case-insensitive search per built-in literal, then the hex run.
#ifndef ZARP_DBGUARD_MARKER_SEARCH_REFERENCE_H
#define ZARP_DBGUARD_MARKER_SEARCH_REFERENCE_H

#include <cstddef>
#include <cstdint>

#include "lib/dbguard/marker_set.h"

namespace zarp {

inline bool reference_hex_escape_at(const unsigned char *t, size_t len, size_t p) {
  return t[p] == '\\' && p + 1 < len && (t[p + 1] == 'x' || t[p + 1] == 'X');
}

// The hex-run rule over the whole text: 1 with the run, or 0.
inline int reference_hex_run(const unsigned char *t, size_t len, zarp_marker_hit *hit) {
  int count = 0;
  size_t first = 0;
  for (size_t p = 0; p < len; ++p) {
    if (t[p] != '\\') continue;
    if (p + 1 == len) return 0;
    if (!reference_hex_escape_at(t, len, p)) continue;
    if (count++ == 0) first = p;
    if (count == 8) {
      *hit = {first, p + 2 - first};
      return 1;
    }
  }
  return 0;
}

inline int reference_search_set(const zarp_marker_set *set, const unsigned char *t, size_t len,
                                zarp_marker_hit *hit) {
  int count = 0;
  size_t first = 0, end = 0;
  bool complete = false;
  for (size_t p = 0; p < len; ++p) {
    unsigned char c = fold_byte(t[p]);
    size_t best = 0;
    for (int j = 0; j < set->bucket_count[c]; ++j) {
      const zarp_marker_literal &lit = set->literals[set->bucket_order[set->bucket_start[c] + j]];
      if (lit.length > len - p) continue;
      bool match = true;
      for (size_t i = 1; i < lit.length && match; ++i)
        match = fold_byte(t[p + i]) == set->literal_storage[lit.offset + i];
      if (match && lit.length > best) best = lit.length;
    }
    if (best != 0) {
      *hit = {p, best};
      return 1;
    }
    if (!complete && t[p] == '\\') {
      if (p == len - 1) return 0;
      if (t[p + 1] == 'x' || t[p + 1] == 'X') {
        if (++count == 1) first = p;
        if (count == 8) {
          end = p + 2;
          complete = true;
        }
      }
    }
  }
  if (!complete) return 0;
  *hit = {first, end - first};
  return 1;
}

inline int reference_search_builtin(const unsigned char *t, size_t len, zarp_marker_hit *hit) {
  bool found = false;
  size_t best_pos = 0, best_len = 0;
  for (std::string_view lit : kBuiltinLiterals) {
    if (lit.size() > len) continue;
    size_t last = len - lit.size();
    if (found && best_pos < last) last = best_pos;
    for (size_t p = 0; p <= last; ++p) {
      size_t i = 0;
      while (i < lit.size() && fold_byte(t[p + i]) == static_cast<unsigned char>(lit[i])) ++i;
      if (i < lit.size()) continue;
      if (!found || p < best_pos || (p == best_pos && lit.size() > best_len)) {
        found = true;
        best_pos = p;
        best_len = lit.size();
      }
      break;
    }
  }
  if (found) {
    *hit = {best_pos, best_len};
    return 1;
  }
  return reference_hex_run(t, len, hit);
}

}  // namespace zarp

#endif
