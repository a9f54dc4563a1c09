// Internal view of the database write guard's marker sets, shared by the
// loader, the search and the classification.
//
// A set that readers may see is a `published_set`: the public flat record plus
// the search filter derived from it. Both are complete before the set is
// published and never change afterwards, so readers need no lock.
#ifndef ZARP_DBGUARD_MARKER_SET_H
#define ZARP_DBGUARD_MARKER_SET_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/dbguard/marker_filter.h"
#include "zarp/dbguard.h"

namespace zarp {

// Case folding of the write guard: ASCII A to Z onto a to z, all other bytes kept.
inline constexpr unsigned char fold_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The built-in markers, in their fixed order, and the built-in exclude entry.
inline constexpr std::string_view kBuiltinLiterals[] = {
    "eval(",      "base64_decode(",   "gzinflate(", "gzuncompress(",
    "str_rot13(", "create_function(", "<script",    "<iframe",
};
inline constexpr std::string_view kBuiltinExcludeColumn = "option_name";
inline constexpr std::string_view kBuiltinExcludeKey = "_transient_tessary_security_rules_";

struct published_set {
  zarp_marker_set set;
  marker_filter filter;
};

// Empties a set: no literals, no exclude entries, not ready.
void marker_set_clear(zarp_marker_set *set);

// Appends an exclude entry (column and key prefix both 1 or more bytes, together
// at most 128). Returns ZARP_MARKERS_OK, or ZARP_MARKERS_BAD_EXCLUDE when it
// does not fit.
int marker_set_add_exclude(zarp_marker_set *set, std::string_view column, std::string_view key);

// Clears `ps` and fills it with the built-in literals and exclude entry,
// finalized, with its filter. Returns ZARP_MARKERS_OK or the finalization's
// status.
int marker_set_build_builtin(published_set *ps);

// The set that the search uses when none is active: the built-in literals,
// built once on first use.
const published_set *marker_set_fallback();

// The active set, read with one acquire load; null when none is active.
const published_set *marker_set_active();

// Parses a markers file's bytes into `set` (cleared first) and finalizes it.
// Returns the status: ZARP_MARKERS_OK, or one of ZARP_MARKERS_NUL_BYTE to
// ZARP_MARKERS_BAD_EXCLUDE (the content statuses).
int markers_parse(const unsigned char *data, size_t size, zarp_marker_set *set);

// Searches with a finalized set and its filter (the body of zarp_sql_find_marker).
int marker_search(const published_set *ps, const unsigned char *text, size_t len,
                  zarp_marker_hit *hit);

// The same search in each of its forms: without the prefilter (the exact step
// at every position), and with it on SSSE3 and AVX2 (only on CPUs that have
// the instructions).
int marker_search_scalar(const published_set *ps, const unsigned char *text, size_t len,
                         zarp_marker_hit *hit);
int marker_search_ssse3(const published_set *ps, const unsigned char *text, size_t len,
                        zarp_marker_hit *hit);
int marker_search_avx2(const published_set *ps, const unsigned char *text, size_t len,
                       zarp_marker_hit *hit);

}  // namespace zarp

#endif
