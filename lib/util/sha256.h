// SHA-256 digests for marker names, without OpenSSL's per-call algorithm
// lookup: the digest algorithm is fetched once per process and every thread
// reuses its own digest context. The result is the one-shot SHA256()'s.
#ifndef ZARP_UTIL_SHA256_H
#define ZARP_UTIL_SHA256_H

#include <cstddef>

namespace zarp {

constexpr size_t kSha256Size = 32;

// Digest of the len bytes at data into out (32 bytes). Falls back to the
// one-shot SHA256() if the fetched algorithm or a context is not available.
void sha256(const void *data, size_t len, unsigned char *out);

// 64 lower-case hexadecimal characters of the 32 bytes of digest, no NUL.
void sha256_hex(const unsigned char *digest, char *out);

}  // namespace zarp

#endif
