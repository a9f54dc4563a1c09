// The marker search's prefiltered pass with 32-byte AVX2 vectors. This file
// is compiled for AVX2; the search calls it only on CPUs that have it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything included before this line keeps the baseline instruction set;
// only the pass below is built for AVX2.
#include "lib/dbguard/marker_set.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "lib/dbguard/marker_scan.h"

namespace zarp {

namespace {

struct avx2_vectors {
  using vec = __m256i;
  static constexpr size_t lanes = 32;
  static constexpr uint32_t all_lanes = 0xffffffffu;
  static vec load(const void *p) { return _mm256_loadu_si256(static_cast<const vec *>(p)); }
  static vec set1(int c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  static vec zero() { return _mm256_setzero_si256(); }
  static vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
  static vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
  static vec andnot(vec a, vec b) { return _mm256_andnot_si256(a, b); }
  static vec cmpeq(vec a, vec b) { return _mm256_cmpeq_epi8(a, b); }
  static vec shift_right_4(vec a) { return _mm256_srli_epi16(a, 4); }
  // Byte shuffles work per 16-byte half; the tables hold each half.
  static vec shuffle(vec table, vec index) { return _mm256_shuffle_epi8(table, index); }
  static uint32_t movemask(vec a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
  static bool any(vec a) { return !_mm256_testz_si256(a, a); }
};

}  // namespace

int marker_search_avx2(const published_set *ps, const unsigned char *text, size_t len,
                       zarp_marker_hit *hit) {
  int r = scan_candidates_only<avx2_vectors>(ps, text, len, hit);
  // The compiler's own clearing of the upper register halves is skipped on
  // some exits after a call to the exact step; the callers run SSE code, which
  // is slowed down a lot while the upper halves are dirty.
  _mm256_zeroupper();
  return r;
}

}  // namespace zarp

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
