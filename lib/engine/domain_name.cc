// Host name of a URL-like text: the part after the scheme's "://", without a
// leading "www.", up to the port or path.
//
// One pass over the text: the span before its first ':' or '/' is measured
// first, and the search for "://" goes on from there only when that span does
// not already settle it (it does for a text with neither byte, and for one
// whose first ':' opens "://"), from the next ':' and only when there is one;
// a name behind a scheme is measured once more. The text's full length is
// never taken: only whether at most 3 bytes follow its start or the scheme.
// The name is found in place; the public entry copies it into a fixed
// 256-byte buffer, zero-filled behind the name, so at most 255 name bytes are
// kept. Nothing is allocated.
#include <cstring>

#include "lib/engine/domain_name.h"
#include "zarp/engine.h"

namespace {

// ---- private helpers -------------------------------------------------------

constexpr size_t kNameMax = ZARP_DOMAIN_NAME_SIZE - 1;

// Texts this short are taken as they are: too short to hold a scheme.
constexpr size_t kShortText = 3;

// Length of text when it is at most kShortText bytes, else kShortText + 1;
// reads no byte past the NUL.
inline size_t short_length(const char *text) {
  size_t n = 0;
  while (n <= kShortText && text[n] != '\0') ++n;
  return n;
}

// text starts with "www." (the first byte that differs ends the test, so the
// NUL of a shorter text is the last byte read).
inline bool starts_with_www(const char *text) {
  return text[0] == 'w' && text[1] == 'w' && text[2] == 'w' && text[3] == '.';
}

// Copies the first min(n, kNameMax) bytes of text into out, zero-filled.
void put_name(char *out, const char *text, size_t n) {
  if (n > kNameMax) n = kNameMax;
  std::memcpy(out, text, n);
  std::memset(out + n, 0, ZARP_DOMAIN_NAME_SIZE - n);
}

}  // namespace

// ---- public functions ------------------------------------------------------

namespace zarp::engine {

domain_span domain_name_span(const char *text) {
  auto span = [](const char *from, size_t n) {
    return domain_span{from, n > kNameMax ? kNameMax : n};
  };
  const size_t n = short_length(text);
  if (n <= kShortText) return span(text, n);
  // No "://" starts before the first ':', so the first separator either ends
  // the text, opens the scheme's end, or is where the search resumes (at the
  // next ':', the only byte "://" can start with).
  const size_t first = std::strcspn(text, ":/");
  const char *scheme_end = nullptr;
  if (text[first] == ':' && text[first + 1] == '/' && text[first + 2] == '/') {
    scheme_end = text + first;
  } else if (text[first] != '\0') {
    const char *colon = std::strchr(text + first + 1, ':');
    if (colon != nullptr) scheme_end = std::strstr(colon, "://");
  }
  if (scheme_end == nullptr) {
    // The name is the text itself, or the text past "www." (which holds no
    // separator), and ends at the first separator.
    if (starts_with_www(text)) return span(text + 4, first - 4);
    return span(text, first);
  }
  const char *name = scheme_end + 3;
  const size_t rest = short_length(name);
  if (rest <= kShortText) return span(name, rest);
  if (starts_with_www(name)) name += 4;
  return span(name, std::strcspn(name, ":/"));
}

}  // namespace zarp::engine

extern "C" {

void zarp_extract_domain_name(const char *text, char *out) {
  if (out == nullptr) return;
  if (text == nullptr) {
    put_name(out, "", 0);
    return;
  }
  const zarp::engine::domain_span name = zarp::engine::domain_name_span(text);
  put_name(out, name.start, name.len);
}

}  // extern "C"
