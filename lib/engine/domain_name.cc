// Host name of a URL-like text: the part after the scheme's "://", without a
// leading "www.", up to the port or path.
//
// One pass over the text: the span before its first ':' or '/' is measured
// first, and the search for "://" goes on from there only when that span does
// not already settle it (it does for a text with neither byte, and for one
// whose first ':' opens "://"); a name behind a scheme is measured once more.
// The text's full length is never taken: only whether at most 3 bytes follow
// its start or the scheme. The output is a fixed 256-byte buffer, zero-filled
// behind the name, so at most 255 name bytes are kept. Nothing is allocated.
#include <cstring>

#include "zarp/engine.h"

namespace {

// ---- private helpers -------------------------------------------------------

constexpr size_t kNameMax = ZARP_DOMAIN_NAME_SIZE - 1;

// Texts this short are taken as they are: too short to hold a scheme.
constexpr size_t kShortText = 3;

// Copies the first min(n, kNameMax) bytes of text into out, zero-filled.
void put_name(char *out, const char *text, size_t n) {
  if (n > kNameMax) n = kNameMax;
  std::memcpy(out, text, n);
  std::memset(out + n, 0, ZARP_DOMAIN_NAME_SIZE - n);
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

void zarp_extract_domain_name(const char *text, char *out) {
  if (out == nullptr) return;
  if (text == nullptr) {
    put_name(out, "", 0);
    return;
  }
  const size_t n = strnlen(text, kShortText + 1);
  if (n <= kShortText) {
    put_name(out, text, n);
    return;
  }
  // No "://" starts before the first ':', so the first separator either ends
  // the text, opens the scheme's end, or is where the search resumes.
  const size_t first = std::strcspn(text, ":/");
  const char *scheme_end = nullptr;
  if (text[first] == ':' && text[first + 1] == '/' && text[first + 2] == '/')
    scheme_end = text + first;
  else if (text[first] != '\0')
    scheme_end = std::strstr(text + first + 1, "://");
  if (scheme_end == nullptr) {
    // The name is the text itself, or the text past "www." (which holds no
    // separator), and ends at the first separator.
    if (std::strncmp(text, "www.", 4) == 0)
      put_name(out, text + 4, first - 4);
    else
      put_name(out, text, first);
    return;
  }
  const char *name = scheme_end + 3;
  const size_t rest = strnlen(name, kShortText + 1);
  if (rest <= kShortText) {
    put_name(out, name, rest);
    return;
  }
  if (std::strncmp(name, "www.", 4) == 0) name += 4;
  put_name(out, name, std::strcspn(name, ":/"));
}

}  // extern "C"
