// Building the search prefilter's nibble tables from a finalized marker set
// (see marker_filter.h for what the tables mean).
#include "lib/dbguard/marker_filter.h"

#include <cmath>
#include <cstring>

namespace zarp {

namespace {

// ---- records ---------------------------------------------------------------

// The tables of one offset before they are put in stage order.
struct offset_tables {
  unsigned char lo[32];
  unsigned char hi[32];
};

// ---- private helpers -------------------------------------------------------

void accept_byte(offset_tables *t, unsigned char c, unsigned char group_bit) {
  for (int half = 0; half < 32; half += 16) {
    t->lo[half + (c & 15)] |= group_bit;
    t->hi[half + (c >> 4)] |= group_bit;
  }
}

// A rough share of each byte in SQL statements that carry text, HTML and
// serialized values: lower-case letters and blanks are common, capitals and
// digits less so, punctuation and control bytes rare. It only orders the
// offsets; any order gives the same search results.
double byte_weight(unsigned c) {
  if (c >= 'a' && c <= 'z') return 8;
  if (c == ' ') return 12;
  if (c >= 'A' && c <= 'Z') return 2;
  if (c >= '0' && c <= '9') return 2;
  if (c >= 0x21 && c < 0x7f) return 1;
  return 0.1;
}

// For each group at one offset: the estimated share of text bytes it accepts
// there, and whether all bytes it accepts there are letters.
void accepted_shares(const offset_tables &t, double share[8], bool letters_only[8]) {
  double accepted[8] = {};
  unsigned not_letter = 0;
  double all = 0;
  for (unsigned c = 0; c < 256; ++c) {
    double w = byte_weight(c);
    all += w;
    unsigned groups = t.lo[c & 15] & t.hi[c >> 4];
    if (groups == 0) continue;
    if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) not_letter |= groups;
    for (int g = 0; g < 8; ++g)
      if (groups & (1u << g)) accepted[g] += w;
  }
  for (int g = 0; g < 8; ++g) {
    share[g] = accepted[g] / all;
    letters_only[g] = !(not_letter & (1u << g));
  }
}

}  // namespace

// ---- internal functions ----------------------------------------------------

void marker_filter_build(const zarp_marker_set *set, marker_filter *f) {
  offset_tables tables[kMarkerFilterWidth];
  std::memset(tables, 0, sizeof tables);
  // Up to 8 literals get a group each, so the tables are exact per byte (up to
  // case). With more, groups follow the first-byte buckets in byte order:
  // literals that share a first byte share a group.
  bool own_groups = set->literal_count <= 8;
  int bucket_index = 0;
  int literal_index = 0;
  for (int b = 0; b < 256; ++b) {
    int n = set->bucket_count[b];
    if (n == 0) continue;
    unsigned char bucket_bit = static_cast<unsigned char>(1u << (bucket_index++ % 8));
    for (int j = 0; j < n; ++j) {
      unsigned char group_bit =
          own_groups ? static_cast<unsigned char>(1u << literal_index++) : bucket_bit;
      const zarp_marker_literal &lit = set->literals[set->bucket_order[set->bucket_start[b] + j]];
      const unsigned char *bytes = set->literal_storage + lit.offset;
      for (int k = 0; k < kMarkerFilterWidth; ++k) {
        if (k >= lit.length) {
          for (int i = 0; i < 32; ++i) {
            tables[k].lo[i] |= group_bit;
            tables[k].hi[i] |= group_bit;
          }
          continue;
        }
        unsigned char c = bytes[k];  // stored lower-cased
        accept_byte(&tables[k], c, group_bit);
        if (c >= 'a' && c <= 'z')
          accept_byte(&tables[k], static_cast<unsigned char>(c - 32), group_bit);
      }
    }
  }

  // The first stage: offset 0 and the other offsets whose estimated pass rate
  // is lowest (the first such choice in offset order). A group's rate is the
  // product of its accepted shares at the chosen offsets; a letter that
  // follows a letter at the previous chosen offset counts only with the
  // square root of its share, since within words the next letter is largely
  // given by the ones before (after "creat" nearly always comes "e").
  double share[kMarkerFilterWidth][8];
  double root[kMarkerFilterWidth][8];
  bool letters[kMarkerFilterWidth][8];
  for (int k = 0; k < kMarkerFilterWidth; ++k) {
    accepted_shares(tables[k], share[k], letters[k]);
    for (int g = 0; g < 8; ++g) root[k][g] = std::sqrt(share[k][g]);
  }
  unsigned best_choice = 0;
  double best_rate = 0;
  for (unsigned choice = 0; choice < (1u << kMarkerFilterWidth); ++choice) {
    if (!(choice & 1) || __builtin_popcount(choice) != kMarkerFilterFirstStage) continue;
    double rate = 0;
    for (int g = 0; g < 8; ++g) {
      double p = 1;
      for (int k = 0; k < kMarkerFilterWidth; ++k) {
        if (!(choice & (1u << k))) continue;
        bool follows = k > 0 && (choice & (1u << (k - 1))) && letters[k - 1][g] && letters[k][g];
        p *= follows ? root[k][g] : share[k][g];
      }
      rate += p;
    }
    if (best_choice == 0 || rate < best_rate) {
      best_choice = choice;
      best_rate = rate;
    }
  }

  std::memset(f, 0, sizeof *f);
  unsigned min_length = kMarkerFilterWidth;
  for (int j = 0; j < set->literal_count; ++j)
    if (set->literals[j].length < min_length) min_length = set->literals[j].length;
  f->min_length = static_cast<unsigned char>(min_length == 0 ? 1 : min_length);
  int i = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kMarkerFilterWidth; ++k) {
      bool first = (best_choice >> k) & 1;
      if (first != (pass == 0)) continue;
      std::memcpy(f->lo[i], tables[k].lo, 32);
      std::memcpy(f->hi[i], tables[k].hi, 32);
      f->offset[i] = static_cast<unsigned char>(k);
      ++i;
    }
  }
}

}  // namespace zarp
