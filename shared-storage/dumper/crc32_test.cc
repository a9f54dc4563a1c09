// The dump checksum: known values, and the fast forms against the byte-wise
// reference over every length, alignment and split that exercises their paths.
#include "shared-storage/dumper/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

using zarp::crc32_dump;
using zarp::crc32_dump_bytewise;
using zarp::crc32_dump_slicing;

// The nine digits take slicing through one eight-byte step and one tail byte. All these texts are
// under 64 bytes, so crc32_dump does not reach its folding loop here.
TEST(DumpCrc, KnownValues) {
  struct {
    std::string_view text;
    uint32_t crc;
  } cases[] = {{"", 0}, {"123456789", 0x89A1897F}, {"abc", 0x2C17398C}};
  for (const auto &c : cases) {
    EXPECT_EQ(crc32_dump_bytewise(0, c.text.data(), c.text.size()), c.crc) << c.text;
    EXPECT_EQ(crc32_dump_slicing(0, c.text.data(), c.text.size()), c.crc) << c.text;
    EXPECT_EQ(crc32_dump(0, c.text.data(), c.text.size()), c.crc) << c.text;
  }
}

TEST(DumpCrc, FastFormsMatchReference) {
  // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<unsigned char> buf(5000);
  for (auto &b : buf) b = static_cast<unsigned char>(rng());
  // Folding starts at 64 bytes and its four-lane loop first repeats at 128. Length 1000 leaves 40
  // bytes after that loop: two 16-byte folds and an 8-byte tail.
  for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 200u, 1000u, 4097u}) {
    for (size_t align = 0; align < 8; ++align) {
      const unsigned char *p = buf.data() + align;
      uint32_t want = crc32_dump_bytewise(0, p, len);
      EXPECT_EQ(crc32_dump_slicing(0, p, len), want) << len << "+" << align;
      EXPECT_EQ(crc32_dump(0, p, len), want) << len << "+" << align;
      // A nonzero start value checks that the running checksum is mixed into the first four bytes,
      // which a start of 0 cannot show.
      EXPECT_EQ(crc32_dump(0x12345678, p, len), crc32_dump_bytewise(0x12345678, p, len)) << len;
    }
  }
}

TEST(DumpCrc, PiecesGiveTheWholeChecksum) {
  std::vector<unsigned char> buf(3000);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 31 + 5);
  uint32_t whole = crc32_dump_bytewise(0, buf.data(), buf.size());
  for (size_t cut : {1u, 3u, 64u, 100u, 1500u, 2999u}) {
    uint32_t c = crc32_dump(0, buf.data(), cut);
    EXPECT_EQ(crc32_dump(c, buf.data() + cut, buf.size() - cut), whole) << cut;
  }
}

TEST(DumpCrc, AppendingTheChecksumGivesZero) {
  // The property that lets a region have checksum 0 (the dump writer refuses it).
  unsigned char msg[13] = "region bytes";
  // Appended high byte first, each checksum byte cancels the top byte of the running value, so the
  // table index is 0 and four shifts leave 0.
  uint32_t c = crc32_dump(0, msg, 9);
  unsigned char be[4] = {static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                         static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  EXPECT_EQ(crc32_dump(c, be, 4), 0u);
}

}  // namespace
