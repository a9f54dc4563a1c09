// Path functions: lexical normalisation under the fixed 4096-byte limit,
// joining a relative path to a directory, the canonical path through the
// system, and the tenant-prefixed form of a script path.
//
// Normalisation is one left-to-right pass that only ever shortens or appends
// to its output, checking the 4095-character bound before every byte it
// writes, so no input can make it write past the buffer; an input longer than
// the bound is accepted when its normalised form fits.
#include "zarp/strutil.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/util/parent_directory.h"

namespace {

// ---- private helpers -------------------------------------------------------

constexpr size_t kMaxPathLen = ZARP_PATH_BUF - 1;  // room for the NUL

// Copies at most n - 1 bytes of src into dst (zero-padded like strncpy) and
// terminates dst[n - 1], so the result is always a text.
void copy_bounded(char *dst, const char *src, int n) {
  std::strncpy(dst, src, static_cast<size_t>(n) - 1);
  dst[n - 1] = '\0';
}

// Normalised path of `path` (absolute, or relative to base) in out, which
// holds ZARP_PATH_BUF bytes. Returns what should be copied out: the
// normalised text, path itself for an absolute path that does not normalise,
// or null when a relative path cannot be joined or normalised.
const char *lexical_path(const char *path, const char *base, char *out) {
  if (path[0] == '/') return zarp_resolve_path(path, out) != nullptr ? out : path;
  if (base == nullptr) return nullptr;
  char joined[ZARP_PATH_BUF];
  if (zarp_resolve_path(base, joined) == nullptr) return nullptr;
  size_t baselen = std::strlen(joined);
  size_t sep = baselen > 0 ? 1 : 0;
  size_t pathlen = std::strlen(path);
  if (baselen + sep + pathlen > kMaxPathLen) return nullptr;
  if (sep) joined[baselen] = '/';
  std::memcpy(joined + baselen + sep, path, pathlen + 1);
  return zarp_resolve_path(joined, out);
}

}  // namespace

namespace zarp {

void parent_directory(const char *path, char *out) {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) {
    out[0] = '/';
    out[1] = '\0';
    return;
  }
  size_t n = static_cast<size_t>(slash - path);
  std::memcpy(out, path, n);
  out[n] = '\0';
}

}  // namespace zarp

// ---- public functions ------------------------------------------------------

extern "C" {

char *zarp_resolve_path(const char *src, char *dst) {
  if (src == nullptr || dst == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; src[i] != '\0';) {
    char c = src[i];
    if (c == '/') {
      if (src[i + 1] == '/') {  // "//": the first slash goes
        i += 1;
        continue;
      }
      if (src[i + 1] == '.' && src[i + 2] == '/') {  // "/./": drop "/."
        i += 2;
        continue;
      }
      if (src[i + 1] == '.' && src[i + 2] == '.' && src[i + 3] == '/') {
        // "/../": drop the last component written, up to and including its
        // '/', or everything when no '/' was written; go on at the next '/'.
        while (o > 0 && dst[o - 1] != '/') --o;
        if (o > 0) --o;
        i += 3;
        continue;
      }
      if (src[i + 1] == '\0' && o > 0) break;  // trailing slash after a name
    }
    if (o >= kMaxPathLen) return nullptr;
    dst[o++] = c;
    i += 1;
  }
  dst[o] = '\0';
  return dst;
}

char *zarp_realpath_local(const char *path, const char *base, char *dst, int n) {
  if (path == nullptr || dst == nullptr || n < 1) return nullptr;
  char normalised[ZARP_PATH_BUF];
  const char *lexical = lexical_path(path, base, normalised);
  if (lexical == nullptr) return nullptr;
  copy_bounded(dst, lexical, n);
  return dst;
}

int zarp_translate_to_real_path(const char *path, const char *base, char *dst, int n) {
  if (path == nullptr || dst == nullptr || n < 1) return 1;
  char normalised[ZARP_PATH_BUF];
  const char *lexical = lexical_path(path, base, normalised);
  if (lexical == nullptr) return 1;
  copy_bounded(dst, lexical, n);
  // A lexical path cut short to fit dst names another file (or none): asking
  // the system about it could report that other file's canonical path.
  if (std::strlen(lexical) >= static_cast<size_t>(n)) return 1;
  char canonical[PATH_MAX];
  if (::realpath(dst, canonical) == nullptr) return 1;
  // A canonical path that does not fit would come out cut short (and could
  // then name another file): report it as not found, keeping the lexical one.
  if (std::strlen(canonical) >= static_cast<size_t>(n)) return 1;
  std::strcpy(dst, canonical);
  return 0;
}

const char *zarp_to_prefixed(char *out, size_t out_len, const char *prefix, const char *path) {
  if (out == nullptr || prefix == nullptr || prefix[0] == '\0' || path == nullptr || path[0] != '/')
    return path;
  size_t prefixlen = std::strlen(prefix);
  size_t pathlen = std::strlen(path);
  if (out_len < prefixlen + pathlen + 2) return path;
  out[0] = '/';
  std::memcpy(out + 1, prefix, prefixlen);
  std::memcpy(out + 1 + prefixlen, path, pathlen + 1);
  return out;
}

}  // extern "C"
