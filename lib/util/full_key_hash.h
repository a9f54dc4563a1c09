// A 64-bit hash of a whole map key, for process-local tables over a map's
// nodes: the map's own hash reads only the first 16 bytes of a key, so keys
// that share such a prefix (every script path of one account) share it.
// Seeded from heap addresses, which differ between processes and loads, so
// that keys cannot be chosen offline to pile into one probe run. It is never
// stored: tables built with it live and die in one process.
#ifndef ZARP_UTIL_FULL_KEY_HASH_H
#define ZARP_UTIL_FULL_KEY_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zarp {

namespace full_key_detail {

constexpr uint64_t kMul0 = 0xa0761d6478bd642full;
constexpr uint64_t kMul1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kMul2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t load64(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 64x64 -> 128-bit multiply folded to 64 bits.
inline uint64_t fold_mul(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace full_key_detail

// A seed from two addresses of the table's own (its slots and the map's
// bucket array, say).
inline uint64_t full_key_seed(const void *a, const void *b) {
  using namespace full_key_detail;
  return fold_mul(reinterpret_cast<uintptr_t>(a) ^ kMul0, reinterpret_cast<uintptr_t>(b) ^ kMul1);
}

// The hash of the len bytes at p: 16 bytes a step, the last 1 to 16 bytes
// read as two overlapping words. Reads exactly those len bytes.
inline uint64_t full_key_hash(const char *p, size_t len, uint64_t seed) {
  using namespace full_key_detail;
  uint64_t h = seed ^ (len * kMul0);
  size_t n = len;
  for (; n > 16; n -= 16, p += 16) h = fold_mul(load64(p) ^ kMul1, load64(p + 8) ^ h);
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return fold_mul(a ^ kMul1 ^ len, fold_mul(b ^ kMul2, h ^ kMul0));
}

}  // namespace zarp

#endif
