// A process-local lookup index over one string-keyed map (heap or region).
//
// The map's own hash reads only the first 16 bytes of a key, so keys that
// share such a prefix (every script path of one account) share one chain and
// a lookup walks it. The index is an open-addressing table of node pointers
// keyed by a hash of the whole key: a lookup costs one pass over the key and
// about one probe, whatever the chain lengths. It is built once over a map
// that is then left unchanged, and answers exactly as map_get_ does.
#ifndef ZARP_RULES_MAP_INDEX_H
#define ZARP_RULES_MAP_INDEX_H

#include <cstdint>

#include "zarp/map.h"

namespace zarp {

// One entry: a node that map_get_ returns for its key, the key's length and
// the high half of the key's full hash (checked before the key is compared).
struct map_index_slot {
  const map_node *node;  // null: empty slot
  uint32_t tag;
  uint32_t keylen;
};

// The index of one map. A zero-filled index is "no index": every lookup then
// walks the map's chain.
struct map_index {
  const map_base *map;    // the indexed map
  map_base seen;          // its base when the index was built
  map_index_slot *slots;  // mask + 1 slots, one heap block; null: no index
  uint64_t seed;
  uint32_t mask;
  uint32_t count;  // keys indexed
};

// Builds the index of map into ix (which must hold no index). Reads the base,
// the bucket array and every node that a chain walk can reach, each once,
// and nothing else. False, leaving ix with no index, when the map is empty,
// when memory ran out, or when the map is inconsistent (more nodes in its
// chains than it counts, or more keys than buckets).
bool map_index_build(map_index *ix, const map_base *map);

// Frees the index's table and zeroes ix.
void map_index_free(map_index *ix);

// Bytes of heap the index holds.
inline uint64_t map_index_bytes(const map_index &ix) {
  return ix.slots == nullptr ? 0 : (uint64_t{ix.mask} + 1) * sizeof(map_index_slot);
}

// Exactly map_get_(ix.map, key): the value of the first node in chain order
// whose hash and key match, or null. Uses the table while the map's base is
// still as it was when the index was built, and walks the chain otherwise
// (also when there is no index). Never allocates.
void *map_index_get(const map_index &ix, const char *key);

}  // namespace zarp

#endif
