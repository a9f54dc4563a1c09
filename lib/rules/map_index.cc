// A lookup index over one string-keyed map: open addressing over the map's
// own nodes, keyed by a hash of the whole key.
//
// Building visits every node a chain walk can reach once (buckets in order,
// each chain head first) and keeps, for each key, the node that map_get_
// would return: the first in its chain whose stored hash is the key's map
// hash and whose bucket is the one that hash selects. Later duplicates and
// nodes that no chain walk can return are left out, so the table answers
// exactly as the chain walk does. The table is one zeroed heap block of 16
// bytes a slot, at most three quarters full: a lookup hashes the key once
// (strlen, then 16 bytes a step) and probes about one slot, never allocates,
// and reads of the key bytes of a node only after its tag and length match.
// Fields of maps and nodes are read with memcpy, as maps inside regions may
// lie at any address.
#include "lib/rules/map_index.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/util/full_key_hash.h"
#include "lib/util/map_hash.h"
#include "lib/util/map_node_access.h"

namespace {

using namespace zarp::map_access;

// ---- records ---------------------------------------------------------------

constexpr uint64_t kMinSlots = 8;
constexpr uint64_t kMaxSlots = uint64_t{1} << 31;  // the mask is 32 bits

// ---- private helpers -------------------------------------------------------

bool same_base(const map_base &a, const map_base &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

map_node *bucket_head(const map_base &b, uint64_t idx) {
  return load_link(reinterpret_cast<const char *>(b.buckets) + idx * sizeof(map_node *));
}

// Smallest power of two, at least kMinSlots, that keeps count at most three
// quarters of it; 0 when that exceeds kMaxSlots.
uint64_t slots_for(uint32_t count) {
  uint64_t slots = kMinSlots;
  while (slots * 3 < uint64_t{count} * 4) slots *= 2;
  return slots > kMaxSlots ? 0 : slots;
}

}  // namespace

// ---- public functions ------------------------------------------------------

namespace zarp {

bool map_index_build(map_index *ix, const map_base *map) {
  *ix = map_index{};
  if (map == nullptr) return false;
  map_base b = load_base(map);
  // A map never holds more keys than buckets; a base that claims otherwise
  // is damaged, and its count must not size the table.
  if (b.buckets == nullptr || b.nbuckets == 0 || b.nnodes == 0 || b.nnodes > b.nbuckets)
    return false;
  uint64_t nslots = slots_for(b.nnodes);
  if (nslots == 0) return false;
  auto *slots = static_cast<map_index_slot *>(std::calloc(nslots, sizeof(map_index_slot)));
  if (slots == nullptr) return false;
  const uint32_t slot_mask = static_cast<uint32_t>(nslots - 1);
  // Differs between processes and loads (ASLR, heap addresses), so keys
  // cannot be chosen offline to pile into one probe run.
  const uint64_t seed = full_key_seed(slots, b.buckets);

  const uint32_t bucket_mask = b.nbuckets - 1;
  uint64_t visited = 0;
  uint32_t count = 0;
  for (uint64_t i = 0; i < b.nbuckets; ++i) {
    // With a bucket count that is not a power of two (a damaged map) some
    // buckets are never selected by a hash; they are not read.
    if ((i & bucket_mask) != i) continue;
    for (const map_node *n = bucket_head(b, i); n != nullptr; n = node_next(n)) {
      // More nodes than the map counts: chains that loop or merge. A chain
      // walk would not end on them either; leave such a map to it.
      if (++visited > b.nnodes) {
        std::free(slots);
        return false;
      }
      uint32_t stored = node_hash(n);
      if ((stored & bucket_mask) != i) continue;  // no lookup walks this chain for its key
      const char *key = node_key(n);
      if (map_hash(key) != stored) continue;  // no lookup matches its stored hash
      size_t len = std::strlen(key);
      if (len > UINT32_MAX) {
        std::free(slots);
        return false;
      }
      uint64_t h = full_key_hash(key, len, seed);
      auto tag = static_cast<uint32_t>(h >> 32);
      uint32_t pos = static_cast<uint32_t>(h) & slot_mask;
      bool duplicate = false;
      for (; slots[pos].node != nullptr; pos = (pos + 1) & slot_mask) {
        const map_index_slot &s = slots[pos];
        if (s.tag == tag && s.keylen == len && std::memcmp(node_key(s.node), key, len) == 0) {
          duplicate = true;  // an earlier node of this chain answers for the key
          break;
        }
      }
      if (duplicate) continue;
      slots[pos] = map_index_slot{n, tag, static_cast<uint32_t>(len)};
      ++count;
    }
  }
  ix->map = map;
  ix->seen = b;
  ix->slots = slots;
  ix->seed = seed;
  ix->mask = slot_mask;
  ix->count = count;
  return true;
}

void map_index_free(map_index *ix) {
  std::free(ix->slots);
  *ix = map_index{};
}

void *map_index_get(const map_index &ix, const char *key) {
  // A map changed since the build (refilled, grown, emptied) is walked.
  if (ix.slots == nullptr || key == nullptr || !same_base(load_base(ix.map), ix.seen))
    return map_get_(ix.map, key);
  size_t len = std::strlen(key);
  if (len > UINT32_MAX) return map_get_(ix.map, key);
  uint64_t h = full_key_hash(key, len, ix.seed);
  auto tag = static_cast<uint32_t>(h >> 32);
  for (uint32_t pos = static_cast<uint32_t>(h) & ix.mask;; pos = (pos + 1) & ix.mask) {
    const map_index_slot &s = ix.slots[pos];
    if (s.node == nullptr) return nullptr;
    if (s.tag == tag && s.keylen == len && std::memcmp(node_key(s.node), key, len) == 0)
      return node_value(s.node);
  }
}

}  // namespace zarp
