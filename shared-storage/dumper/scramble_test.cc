// Scrambling of dump data: the recurrence written out, and the in-place vector
// unscrambling over pieces of every size against it.
#include "shared-storage/dumper/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The recurrence as stated, over a whole buffer.
std::vector<unsigned char> reference_scramble(const std::vector<unsigned char> &in,
                                              unsigned char k) {
  std::vector<unsigned char> out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[i] = i < 2 ? in[i] ^ k : in[i] ^ out[i - 1] ^ out[i - 2] ^ k;
  return out;
}

// The fixed seed gives the same bytes on every run, so a failing size can be reproduced.
std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(rng());
  return v;
}

TEST(DumpScramble, SmallExampleByHand) {
  std::vector<unsigned char> in = {0x01, 0x02, 0x03, 0x04};
  // out0 = 01^k, out1 = 02^k, out2 = 03^out1^out0^k, out3 = 04^out2^out1^k.
  const unsigned char k = 0x10;
  // The last entry is filled in below because it needs want[2], which works out to 0x10; want[3]
  // then becomes 0x16.
  std::vector<unsigned char> want = {0x11, 0x12, 0x03 ^ 0x12 ^ 0x11 ^ 0x10, 0};
  want[3] = 0x04 ^ want[2] ^ 0x12 ^ 0x10;
  // The reference is checked by hand values first, since the round-trip test relies on it.
  EXPECT_EQ(reference_scramble(in, k), want);
  std::vector<unsigned char> out(4);
  zarp::scramble_state st;
  zarp::scramble_piece(in.data(), out.data(), 4, k, &st);
  EXPECT_EQ(out, want);
}

TEST(DumpScramble, PiecesOfAnySizeRoundTrip) {
  // A single 16-byte vector step needs 18 bytes, so 17, 18 and 19 straddle that limit; 0 makes no
  // call at all.
  for (size_t n : {0u, 1u, 2u, 3u, 17u, 18u, 19u, 64u, 1000u}) {
    std::vector<unsigned char> plain = random_bytes(n, static_cast<unsigned>(n));
    std::vector<unsigned char> want = reference_scramble(plain, 0x6D);
    // Pieces of 1 make both predecessors come from the state; 4096 takes each buffer whole.
    for (size_t piece : {1u, 2u, 3u, 16u, 33u, 4096u}) {
      std::vector<unsigned char> out(n);
      zarp::scramble_state w;
      for (size_t at = 0; at < n; at += piece)
        zarp::scramble_piece(plain.data() + at, out.data() + at, std::min(piece, n - at), 0x6D, &w);
      ASSERT_EQ(out, want) << n << "/" << piece;
      // Unscrambling starts from a fresh state: w has already counted earlier bytes, so the first
      // two would wrongly be XORed with predecessors.
      zarp::scramble_state r;
      for (size_t at = 0; at < n; at += piece)
        zarp::unscramble_piece(out.data() + at, std::min(piece, n - at), 0x6D, &r);
      ASSERT_EQ(out, plain) << n << "/" << piece;
    }
  }
}

}  // namespace
