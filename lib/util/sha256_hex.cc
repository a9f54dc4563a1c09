// Digest and hex formatting: SHA-256 through an algorithm fetched once and a
// per-thread reusable context, and 64-bit values in hexadecimal.
//
// OpenSSL 3's one-shot SHA256() looks the algorithm up in the provider store
// on every call, which costs more than hashing a short path. Marker names are
// computed on hooked calls, so the lookup is paid once per process instead.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "lib/util/sha256.h"
#include "zarp/danger.h"

namespace {

// ---- records ---------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// A thread's digest context, freed when the thread ends.
struct digest_context {
  EVP_MD_CTX *ctx = nullptr;
  digest_context() = default;
  digest_context(const digest_context &) = delete;
  digest_context &operator=(const digest_context &) = delete;
  ~digest_context() { EVP_MD_CTX_free(ctx); }
};

// ---- private helpers -------------------------------------------------------

// Fetched once (thread-safe static initialisation) and kept for the process.
const EVP_MD *sha256_algorithm() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX *thread_context() {
  thread_local digest_context t;
  if (t.ctx == nullptr) t.ctx = EVP_MD_CTX_new();
  return t.ctx;
}

}  // namespace

namespace zarp {

void sha256(const void *data, size_t len, unsigned char *out) {
  const EVP_MD *md = sha256_algorithm();
  EVP_MD_CTX *ctx = md != nullptr ? thread_context() : nullptr;
  unsigned int n = 0;
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data, len) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 &&
      n == kSha256Size)
    return;
  SHA256(static_cast<const unsigned char *>(data), len, out);
}

void sha256_hex(const unsigned char *digest, char *out) {
  for (size_t i = 0; i < kSha256Size; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
  }
}

}  // namespace zarp

// ---- public functions ------------------------------------------------------

extern "C" {

void zarp_make_sha256_ex(const void *data, size_t len, char *out) {
  unsigned char digest[zarp::kSha256Size];
  zarp::sha256(data, len, digest);
  zarp::sha256_hex(digest, out);
}

int zarp_hex(uint64_t value, char *out) {
  // Significant bits rounded up to whole digits: 4 bits each.
  int digits = value == 0 ? 0 : (64 - __builtin_clzll(value) + 3) / 4;
  for (int i = 0; i < digits; ++i) out[i] = kHexDigits[(value >> (4 * (digits - 1 - i))) & 0x0F];
  out[digits] = '\0';
  return digits;
}

}  // extern "C"
