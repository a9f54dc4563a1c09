// Building the search prefilter's nibble tables from a finalized marker set
// (see marker_filter.h for what the tables mean).
#include "lib/dbguard/marker_filter.h"

#include <cstring>

namespace zarp {

namespace {

void accept_byte(marker_filter *f, int k, unsigned char c, unsigned char group_bit) {
  for (int half = 0; half < 32; half += 16) {
    f->lo[k][half + (c & 15)] |= group_bit;
    f->hi[k][half + (c >> 4)] |= group_bit;
  }
}

}  // namespace

void marker_filter_build(const zarp_marker_set *set, marker_filter *f) {
  std::memset(f, 0, sizeof *f);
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
      for (int k = 0; k < marker_filter_width; ++k) {
        if (k >= lit.length) {
          for (int i = 0; i < 32; ++i) {
            f->lo[k][i] |= group_bit;
            f->hi[k][i] |= group_bit;
          }
          continue;
        }
        unsigned char c = bytes[k];  // stored lower-cased
        accept_byte(f, k, c, group_bit);
        if (c >= 'a' && c <= 'z') accept_byte(f, k, static_cast<unsigned char>(c - 32), group_bit);
      }
    }
  }
}

}  // namespace zarp
