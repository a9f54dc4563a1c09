// The marker search's prefiltered pass with 16-byte SSSE3 vectors, for CPUs
// without AVX2. This file is compiled for SSSE3; the search calls it only on
// CPUs that have it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything included before this line keeps the baseline instruction set;
// only the pass below is built for SSSE3.
#include "lib/dbguard/marker_set.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

#include "lib/dbguard/marker_scan.h"

namespace zarp {

namespace {

struct ssse3_vectors {
  using vec = __m128i;
  static constexpr size_t lanes = 16;
  static constexpr uint32_t all_lanes = 0xffffu;
  static vec load(const void *p) { return _mm_loadu_si128(static_cast<const vec *>(p)); }
  static vec set1(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static vec zero() { return _mm_setzero_si128(); }
  static vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
  static vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
  static vec andnot(vec a, vec b) { return _mm_andnot_si128(a, b); }
  static vec cmpeq(vec a, vec b) { return _mm_cmpeq_epi8(a, b); }
  static vec shift_right_4(vec a) { return _mm_srli_epi16(a, 4); }
  static vec shuffle(vec table, vec index) { return _mm_shuffle_epi8(table, index); }
  static uint32_t movemask(vec a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
  static bool any(vec a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, zero())) != 0xffff; }
};

}  // namespace

int marker_search_ssse3(const published_set *ps, const unsigned char *text, size_t len,
                        zarp_marker_hit *hit) {
  return scan_candidates_only<ssse3_vectors>(ps, text, len, hit);
}

}  // namespace zarp

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
