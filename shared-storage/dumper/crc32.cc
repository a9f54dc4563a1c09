// CRC-32 (MSB first, polynomial 0x04C11DB7, init 0, no final XOR) in three
// forms: the byte-wise table loop, slicing-by-8 (eight bytes per step through
// eight tables), and folding with carry-less multiplication (PCLMULQDQ), which
// keeps four 128-bit lanes in flight and reduces them to 16 bytes that the
// table loop finishes.
//
// Folding works on the message as one polynomial M whose first bit is the
// highest coefficient; the checksum is M * x^32 mod P. A 128-bit lane A that
// lies D bits before the end contributes A * x^D, which is congruent to
// hi(A) * (x^(D+64) mod P) + lo(A) * (x^D mod P): two 64 x 32-bit carry-less
// products. The constants are computed at compile time.
#include "shared-storage/dumper/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarp {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7;

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  return t;
}

constexpr crc_tables kTables = make_tables();

// x^n mod P, the remainder as a 32-bit polynomial.
constexpr uint64_t xpow_mod(unsigned n) {
  uint32_t r = 1;  // x^0
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
  return r;
}

uint32_t bytewise(uint32_t crc, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ p[i]];
  return crc;
}

uint32_t load_be32(const unsigned char *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t slicing(uint32_t crc, const unsigned char *p, size_t n) {
  const auto &t = kTables;
  for (; n >= 8; p += 8, n -= 8) {
    uint32_t c = crc ^ load_be32(p);
    crc = t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  return bytewise(crc, p, n);
}

#if defined(__x86_64__)

#define ZARP_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// Folding constants {lo, hi} for a lane that moves D bits further from the end.
constexpr uint64_t kFold512Lo = xpow_mod(512), kFold512Hi = xpow_mod(512 + 64);
constexpr uint64_t kFold128Lo = xpow_mod(128), kFold128Hi = xpow_mod(128 + 64);

ZARP_CLMUL_TARGET inline __m128i reverse_bytes(__m128i v) {
  const __m128i order = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(v, order);
}

// The next 16 message bytes as a 128-bit polynomial (first byte highest).
ZARP_CLMUL_TARGET inline __m128i load_lane(const unsigned char *p) {
  return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

ZARP_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

ZARP_CLMUL_TARGET uint32_t clmul(uint32_t crc, const unsigned char *p, size_t n) {
  if (n < 64) return slicing(crc, p, n);
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  // A running checksum c is the same as c XORed into the first four bytes.
  __m128i a0 = _mm_xor_si128(load_lane(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = load_lane(p + 16), a2 = load_lane(p + 32), a3 = load_lane(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    a0 = _mm_xor_si128(fold(a0, k512), load_lane(p));
    a1 = _mm_xor_si128(fold(a1, k512), load_lane(p + 16));
    a2 = _mm_xor_si128(fold(a2, k512), load_lane(p + 32));
    a3 = _mm_xor_si128(fold(a3, k512), load_lane(p + 48));
  }
  a1 = _mm_xor_si128(fold(a0, k128), a1);
  a2 = _mm_xor_si128(fold(a1, k128), a2);
  __m128i a = _mm_xor_si128(fold(a2, k128), a3);
  for (; n >= 16; p += 16, n -= 16) a = _mm_xor_si128(fold(a, k128), load_lane(p));
  // The remainder polynomial, as 16 message bytes, then the tail.
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), reverse_bytes(a));
  return slicing(slicing(0, rest, 16), p, n);
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}

#endif

}  // namespace

uint32_t crc32_dump_bytewise(uint32_t crc, const void *data, size_t n) {
  return bytewise(crc, static_cast<const unsigned char *>(data), n);
}

uint32_t crc32_dump_slicing(uint32_t crc, const void *data, size_t n) {
  return slicing(crc, static_cast<const unsigned char *>(data), n);
}

uint32_t crc32_dump(uint32_t crc, const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
#if defined(__x86_64__)
  if (have_clmul()) return clmul(crc, p, n);
#endif
  return slicing(crc, p, n);
}

}  // namespace zarp
