// Parser of the markers file: a header line "zarp-db-markers 1", then one
// literal or exclude entry per line, with comments and blank lines anywhere.
//
// The parser works in place on the bytes read (at most 32768) and stops at
// the first fault with its status code; it allocates nothing.
#include <cstring>
#include <string_view>

#include "lib/dbguard/marker_set.h"
#include "lib/util/byte_reader.h"

namespace zarp {

namespace {

// ---- records ---------------------------------------------------------------

constexpr std::string_view kHeaderLine = "zarp-db-markers 1";
constexpr std::string_view kExcludeWord = "exclude";  // then a blank

// ---- private helpers -------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// "exclude", blanks, a column name without blanks, blanks, the key prefix
// (the rest of the line). The line neither begins nor ends with a blank.
int parse_exclude(std::string_view line, zarp_marker_set *set) {
  size_t i = skip_blanks(line, kExcludeWord.size());
  size_t column_start = i;
  while (i < line.size() && !is_blank(line[i])) ++i;
  std::string_view column = line.substr(column_start, i - column_start);
  std::string_view key = line.substr(skip_blanks(line, i));
  return marker_set_add_exclude(set, column, key);
}

}  // namespace

// ---- internal functions ----------------------------------------------------

int markers_parse(const unsigned char *data, size_t size, zarp_marker_set *set) {
  marker_set_clear(set);
  if (size == 0) return ZARP_MARKERS_BAD_HEADER;
  if (std::memchr(data, 0, size) != nullptr) return ZARP_MARKERS_NUL_BYTE;

  byte_reader in(data, size);
  std::string_view line;
  bool header_seen = false;
  while (in.line(&line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = skip_blanks(line, 0);
    if (first == line.size() || line[first] == '#') continue;  // blank or comment
    if (!header_seen) {
      if (line != kHeaderLine) return ZARP_MARKERS_BAD_HEADER;
      header_seen = true;
      continue;
    }
    if (is_blank(line.front()) || is_blank(line.back())) return ZARP_MARKERS_BLANK_EDGE;
    if (line.size() > kExcludeWord.size() + 1 && line.starts_with(kExcludeWord) &&
        is_blank(line[kExcludeWord.size()])) {
      int st = parse_exclude(line, set);
      if (st != ZARP_MARKERS_OK) return st;
      continue;
    }
    if (line.size() > ZARP_MARKERS_MAX_LITERAL_LEN) return ZARP_MARKERS_LITERAL_TOO_LONG;
    int st = zarp_db_markers_add(set, line.data(), line.size());
    if (st != ZARP_MARKERS_OK) return st;
  }
  if (!header_seen) return ZARP_MARKERS_BAD_HEADER;
  if (set->literal_count == 0) return ZARP_MARKERS_NO_LITERALS;
  return zarp_db_markers_finalize(set);
}

}  // namespace zarp
