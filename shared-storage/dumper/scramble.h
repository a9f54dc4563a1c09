// The light scrambling of plain dump data with the one-byte dump key k:
// out[0] = in[0] ^ k, out[1] = in[1] ^ k, and out[i] = in[i] ^ out[i-1] ^
// out[i-2] ^ k from there on.
//
// Both directions work on a buffer in consecutive pieces; a scramble_state
// carries the last two scrambled bytes (and whether any came yet) from one
// piece to the next. Unscrambling needs only stored bytes, so it is done in
// place a vector at a time; scrambling is a running recurrence.
#ifndef ZARP_SHARED_STORAGE_DUMPER_SCRAMBLE_H
#define ZARP_SHARED_STORAGE_DUMPER_SCRAMBLE_H

#include <cstddef>
#include <cstdint>

namespace zarp {

struct scramble_state {
  unsigned char prev1 = 0;  // out[i-1]
  unsigned char prev2 = 0;  // out[i-2]
  size_t seen = 0;          // bytes before this piece, counted up to 2
};

// Writes the scrambled form of in[0..n) to out (which may not overlap in).
void scramble_piece(const unsigned char *in, unsigned char *out, size_t n, unsigned char key,
                    scramble_state *state);

// Turns the scrambled piece buf[0..n) back into plain bytes, in place.
void unscramble_piece(unsigned char *buf, size_t n, unsigned char key, scramble_state *state);

}  // namespace zarp

#endif
