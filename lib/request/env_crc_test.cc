// Tests of the CRC-8 of environment entries: check values, bytes above 0x7F, null text.
#include <gtest/gtest.h>

#include <string>

#include "zarp/request.h"

namespace {

TEST(EnvCrc, CheckValues) {
  EXPECT_EQ(zarp_env_gencrc("") & 0xFF, 0xFF);
  EXPECT_EQ(zarp_env_gencrc("123456789") & 0xFF, 0xF7);
  EXPECT_NE(zarp_env_gencrc("HTTP_HOST=a") & 0xFF, zarp_env_gencrc("HTTP_HOST=b") & 0xFF);
}

// Values from a bit-at-a-time CRC-8 (polynomial 0x31, initial 0xFF, MSB first,
// no reflection, no final XOR). Bytes above 0x7F catch a signed char index.
TEST(EnvCrc, MatchesTheBitwiseDefinition) {
  const struct {
    const char *text;
    int crc;
  } cases[] = {
      {"a", 0x26},
      {"\xff", 0x00},
      {"\x80\x7f", 0x74},
      {"HTTP_HOST=example.com", 0x76},
      {"SCRIPT_NAME=/index.php", 0x6F},
  };
  for (const auto &c : cases) EXPECT_EQ(zarp_env_gencrc(c.text) & 0xFF, c.crc) << c.text;
}

TEST(EnvCrc, StopsAtTheNulAndTakesNullAsEmpty) {
  const char with_nul[] = "HTTP_HOST=a\0b";
  EXPECT_EQ(zarp_env_gencrc(with_nul), zarp_env_gencrc("HTTP_HOST=a"));
  EXPECT_EQ(zarp_env_gencrc(nullptr) & 0xFF, 0xFF);
}

}  // namespace
