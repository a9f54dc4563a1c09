// An index of each hooked function's exclusion and rule records by one
// required bit, built when the signature database is loaded, so that a check
// visits only the records whose chosen bit is set in its match bitset.
//
// A record can only apply when every bit of its mask is present, so each
// record with a non-empty mask is filed under one bit of that mask (its key
// bit, chosen among the bits a benign call is least likely to have: not a
// template bit, not one of word 0's fixed bits); records with an empty mask
// are always visited. Rules are kept in buckets, one per key bit, each in
// record order; exclusions stay in record order with their key bits beside
// them, behind one test of whether any key bit is set at all.
//
// The index lives in one heap block owned by the loaded database: built in
// O(F log F + E log E + R log R + (E + R) * bitset_words) for F function
// references and the E exclusion and R rule references of the distinct
// functions they reach, about 24 bytes a rule and 40 bytes an exclusion.
// Without it (no memory at load, no mask words) a check walks the records in
// the mapping as stored, with the same result.
#ifndef ZARP_LIB_RULES_PD_FUNC_INDEX_H
#define ZARP_LIB_RULES_PD_FUNC_INDEX_H

#include <cstddef>
#include <cstdint>

namespace zarp {

// One bitset word of key bits: word `word`, the key bits `mask`; the bucket of
// its lowest key bit is `first`, the next key bit's is first + 1, and so on.
struct pd_index_keys {
  uint64_t mask;
  uint32_t word;
  uint32_t first;
};

// One exclusion record, in record order: its reference and its key bit (key
// 0: an empty mask, always tested).
struct pd_index_exclusion {
  uint64_t ref;
  uint64_t key;
  uint32_t word;
};

// One function: ranges of the index's tables. Buckets b to b + 1 of
// bucket_start bound the positions in rule_index of bucket b's rules.
struct pd_index_func {
  uint64_t entry;                // offset of the zarp_pd_func in the mapping
  uint64_t rules;                // offset of its inline rule list
  uint32_t rule_count;           // references in that list
  uint32_t always;               // bucket of the rules with an empty mask
  uint32_t rule_keys;            // first of its rule key words in keys
  uint32_t rule_key_count;       //
  uint32_t exclusions;           // first of its exclusions
  uint32_t exclusion_count;      //
  uint32_t exclusion_keys;       // first of its exclusion key words in keys
  uint32_t exclusion_key_count;  //
  bool exclusion_always;         // one of its exclusions has an empty mask
  // Word 0 alone, for checks whose further words are clear: the key bits of
  // its exclusions and of its rules, and the bucket of the lowest rule key.
  uint64_t exclusion_keys0;
  uint64_t rule_keys0;
  uint32_t rule_first0;
};

struct pd_func_index {
  const uint8_t *base;    // the mapping it was built for
  size_t bytes;           // size of the block, this record included
  uint32_t slot_mask;     // slots - 1 (a power of two)
  const uint32_t *slots;  // index into funcs + 1 by entry offset; 0: empty
  const pd_index_func *funcs;
  const pd_index_exclusion *exclusions;
  const pd_index_keys *keys;
  const uint32_t *bucket_start;
  const uint32_t *rule_index;  // positions in the functions' rule lists
};

// The index of the loaded database, or null: set and freed with it
// (pd_database.cc).
extern const pd_func_index *pd_loaded_index;

// Builds the index of the image at base (pd_check_image accepted it), in one
// heap block the caller frees with pd_free_index. Null when memory runs out,
// or when the masks have no words (every mask is then present) or the image
// lists no function.
const pd_func_index *pd_build_index(const uint8_t *base);

void pd_free_index(const pd_func_index *index);

// The index entry of the function record at entry, or null when the index
// was not built for the mapping at db or does not hold entry.
inline const pd_index_func *pd_index_find(const pd_func_index *index, const uint8_t *db,
                                          const void *entry) {
  if (index == nullptr || index->base != db) return nullptr;
  const uint64_t offset = reinterpret_cast<uintptr_t>(entry) - reinterpret_cast<uintptr_t>(db);
  for (uint64_t h = (offset * 0x9e3779b97f4a7c15ull) >> 32;; ++h) {
    const uint32_t slot = index->slots[h & index->slot_mask];
    if (slot == 0) return nullptr;
    if (index->funcs[slot - 1].entry == offset) return &index->funcs[slot - 1];
  }
}

}  // namespace zarp

#endif
