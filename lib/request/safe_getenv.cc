// Environment lookups that accept only simple word-like values.
//
// A value is handed out only when it is made of letters, digits, "_" and "-",
// so that a host can put it into names and paths without quoting; anything
// else falls back to the caller's default.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "zarp/request.h"

// ---- private helpers --------------------------------------------------------

namespace {

bool is_word(const char *v) {
  if (!v || !v[0]) return false;
  for (; *v; ++v) {
    unsigned char c = static_cast<unsigned char>(*v);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// ---- public functions -------------------------------------------------------

char *zarp_getenv(const char *name, const char *fallback) {
  if (!name || !name[0]) return nullptr;
  const char *v = std::getenv(name);
  if (is_word(v)) return strdup(v);
  if (fallback && fallback[0]) return strdup(fallback);
  return nullptr;
}
