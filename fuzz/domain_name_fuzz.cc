// Host names of arbitrary texts: the output buffer is an exact 256-byte heap
// block, so any write past it is caught; the name must be NUL-terminated
// within 255 bytes, zero-filled behind, and the same as a plain model of the
// extraction rules written over std::string.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/engine.h"

namespace {

constexpr size_t kNameMax = ZARP_DOMAIN_NAME_SIZE - 1;

std::string model_name(const std::string &text) {
  if (text.size() <= 3) return text;
  size_t scheme = text.find("://");
  std::string rest = scheme == std::string::npos ? text : text.substr(scheme + 3);
  if (rest.size() <= 3) return rest;
  if (rest.compare(0, 4, "www.") == 0) rest.erase(0, 4);
  rest = rest.substr(0, rest.find_first_of(":/"));
  return rest.substr(0, kNameMax);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The text is the input up to its first NUL, in a block of exactly that size.
  const void *nul = std::memchr(data, 0, size);
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  auto *text = static_cast<char *>(std::malloc(len + 1));
  std::memcpy(text, data, len);
  text[len] = '\0';
  auto *out = static_cast<char *>(std::malloc(ZARP_DOMAIN_NAME_SIZE));
  std::memset(out, 0x5a, ZARP_DOMAIN_NAME_SIZE);

  zarp_extract_domain_name(text, out);
  const size_t n = strnlen(out, ZARP_DOMAIN_NAME_SIZE);
  if (n > kNameMax) std::abort();
  for (size_t i = n; i < ZARP_DOMAIN_NAME_SIZE; ++i)
    if (out[i] != '\0') std::abort();
  if (std::string(out, n) != model_name(std::string(text, len))) std::abort();
  std::free(out);
  std::free(text);
  return 0;
}
