// 8-bit CRC of an environment entry.
//
// CRC-8 with polynomial 0x31, initial value 0xFF, most significant bit first,
// no reflection and no final XOR. A constexpr table makes it one lookup per
// byte.
#include <array>
#include <cstdint>

#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x31 : c << 1);
    t[static_cast<size_t>(i)] = c;
  }
  return t;
}

constexpr auto kCrc8 = make_crc8_table();

constexpr uint8_t crc8(const char *s) {
  uint8_t crc = 0xFF;
  for (; *s; ++s) crc = kCrc8[crc ^ static_cast<uint8_t>(*s)];
  return crc;
}

static_assert(crc8("123456789") == 0xF7, "CRC-8 check value");
static_assert(crc8("") == 0xFF);

}  // namespace

// ---- public functions -------------------------------------------------------

int zarp_env_gencrc(const char *text) { return text ? crc8(text) : 0xFF; }
