// Text helpers: bounded append into a fixed buffer, trimming, prefix test and
// case-insensitive substring search.
#include "zarp/strutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// ---- private helpers -------------------------------------------------------

// Folds only A-Z, whatever the locale, as file names are compared bytewise.
inline unsigned char fold_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

void zarp_strnadd(char *buf, const char *src, size_t src_len, size_t capacity, size_t *remaining) {
  if (buf == nullptr || remaining == nullptr || *remaining > capacity) return;
  size_t n = src_len < *remaining ? src_len : *remaining;
  char *at = buf + (capacity - *remaining);
  if (n > 0) std::memcpy(at, src, n);
  *remaining -= n;
  if (*remaining > 0) at[n] = '\0';
}

char *zarp_my_strtrim(const char *text) {
  if (text == nullptr) return nullptr;
  const unsigned char *begin = reinterpret_cast<const unsigned char *>(text);
  while (*begin != '\0' && std::isspace(*begin)) ++begin;
  const unsigned char *end = begin + std::strlen(reinterpret_cast<const char *>(begin));
  while (end > begin && std::isspace(end[-1])) --end;
  size_t len = static_cast<size_t>(end - begin);
  auto *out = static_cast<char *>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, begin, len);
  out[len] = '\0';
  return out;
}

int zarp_has_prefix(const char *text, const char *prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

int zarp_name_has_ci(const char *text, const char *part) {
  if (text == nullptr || part == nullptr || part[0] == '\0' || text[0] == '\0') return 0;
  const auto *t = reinterpret_cast<const unsigned char *>(text);
  const auto *p = reinterpret_cast<const unsigned char *>(part);
  // At most strlen(text) start positions, each compared for at most
  // strlen(part) bytes; once the text runs out mid-compare, no later start
  // can match either.
  for (size_t start = 0; t[start] != '\0'; ++start) {
    size_t i = 0;
    while (p[i] != '\0' && t[start + i] != '\0' && fold_ascii(t[start + i]) == fold_ascii(p[i]))
      ++i;
    if (p[i] == '\0') return 1;
    if (t[start + i] == '\0') return 0;
  }
  return 0;
}

}  // extern "C"
