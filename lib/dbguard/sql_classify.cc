// Classification of SQL statements on raw bytes: is it a write (its first word
// is INSERT, UPDATE or REPLACE), and is it an INSERT of one of the package's
// own option rows (first column and first value's key prefix named by an
// exclude entry of the active marker set).
//
// Nothing is decoded, unescaped or parsed beyond fixed patterns; a statement
// that does not fit a pattern gives 0. The owned-option test reads at most the
// first 256 bytes and costs that window times the exclude entries (at most 64).
#include <cstring>
#include <string_view>

#include "lib/dbguard/marker_set.h"

namespace zarp {

namespace {

// ---- records ---------------------------------------------------------------

// Byte classes, one bit each, from one table.

enum : uint8_t {
  cls_space = 1,        // tab, line feed, carriage return, space
  cls_word = 2,         // letter, digit, "_"
  cls_ident = 4,        // word characters and "$"
  cls_table = 8,        // identifier characters, backquote, ".", ",", ")", white space
  cls_column_list = 16  // identifier characters, backquote, ".", ",", white space
};

constexpr auto kByteClasses = [] {
  struct table {
    uint8_t c[256];
  } t{};
  for (int b = 0; b < 256; ++b) {
    bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    bool digit = b >= '0' && b <= '9';
    bool space = b == '\t' || b == '\n' || b == '\r' || b == ' ';
    bool word = letter || digit || b == '_';
    bool ident = word || b == '$';
    bool list = ident || space || b == '`' || b == '.' || b == ',';
    t.c[b] = static_cast<uint8_t>((space ? cls_space : 0) | (word ? cls_word : 0) |
                                  (ident ? cls_ident : 0) | (list || b == ')' ? cls_table : 0) |
                                  (list ? cls_column_list : 0));
  }
  return t;
}();

constexpr size_t kOwnedWindow = 256;  // bytes of a statement the owned-option test reads

// ---- private helpers -------------------------------------------------------

bool has_class(unsigned char c, uint8_t cls) { return (kByteClasses.c[c] & cls) != 0; }

// Case-insensitive equality of n bytes (both sides folded).
bool equal_folded(const unsigned char *a, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (fold_byte(a[i]) != fold_byte(b[i])) return false;
  return true;
}

// A cursor over the owned-option window; every read checks the end.
struct window_cursor {
  const unsigned char *p;
  size_t size;
  size_t i;

  bool at_end() const { return i >= size; }
  bool next_is(unsigned char c) const { return i < size && p[i] == c; }
  void skip(uint8_t cls) {
    while (i < size && has_class(p[i], cls)) ++i;
  }
  bool word(std::string_view w) {
    if (size - i < w.size() ||
        !equal_folded(p + i, reinterpret_cast<const unsigned char *>(w.data()), w.size()))
      return false;
    i += w.size();
    return true;
  }
};

// Whether exclude entry e of the set names the column (case-insensitively).
bool entry_column_is(const zarp_marker_set *set, int e, const unsigned char *name, size_t n) {
  return set->exclude_column_length[e] == n &&
         equal_folded(set->exclude_storage + set->exclude_column_offset[e], name, n);
}

}  // namespace

}  // namespace zarp

// ---- public functions ------------------------------------------------------

using namespace zarp;

extern "C" {

int zarp_sql_first_word_is(const char *text, size_t len, const char *word) {
  if (word == nullptr || (text == nullptr && len != 0)) return 0;
  size_t n = std::strlen(word);
  if (len < n) return 0;
  const auto *t = reinterpret_cast<const unsigned char *>(text);
  if (!equal_folded(t, reinterpret_cast<const unsigned char *>(word), n)) return 0;
  return len == n || !has_class(t[n], cls_word) ? 1 : 0;
}

int zarp_sql_is_write(const char *text, size_t len) {
  if (text == nullptr) return 0;
  size_t i = 0;
  while (i < len && (has_class(static_cast<unsigned char>(text[i]), cls_space) || text[i] == '('))
    ++i;
  if (i == len) return 0;
  const char *rest = text + i;
  size_t left = len - i;
  return zarp_sql_first_word_is(rest, left, "INSERT") ||
                 zarp_sql_first_word_is(rest, left, "UPDATE") ||
                 zarp_sql_first_word_is(rest, left, "REPLACE")
             ? 1
             : 0;
}

int zarp_sql_is_owned_option_write(const char *text, size_t len) {
  if (text == nullptr || len == 0) return 0;
  const published_set *ps = marker_set_active();
  const zarp_marker_set *set = ps ? &ps->set : nullptr;
  window_cursor c{reinterpret_cast<const unsigned char *>(text),
                  len < kOwnedWindow ? len : kOwnedWindow, 0};

  c.skip(cls_space);
  if (!c.word("INSERT")) return 0;
  // Table part, up to the first "(".
  while (!c.at_end() && c.p[c.i] != '(') {
    if (!has_class(c.p[c.i], cls_table)) return 0;
    ++c.i;
  }
  if (c.at_end()) return 0;
  ++c.i;
  c.skip(cls_space);
  bool quoted = c.next_is('`');
  if (quoted) ++c.i;
  size_t name_start = c.i;
  c.skip(cls_ident);
  const unsigned char *name = c.p + name_start;
  size_t name_length = c.i - name_start;
  if (name_length == 0) return 0;

  if (set) {
    bool any = false;
    for (int e = 0; e < set->exclude_count && !any; ++e)
      any = entry_column_is(set, e, name, name_length);
    if (!any) return 0;
  } else if (name_length != kBuiltinExcludeColumn.size() ||
             !equal_folded(name,
                           reinterpret_cast<const unsigned char *>(kBuiltinExcludeColumn.data()),
                           name_length)) {
    return 0;
  }

  if (quoted) {
    if (!c.next_is('`')) return 0;
    ++c.i;
  }
  c.skip(cls_space);
  if (c.next_is(',')) {
    ++c.i;
    c.skip(cls_column_list);
  }
  if (!c.next_is(')')) return 0;
  ++c.i;
  c.skip(cls_space);
  if (!c.word("VALUES")) return 0;
  c.skip(cls_space);
  if (!c.next_is('(')) return 0;
  ++c.i;
  c.skip(cls_space);
  if (!c.next_is('\'')) return 0;
  ++c.i;

  // Key test: the value's first bytes against the key prefix, case kept.
  size_t room = c.size - c.i;
  const unsigned char *value = c.p + c.i;
  if (!set)
    return kBuiltinExcludeKey.size() <= room &&
                   std::memcmp(value, kBuiltinExcludeKey.data(), kBuiltinExcludeKey.size()) == 0
               ? 1
               : 0;
  for (int e = 0; e < set->exclude_count; ++e) {
    if (!entry_column_is(set, e, name, name_length)) continue;
    size_t k = set->exclude_key_length[e];
    if (k <= room && std::memcmp(value, set->exclude_storage + set->exclude_key_offset[e], k) == 0)
      return 1;
  }
  return 0;
}

}  // extern "C"
