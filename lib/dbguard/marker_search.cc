// Marker search in SQL text and the capture window around a hit.
//
// The search is one pass over the text. At each position it tries the
// literals of the folded byte's bucket (at most 8, at most 32 byte
// comparisons, bounded by the set's construction), and counts "\x" hex
// escapes until eight make a run. The first position where a literal matches
// wins, with its longest literal there; a complete hex run is the hit only
// when no literal matches anywhere.
//
// With AVX2 the pass visits only candidate positions: those where the
// prefilter (marker_filter.h) accepts the first three bytes of some literal,
// and, while the hex run is incomplete, hex escapes (and in the last bytes any
// backslash, for the final-backslash rule). Every other position would do
// nothing in the exact pass, so both give the same result on every input.
#include <immintrin.h>

#include <cstring>

#include "lib/dbguard/marker_set.h"

namespace zarp {

namespace {

// Records

enum class step_result { next, found, none };

struct scan_state {
  const zarp_marker_set *set;
  const unsigned char *text;
  size_t len;
  unsigned hex_count;
  size_t hex_first;
  size_t hex_end;
  bool hex_complete;
  size_t hit_offset;
  size_t hit_length;
};

// Private helpers

// The exact work at one text position.
inline step_result scan_position(scan_state &s, size_t p) {
  const zarp_marker_set *set = s.set;
  unsigned char c = fold_byte(s.text[p]);
  unsigned n = set->bucket_count[c];
  if (n != 0) {
    const uint8_t *order = set->bucket_order + set->bucket_start[c];
    size_t room = s.len - p;
    size_t best = 0;
    for (unsigned j = 0; j < n; ++j) {
      const zarp_marker_literal &lit = set->literals[order[j]];
      size_t length = lit.length;
      if (length > room || length <= best) continue;  // only a longer match can win
      const unsigned char *bytes = set->literal_storage + lit.offset;
      size_t i = 1;
      while (i < length && fold_byte(s.text[p + i]) == bytes[i]) ++i;
      if (i == length) best = length;
    }
    if (best != 0) {
      s.hit_offset = p;
      s.hit_length = best;
      return step_result::found;
    }
  }
  if (!s.hex_complete && s.text[p] == '\\') {
    if (p + 1 == s.len) return step_result::none;  // a final backslash ends the scan
    unsigned char x = s.text[p + 1];
    if (x == 'x' || x == 'X') {
      if (s.hex_count++ == 0) s.hex_first = p;
      if (s.hex_count == 8) {
        s.hex_end = p + 2;
        s.hex_complete = true;
      }
    }
  }
  return step_result::next;
}

int finish(const scan_state &s, step_result r, zarp_marker_hit *hit) {
  if (r == step_result::found) {
    if (hit) *hit = {s.hit_offset, s.hit_length};
    return 1;
  }
  if (r == step_result::none || !s.hex_complete) return 0;
  if (hit) *hit = {s.hex_first, s.hex_end - s.hex_first};
  return 1;
}

scan_state start_scan(const published_set *ps, const unsigned char *text, size_t len) {
  return {&ps->set, text, len, 0, 0, 0, false, 0, 0};
}

constexpr size_t block = 32;
constexpr size_t block_reach = block + marker_filter_width - 1;  // bytes one block reads

// For the 32 positions from p: the groups whose literals accept the byte at
// position + k as their byte k.
__attribute__((target("avx2"), always_inline)) inline __m256i groups_at(const unsigned char *p,
                                                                         const marker_filter &t,
                                                                         int k) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
  __m256i lo = _mm256_and_si256(v, nibble);
  __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  __m256i lo_table = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.lo[k]));
  __m256i hi_table = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t.hi[k]));
  return _mm256_and_si256(_mm256_shuffle_epi8(lo_table, lo), _mm256_shuffle_epi8(hi_table, hi));
}

// The first bytes rule out most positions; the later ones are looked at only
// in blocks where some position survived them.
constexpr int filter_first_stage = 5;

