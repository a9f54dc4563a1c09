// Prefilter of the marker search: nibble tables that tell, for a text
// position, whether any literal of a set could start there.
//
// Literals are put into 8 groups (one literal each when there are at most 8;
// otherwise literals with one first byte share a group). For each of a
// literal's first kMarkerFilterWidth bytes k, a pair of tables maps a byte's
// low and high nibble to the groups that accept the byte there; both cases of
// a letter are accepted, and a literal shorter than the width accepts any
// byte past its end. A position is a candidate when some group accepts all
// its first bytes. The filter never rejects a position where a literal
// matches; it only skips positions that the exact scan would pass over.
//
// The tables are tested in two stages. The first stage tests the first byte
// and the kMarkerFilterFirstStage - 1 other offsets that are estimated to
// reject the most positions of ordinary SQL text; the second stage tests the
// rest, only in blocks where some position passed the first. Table i tests
// the byte at offset[i] from the position; offset[0] is always 0.
#ifndef ZARP_DBGUARD_MARKER_FILTER_H
#define ZARP_DBGUARD_MARKER_FILTER_H

#include "zarp/dbguard.h"

namespace zarp {

inline constexpr int kMarkerFilterWidth = 8;
inline constexpr int kMarkerFilterFirstStage = 4;

// Each 16-byte table is stored twice, so that one 32-byte load gives it in
// both halves of an AVX2 register (byte shuffles work per 16-byte half).
struct marker_filter {
  alignas(16) unsigned char lo[kMarkerFilterWidth][32];
  alignas(16) unsigned char hi[kMarkerFilterWidth][32];
  unsigned char offset[kMarkerFilterWidth];
  // The shortest literal's length, at most kMarkerFilterWidth (1 for a set
  // without literals): no literal starts closer to the text's end.
  unsigned char min_length;
};

// Fills `f` from a finalized set. Bounded: at most 64 literals x the width.
void marker_filter_build(const zarp_marker_set *set, marker_filter *f);

}  // namespace zarp

#endif
