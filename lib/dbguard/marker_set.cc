// Marker sets: adding literals and exclude entries, finalization into first-
// byte buckets with the worst-case scan cost, the built-in set and the status
// messages.
//
// The limits keep one set a flat record and bound the search: at most 64
// literals of at most 32 bytes, at most 8 per first byte, and trying every
// literal of one bucket at one text position costs at most 32 byte comparisons.
#include <cstring>
#include <iterator>
#include <string_view>

#include "lib/dbguard/marker_set.h"

namespace zarp {

namespace {

// ---- records ---------------------------------------------------------------

// Message of each status code, indexed by the code.
constexpr const char *kStatusMessages[] = {
    "ok",
    "no file",
    "cannot be opened",
    "not a regular file",
    "not owned by root",
    "group- or world-writable",
    "larger than 32768 bytes",
    "read error",
    "contains a NUL byte",
    "missing or unsupported format header",
    "no literals",
    "literal longer than 32 bytes",
    "more than 64 literals",
    "literal with a leading or trailing blank",
    "worst-case scan cost over the budget",
    "more than 8 literals sharing one first byte",
    "invalid exclude entry (exclude <column> <key-prefix>, at most 64 of at most 128 bytes)",
    "out of memory",
};
static_assert(std::size(kStatusMessages) == ZARP_MARKERS_NO_MEMORY + 1);

// ---- private helpers -------------------------------------------------------

std::string_view literal_text(const zarp_marker_set *set, const zarp_marker_literal &lit) {
  return {reinterpret_cast<const char *>(set->literal_storage) + lit.offset, lit.length};
}

// Unsigned byte order over the shorter length; on a tie the shorter one first.
bool literal_less(const zarp_marker_set *set, const zarp_marker_literal &a,
                  const zarp_marker_literal &b) {
  size_t n = a.length < b.length ? a.length : b.length;
  int c = std::memcmp(set->literal_storage + a.offset, set->literal_storage + b.offset, n);
  return c < 0 || (c == 0 && a.length < b.length);
}

size_t common_prefix(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// ---- internal functions ----------------------------------------------------

void marker_set_clear(zarp_marker_set *set) { std::memset(set, 0, sizeof *set); }

int marker_set_add_exclude(zarp_marker_set *set, std::string_view column, std::string_view key) {
  if (column.empty() || key.empty() || column.size() + key.size() > ZARP_MARKERS_MAX_EXCLUDE_LEN ||
      set->exclude_count >= ZARP_MARKERS_MAX_EXCLUDES)
    return ZARP_MARKERS_BAD_EXCLUDE;
  // 64 entries of at most 128 bytes always fit the 8192 bytes of storage.
  size_t at = set->exclude_bytes;
  int i = set->exclude_count;
  std::memcpy(set->exclude_storage + at, column.data(), column.size());
  std::memcpy(set->exclude_storage + at + column.size(), key.data(), key.size());
  set->exclude_column_offset[i] = static_cast<uint16_t>(at);
  set->exclude_column_length[i] = static_cast<uint8_t>(column.size());
  set->exclude_key_offset[i] = static_cast<uint16_t>(at + column.size());
  set->exclude_key_length[i] = static_cast<uint8_t>(key.size());
  set->exclude_bytes = static_cast<uint16_t>(at + column.size() + key.size());
  set->exclude_count = static_cast<uint8_t>(i + 1);
  return ZARP_MARKERS_OK;
}

int marker_set_build_builtin(published_set *ps) {
  marker_set_clear(&ps->set);
  for (std::string_view lit : kBuiltinLiterals) {
    int st = zarp_db_markers_add(&ps->set, lit.data(), lit.size());
    if (st != ZARP_MARKERS_OK) return st;
  }
  int st = marker_set_add_exclude(&ps->set, kBuiltinExcludeColumn, kBuiltinExcludeKey);
  if (st == ZARP_MARKERS_OK) st = zarp_db_markers_finalize(&ps->set);
  if (st != ZARP_MARKERS_OK) return st;
  marker_filter_build(&ps->set, &ps->filter);
  return ZARP_MARKERS_OK;
}

const published_set *marker_set_fallback() {
  // Built on first use; C++ makes the initialisation thread-safe, and the set
  // is never changed afterwards.
  static const published_set fallback = [] {
    published_set ps;
    marker_set_build_builtin(&ps);
    return ps;
  }();
  return &fallback;
}

}  // namespace zarp

// ---- public functions ------------------------------------------------------

using namespace zarp;

extern "C" {

const char *zarp_db_markers_status_str(int code) {
  if (code < 0 || code > ZARP_MARKERS_NO_MEMORY) return "unknown error";
  return kStatusMessages[code];
}

int zarp_db_markers_add(zarp_marker_set *set, const char *literal, size_t length) {
  if (set == nullptr || literal == nullptr || length == 0) return -1;
  if (length > ZARP_MARKERS_MAX_LITERAL_LEN) return ZARP_MARKERS_LITERAL_TOO_LONG;
  unsigned char folded[ZARP_MARKERS_MAX_LITERAL_LEN];
  for (size_t i = 0; i < length; ++i) folded[i] = fold_byte(static_cast<unsigned char>(literal[i]));
  std::string_view text(reinterpret_cast<const char *>(folded), length);
  for (int i = 0; i < set->literal_count; ++i)
    if (literal_text(set, set->literals[i]) == text) return ZARP_MARKERS_OK;
  if (set->literal_count >= ZARP_MARKERS_MAX_LITERALS) return ZARP_MARKERS_TOO_MANY_LITERALS;
  // 64 literals of at most 32 bytes always fit the 2048 bytes of storage.
  zarp_marker_literal &lit = set->literals[set->literal_count];
  lit.offset = set->literal_bytes;
  lit.length = static_cast<uint16_t>(length);
  std::memcpy(set->literal_storage + set->literal_bytes, folded, length);
  set->literal_bytes = static_cast<uint16_t>(set->literal_bytes + length);
  set->literal_count = static_cast<uint8_t>(set->literal_count + 1);
  set->ready = 0;
  return ZARP_MARKERS_OK;
}

int zarp_db_markers_finalize(zarp_marker_set *set) {
  if (set == nullptr || set->literal_count > ZARP_MARKERS_MAX_LITERALS) return -1;
  set->ready = 0;
  int n = set->literal_count;
  // A caller-built record is checked before its offsets are used.
  for (int i = 0; i < n; ++i) {
    const zarp_marker_literal &lit = set->literals[i];
    if (lit.length == 0 || lit.length > ZARP_MARKERS_MAX_LITERAL_LEN ||
        lit.offset > ZARP_MARKERS_LITERAL_STORAGE - lit.length)
      return -1;
  }
  // Stable insertion sort: at most 64 literals.
  for (int i = 1; i < n; ++i) {
    zarp_marker_literal cur = set->literals[i];
    int j = i;
    for (; j > 0 && literal_less(set, cur, set->literals[j - 1]); --j)
      set->literals[j] = set->literals[j - 1];
    set->literals[j] = cur;
  }
  std::memset(set->bucket_count, 0, sizeof set->bucket_count);
  std::memset(set->bucket_start, 0, sizeof set->bucket_start);
  std::memset(set->bucket_order, 0, sizeof set->bucket_order);
  for (int i = 0; i < n; ++i) ++set->bucket_count[set->literal_storage[set->literals[i].offset]];
  int running = 0;
  for (int b = 0; b < 256; ++b) {
    set->bucket_start[b] = static_cast<uint8_t>(running);
    running += set->bucket_count[b];
  }
  uint8_t next[256];
  std::memcpy(next, set->bucket_start, sizeof next);
  for (int i = 0; i < n; ++i)
    set->bucket_order[next[set->literal_storage[set->literals[i].offset]]++] =
        static_cast<uint8_t>(i);

  uint32_t max_cost = 0;
  for (int b = 0; b < 256; ++b) {
    int count = set->bucket_count[b];
    if (count == 0) continue;
    if (count > ZARP_MARKERS_MAX_PER_FIRST_BYTE) return ZARP_MARKERS_BUCKET_FULL;
    const uint8_t *order = set->bucket_order + set->bucket_start[b];
    for (int a = 0; a < count; ++a) {
      std::string_view la = literal_text(set, set->literals[order[a]]);
      uint32_t cost = 0;
      for (int c = 0; c < count; ++c)
        cost +=
            static_cast<uint32_t>(common_prefix(la, literal_text(set, set->literals[order[c]])));
      if (cost > max_cost) max_cost = cost;
    }
  }
  set->max_scan_cost = max_cost;
  if (max_cost > ZARP_MARKERS_MAX_SCAN_COST) return ZARP_MARKERS_SCAN_COST;
  set->ready = 1;
  return ZARP_MARKERS_OK;
}

}  // extern "C"
