// Scrambling and unscrambling of plain dump data (see scramble.h).
//
// Unscrambling in place runs from the end of a piece down: in[i] needs out[i-1]
// and out[i-2], which lie below i and are still unchanged when i is done. A
// vector step loads the three overlapping vectors at i, i-1 and i-2 before it
// stores at i, so the vector loops keep that order (32 bytes a step
// with AVX2, 16 with SSE2, then byte by byte).
#include "shared-storage/dumper/scramble.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarp {
namespace {

#if defined(__x86_64__)
// Unscramble buf[..i) downwards, one vector at a time, while at least two
// stored bytes remain below the vector; return where they stopped.
__attribute__((target("avx2"))) size_t unscramble_avx2(unsigned char *buf, size_t i,
                                                       unsigned char key) {
  const __m256i k = _mm256_set1_epi8(static_cast<char>(key));
  while (i >= 32 + 2) {
    i -= 32;
    __m256i o0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i));
    __m256i o1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i - 1));
    __m256i o2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i - 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(buf + i),
                        _mm256_xor_si256(_mm256_xor_si256(o0, o1), _mm256_xor_si256(o2, k)));
  }
  return i;
}

size_t unscramble_sse2(unsigned char *buf, size_t i, unsigned char key) {
  const __m128i k = _mm_set1_epi8(static_cast<char>(key));
  while (i >= 16 + 2) {
    i -= 16;
    __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i));
    __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i - 1));
    __m128i o2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i - 2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + i),
                     _mm_xor_si128(_mm_xor_si128(o0, o1), _mm_xor_si128(o2, k)));
  }
  return i;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

void scramble_piece(const unsigned char *in, unsigned char *out, size_t n, unsigned char key,
                    scramble_state *state) {
  unsigned char p1 = state->prev1, p2 = state->prev2;
  size_t i = 0;
  for (; i < n && state->seen + i < 2; ++i) {
    out[i] = in[i] ^ key;
    p2 = p1;
    p1 = out[i];
  }
  for (; i < n; ++i) {
    unsigned char o = in[i] ^ p1 ^ p2 ^ key;
    out[i] = o;
    p2 = p1;
    p1 = o;
  }
  state->prev1 = p1;
  state->prev2 = p2;
  state->seen = state->seen + n < 2 ? state->seen + n : 2;
}

void unscramble_piece(unsigned char *buf, size_t n, unsigned char key, scramble_state *state) {
  if (n == 0) return;
  // The piece's last two stored bytes are the next piece's predecessors.
  scramble_state next;
  next.prev1 = buf[n - 1];
  next.prev2 = n >= 2 ? buf[n - 2] : state->prev1;
  next.seen = state->seen + n < 2 ? state->seen + n : 2;

  size_t i = n;
#if defined(__x86_64__)
  if (have_avx2()) i = unscramble_avx2(buf, i, key);
  i = unscramble_sse2(buf, i, key);
#endif
  for (; i > 2; --i) buf[i - 1] ^= key ^ buf[i - 2] ^ buf[i - 3];
  // The first one or two bytes of the piece look back into the previous piece,
  // or, at the start of the data, are only XORed with the key.
  for (; i > 0; --i) {
    size_t j = i - 1;
    size_t pos = state->seen + j;  // position in the whole data, up to 2
    unsigned char b1 = j >= 1 ? buf[j - 1] : state->prev1;
    unsigned char b2 = j >= 2 ? buf[j - 2] : (j == 1 ? state->prev1 : state->prev2);
    buf[j] ^= pos < 2 ? key : static_cast<unsigned char>(key ^ b1 ^ b2);
  }
  *state = next;
}

}  // namespace zarp
