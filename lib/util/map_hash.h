// The hash of the string-keyed map, shared by the map and its tests and
// benchmarks. It is part of the rules file formats: a lookup in a map inside
// a restored region recomputes it and compares it with the node's copy.
#ifndef ZARP_UTIL_MAP_HASH_H
#define ZARP_UTIL_MAP_HASH_H

#include <cstdint>

namespace zarp {

// 5381, then hash * 33 XOR c for at most the first 16 bytes of the key, each
// byte read as a signed 8-bit value widened to 32 bits; wraps at 32 bits.
// Reads at most 16 bytes, so long keys (file paths) cost no more than short.
// Unrolled: the steps form one serial chain, and straight-line code keeps
// the loop's own branches off it.
inline uint32_t map_hash(const char *key) {
  uint32_t h = 5381;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    auto c = static_cast<int8_t>(key[i]);
    if (c == 0) break;
    h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(c));
  }
  return h;
}

}  // namespace zarp

#endif