// Candidate positions among the 32 starting at p; reads p[0] to
// p[block_reach - 1]. Hex escapes ("\\" then "x" or "X") are candidates while
// `hex` is all ones; with `any_backslash` (all ones) every backslash is, as
// the final-backslash rule needs in the last bytes of the text.
__attribute__((target("avx2"), always_inline)) inline uint32_t candidates_avx2(
    const unsigned char *p, const marker_filter &t, __m256i hex, __m256i any_backslash) {
  __m256i groups = groups_at(p, t, 0);
#pragma GCC unroll 8
  for (int k = 1; k < filter_first_stage; ++k) groups = _mm256_and_si256(groups, groups_at(p, t, k));
  if (!_mm256_testz_si256(groups, groups)) {
#pragma GCC unroll 8
    for (int k = filter_first_stage; k < marker_filter_width; ++k)
      groups = _mm256_and_si256(groups, groups_at(p, t, k));
  }
  __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
  __m256i backslash = _mm256_cmpeq_epi8(first, _mm256_set1_epi8('\\'));
  __m256i x_next = _mm256_cmpeq_epi8(_mm256_or_si256(second, _mm256_set1_epi8(0x20)),
                                     _mm256_set1_epi8('x'));
  __m256i escapes =
      _mm256_and_si256(hex, _mm256_and_si256(backslash, _mm256_or_si256(x_next, any_backslash)));
  __m256i none = _mm256_andnot_si256(escapes, _mm256_cmpeq_epi8(groups, _mm256_setzero_si256()));
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}

// Runs the exact step at each candidate of `mask` (bit i is position base + i);
// each costs at most 8 literals and 32 byte comparisons.
inline step_result scan_candidates(scan_state &s, size_t base, uint32_t mask) {
  while (mask != 0) {
    size_t p = base + static_cast<unsigned>(__builtin_ctz(mask));
    mask &= mask - 1;
    step_result r = scan_position(s, p);
    if (r != step_result::next) return r;
  }
  return step_result::next;
}

__attribute__((target("avx2"))) int search_avx2(const published_set *ps,
                                                const unsigned char *text, size_t len,
                                                zarp_marker_hit *hit) {
  const marker_filter &t = ps->filter;
  scan_state s = start_scan(ps, text, len);
  size_t p = 0;
  for (; len - p >= block_reach; p += block) {
    __m256i hex = _mm256_set1_epi8(s.hex_complete ? 0 : -1);
    step_result r = scan_candidates(s, p, candidates_avx2(text + p, t, hex, _mm256_setzero_si256()));
    if (r != step_result::next) return finish(s, r, hit);
  }
  // The last bytes go through a zero-padded copy; positions past the end are
  // masked off, and the exact step reads only the real text.
  size_t rem = len - p;
  alignas(32) unsigned char tail[2 * block + block_reach] = {};
  std::memcpy(tail, text + p, rem);
  for (size_t off = 0; off < rem; off += block) {
    __m256i hex = _mm256_set1_epi8(s.hex_complete ? 0 : -1);
    uint32_t mask = candidates_avx2(tail + off, t, hex, _mm256_set1_epi8(-1));
    if (rem - off < block) mask &= (uint32_t{1} << (rem - off)) - 1;
    step_result r = scan_candidates(s, p + off, mask);
    if (r != step_result::next) return finish(s, r, hit);
  }
  return finish(s, step_result::next, hit);
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace

int marker_search_scalar(const published_set *ps, const unsigned char *text, size_t len,
                         zarp_marker_hit *hit) {
  scan_state s = start_scan(ps, text, len);
  for (size_t p = 0; p < len; ++p) {
    step_result r = scan_position(s, p);
    if (r != step_result::next) return finish(s, r, hit);
  }
  return finish(s, step_result::next, hit);
}

int marker_search(const published_set *ps, const unsigned char *text, size_t len,
                  zarp_marker_hit *hit) {
  if (len == 0) return 0;
  if (cpu_has_avx2()) return search_avx2(ps, text, len, hit);
  return marker_search_scalar(ps, text, len, hit);
}

}  // namespace zarp

using namespace zarp;

int zarp_sql_find_marker(const char *text, size_t len, zarp_marker_hit *hit) {
  if (text == nullptr || len == 0) return 0;
  const published_set *ps = marker_set_active();
  if (ps == nullptr) ps = marker_set_fallback();
  return marker_search(ps, reinterpret_cast<const unsigned char *>(text), len, hit);
}

int zarp_sql_has_marker(const char *text, size_t len) {
  return zarp_sql_find_marker(text, len, nullptr);
}

void zarp_sql_capture_window(uint64_t text_len, uint64_t window, const zarp_marker_hit *hit,
                             uint64_t *start, uint64_t *length) {
  uint64_t s = 0;
  uint64_t n;
  if (window == 0) {
    n = 0;
  } else if (window >= text_len) {
    n = text_len;
  } else {
    n = window;
    if (hit != nullptr && hit->offset <= text_len && hit->length <= text_len - hit->offset) {
      uint64_t m = hit->length < window ? hit->length : window;
      uint64_t q = window / 4;
      s = hit->offset > q ? hit->offset - q : 0;
      // offset + m <= text_len, and s <= offset: neither side overflows.
      if (hit->offset + m - s > window) s = hit->offset + m - window;
      if (s > text_len - window) s = text_len - window;
    }
  }
  if (start) *start = s;
  if (length) *length = n;
}
