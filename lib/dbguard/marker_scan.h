// The marker search's pass over a text, shared by its three forms: the plain
// pass (every position), and the SSSE3 and AVX2 passes that visit only the
// positions their prefilter (marker_filter.h) lets through.
//
// At each position the exact step tries the literals of the folded byte's
// bucket (at most 8, at most 32 byte comparisons, bounded by the set's
// construction) and counts "\x" hex escapes until eight make a run. The first
// position where a literal matches wins, with its longest literal there; a
// complete hex run is the hit only when no literal matches anywhere.
//
// A vector pass treats as candidates the positions where some literal's first
// bytes pass the prefilter and, while the run is incomplete, the hex escapes
// (and, in the last bytes, any backslash, for the final-backslash rule).
// Every other position would do nothing in the exact step, so all forms give
// the same result on every input.
//
// Everything here has internal linkage: each translation unit that includes
// it compiles its own copy for its own instruction set, so code built for
// AVX2 is never shared with the plain pass.
#ifndef ZARP_DBGUARD_MARKER_SCAN_H
#define ZARP_DBGUARD_MARKER_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/dbguard/marker_set.h"

namespace zarp {
namespace {

// ---- records ---------------------------------------------------------------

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

// ---- private helpers -------------------------------------------------------

inline scan_state start_scan(const published_set *ps, const unsigned char *text, size_t len) {
  return {&ps->set, text, len, 0, 0, 0, false, 0, 0};
}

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

inline int finish(const scan_state &s, step_result r, zarp_marker_hit *hit) {
  if (r == step_result::found) {
    if (hit) *hit = {s.hit_offset, s.hit_length};
    return 1;
  }
  if (r == step_result::none || !s.hex_complete) return 0;
  if (hit) *hit = {s.hex_first, s.hex_end - s.hex_first};
  return 1;
}

// Runs the exact step at each candidate of `mask` (bit i is position base + i);
// each costs at most 8 literals and 32 byte comparisons.
inline step_result scan_candidates(scan_state &s, size_t base, uint64_t mask) {
  while (mask != 0) {
    size_t p = base + static_cast<unsigned>(__builtin_ctzll(mask));
    mask &= mask - 1;
    step_result r = scan_position(s, p);
    if (r != step_result::next) return r;
  }
  return step_result::next;
}

// The plain pass: the exact step at every position.
inline int scan_every_position(const published_set *ps, const unsigned char *text, size_t len,
                               zarp_marker_hit *hit) {
  scan_state s = start_scan(ps, text, len);
  for (size_t p = 0; p < len; ++p) {
    step_result r = scan_position(s, p);
    if (r != step_result::next) return finish(s, r, hit);
  }
  return finish(s, step_result::next, hit);
}

// For the V::lanes positions from p: the groups whose literals accept the
// byte at position + t.offset[i] there (table i of the filter).
template <typename V>
inline typename V::vec groups_at(const unsigned char *p, const marker_filter &t, int i) {
  using vec = typename V::vec;
  const vec nibble = V::set1(0x0f);
  vec v = V::load(p + t.offset[i]);
  vec lo = V::and_(v, nibble);
  vec hi = V::and_(V::shift_right_4(v), nibble);
  return V::and_(V::shuffle(V::load(t.lo[i]), lo), V::shuffle(V::load(t.hi[i]), hi));
}

// The groups that pass the first stage at the V::lanes positions from p.
template <typename V>
inline typename V::vec first_stage(const unsigned char *p, const marker_filter &t) {
  typename V::vec groups = groups_at<V>(p, t, 0);
#pragma GCC unroll 8
  for (int i = 1; i < kMarkerFilterFirstStage; ++i) groups = V::and_(groups, groups_at<V>(p, t, i));
  return groups;
}

template <typename V>
inline typename V::vec second_stage(const unsigned char *p, const marker_filter &t,
                                    typename V::vec groups) {
#pragma GCC unroll 8
  for (int i = kMarkerFilterFirstStage; i < kMarkerFilterWidth; ++i)
    groups = V::and_(groups, groups_at<V>(p, t, i));
  return groups;
}

// The candidate bits of the V::lanes positions from p: some group left in
// `groups`, or a hex escape ("\\" then "x" or "X") while `hex` is all ones;
// with `any_backslash` all ones, every backslash.
template <typename V>
inline uint32_t candidate_bits(const unsigned char *p, typename V::vec groups, typename V::vec hex,
                               typename V::vec any_backslash) {
  using vec = typename V::vec;
  vec backslash = V::cmpeq(V::load(p), V::set1('\\'));
  vec x_next = V::cmpeq(V::or_(V::load(p + 1), V::set1(0x20)), V::set1('x'));
  vec escapes = V::and_(hex, V::and_(backslash, V::or_(x_next, any_backslash)));
  vec none = V::andnot(escapes, V::cmpeq(groups, V::zero()));
  return ~V::movemask(none) & V::all_lanes;
}

// Candidate positions among the V::lanes starting at p; reads p[0] to
// p[V::lanes + kMarkerFilterWidth - 2].
template <typename V>
inline uint32_t candidates(const unsigned char *p, const marker_filter &t, typename V::vec hex,
                           typename V::vec any_backslash) {
  typename V::vec groups = first_stage<V>(p, t);
  if (V::any(groups)) groups = second_stage<V>(p, t, groups);
  return candidate_bits<V>(p, groups, hex, any_backslash);
}

// Candidate positions among the V::lanes starting at p when the text ends at
// p + V::lanes: a first byte that some group accepts, at a position with room
// for the shortest literal, or, while `hex` is all ones, a backslash. Reads
// p[0] to p[V::lanes - 1] only.
template <typename V>
inline uint32_t end_candidates(const unsigned char *p, const marker_filter &t,
                               typename V::vec hex) {
  uint32_t backslash = V::movemask(V::and_(hex, V::cmpeq(V::load(p), V::set1('\\'))));
  uint32_t literal = ~V::movemask(V::cmpeq(groups_at<V>(p, t, 0), V::zero())) & V::all_lanes;
  // Lane i has room for V::lanes - i bytes.
  literal &= V::all_lanes >> (t.min_length - 1);
  return literal | backslash;
}

// The same for two blocks at once (2 * V::lanes positions), with one test
// for whether the second stage is needed.
template <typename V>
inline uint64_t candidates_pair(const unsigned char *p, const marker_filter &t,
                                typename V::vec hex) {
  const unsigned char *q = p + V::lanes;
  typename V::vec a = first_stage<V>(p, t);
  typename V::vec b = first_stage<V>(q, t);
  if (V::any(V::or_(a, b))) {
    a = second_stage<V>(p, t, a);
    b = second_stage<V>(q, t, b);
  }
  uint64_t low = candidate_bits<V>(p, a, hex, V::zero());
  uint64_t high = candidate_bits<V>(q, b, hex, V::zero());
  return low | (high << V::lanes);
}

// The prefiltered pass in blocks of V::lanes positions.
template <typename V>
int scan_candidates_only(const published_set *ps, const unsigned char *text, size_t len,
                         zarp_marker_hit *hit) {
  constexpr size_t block = V::lanes;
  constexpr size_t reach = block + kMarkerFilterWidth - 1;  // bytes one block reads
  const marker_filter &t = ps->filter;
  scan_state s = start_scan(ps, text, len);
  // All ones while the hex run is incomplete; cleared once it completes.
  typename V::vec hex = V::set1(-1);
  size_t p = 0;
  for (; len - p >= reach + block; p += 2 * block) {
    uint64_t mask = candidates_pair<V>(text + p, t, hex);
    if (mask == 0) continue;
    step_result r = scan_candidates(s, p, mask);
    if (r != step_result::next) return finish(s, r, hit);
    if (s.hex_complete) hex = V::zero();
  }
  for (; len - p >= reach; p += block) {
    uint64_t mask = candidates<V>(text + p, t, hex, V::zero());
    if (mask == 0) continue;
    step_result r = scan_candidates(s, p, mask);
    if (r != step_result::next) return finish(s, r, hit);
    if (s.hex_complete) hex = V::zero();
  }
  if (p == len) return finish(s, step_result::next, hit);
  if (len >= reach) {
    // One more block ending kMarkerFilterWidth - 1 bytes before the text's
    // end covers the positions up to len - kMarkerFilterWidth (those before p
    // were done). The last kMarkerFilterWidth - 1 positions come from the
    // block that ends at the text's end: there only the first byte is tested
    // (a literal that could start there has its first byte accepted) and any
    // backslash, for the final-backslash rule. Reading the text in place
    // avoids a stalled load from a freshly written copy. Bit i of `mask` is
    // position q + i.
    size_t q = len - reach;
    uint64_t mask = 0;
    if (p - q < block) mask = candidates<V>(text + q, t, hex, V::zero());
    const unsigned char *end_block = text + len - block;
    uint64_t last = end_candidates<V>(end_block, t, hex);
    mask |= (last >> (block - (kMarkerFilterWidth - 1))) << block;
    mask &= ~uint64_t{0} << (p - q);
    return finish(s, scan_candidates(s, q, mask), hit);
  }
  // A text shorter than one block's reach goes through a zero-padded copy;
  // positions past the end are masked off, and the exact step reads only the
  // real text.
  size_t rem = len - p;
  unsigned char tail[2 * block + reach] = {};
  std::memcpy(tail, text + p, rem);
  for (size_t off = 0; off < rem; off += block) {
    if (s.hex_complete) hex = V::zero();
    uint32_t mask = candidates<V>(tail + off, t, hex, V::set1(-1));
    if (rem - off < block) mask &= (uint32_t{1} << (rem - off)) - 1;
    step_result r = scan_candidates(s, p + off, mask);
    if (r != step_result::next) return finish(s, r, hit);
  }
  return finish(s, step_result::next, hit);
}

}  // namespace
}  // namespace zarp

#endif
