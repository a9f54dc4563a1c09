// Lexical path normalisation and joining, real-path translation and the
// tenant prefix on arbitrary bytes: no read or write outside the buffers
// (exact-size heap copies, so AddressSanitizer sees every overrun), results
// always terminated within their buffers, and the same results as a plain
// string model of the normalisation and prefix rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/strutil.h"

namespace {

// The normalisation rules written out over std::string; nullopt-like "\x01"
// marks a result that does not fit.
std::string model_resolve(const std::string &src) {
  std::string out;
  for (size_t i = 0; i < src.size();) {
    auto at = [&](size_t k) { return i + k < src.size() ? src[i + k] : '\0'; };
    if (src[i] == '/') {
      if (at(1) == '/') {
        i += 1;
        continue;
      }
      if (at(1) == '.' && at(2) == '/') {
        i += 2;
        continue;
      }
      if (at(1) == '.' && at(2) == '.' && at(3) == '/') {
        size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
        i += 3;
        continue;
      }
      if (at(1) == '\0' && !out.empty()) break;
    }
    if (out.size() >= 4095) return "\x01";
    out += src[i++];
  }
  return out;
}

char *heap_text(const uint8_t *data, size_t size) {
  auto *s = static_cast<char *>(std::malloc(size + 1));
  std::memcpy(s, data, size);
  s[size] = '\0';
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 12000) return 0;
  // First byte: the buffer size n for joining; the rest: path, a NUL, base.
  int n = 1 + (data[0] * 17) % ZARP_PATH_BUF;
  const uint8_t *rest = data + 1;
  size_t rest_size = size - 1;
  const void *nul = std::memchr(rest, 0, rest_size);
  size_t path_size =
      nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - rest) : rest_size;
  char *path = heap_text(rest, path_size);
  char *base = nul ? heap_text(rest + path_size + 1, rest_size - path_size - 1) : nullptr;

  char *dst = static_cast<char *>(std::malloc(ZARP_PATH_BUF));
  char *got = zarp_resolve_path(path, dst);
  std::string want = model_resolve(path);
  if (got == nullptr ? want != "\x01" : (std::strlen(dst) > 4095 || want != dst)) std::abort();

  char *joined = static_cast<char *>(std::malloc(static_cast<size_t>(n)));
  const bool lexical = zarp_realpath_local(path, base, joined, n) != nullptr;
  const std::string lexical_path = lexical ? std::string(joined) : std::string();
  if (lexical) {
    if (joined[n - 1] != '\0' || std::strlen(joined) >= static_cast<size_t>(n)) std::abort();
    if (path[0] == '/' && got != nullptr &&
        std::strncmp(joined, dst, static_cast<size_t>(n) - 1) != 0)
      std::abort();
  } else if (path[0] == '/') {
    std::abort();  // an absolute path is always delivered
  }

  // Translation: a canonical (absolute) path that fits, or the lexical one
  // (cut to n - 1 bytes) whenever it can be joined.
  if (base != nullptr) {
    std::memset(joined, 0x5a, static_cast<size_t>(n));
    int t = zarp_translate_to_real_path(path, base, joined, n);
    if (t != 0 && t != 1) std::abort();
    if (t == 0 && (strnlen(joined, static_cast<size_t>(n)) >= static_cast<size_t>(n) ||
                   joined[0] != '/' || !lexical))
      std::abort();
    if (t == 1 && lexical && lexical_path != joined) std::abort();
  }

  // The prefixed name: "/" + prefix + path when prefix is non-empty, path is
  // absolute and the whole fits, else path itself with out untouched.
  const char *prefix = base != nullptr ? base : "t1";
  std::memset(joined, 0x5a, static_cast<size_t>(n));
  const char *prefixed = zarp_to_prefixed(joined, static_cast<size_t>(n), prefix, path);
  const std::string whole = std::string("/") + prefix + path;
  if (prefix[0] != '\0' && path[0] == '/' && whole.size() < static_cast<size_t>(n)) {
    if (prefixed != joined || whole != joined) std::abort();
  } else {
    if (prefixed != path) std::abort();
    for (int i = 0; i < n; ++i)
      if (joined[i] != 0x5a) std::abort();
  }
  std::free(joined);
  std::free(dst);
  std::free(base);
  std::free(path);
  return 0;
}
