// Host name of a URL-like text: the part after the scheme's "://", without a
// leading "www.", up to the port or path.
//
// One pass over the text to measure it, one search for "://" and one for the
// end of the name; the output is a fixed 256-byte buffer, zero-filled behind
// the name, so at most 255 name bytes are kept. Nothing is allocated.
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
  const size_t n = std::strlen(text);
  if (n <= kShortText) {
    put_name(out, text, n);
    return;
  }
  const char *scheme_end = std::strstr(text, "://");
  const char *name = scheme_end == nullptr ? text : scheme_end + 3;
  const size_t rest = n - static_cast<size_t>(name - text);
  if (rest <= kShortText) {
    put_name(out, name, rest);
    return;
  }
  if (std::strncmp(name, "www.", 4) == 0) name += 4;
  put_name(out, name, std::strcspn(name, ":/"));
}

}  // extern "C"
