// Structural checks of a region's block chain, for tests and fuzz targets: the
// chain from the first block covers the region contiguously up to at most 11
// trailing bytes, every block is marked "BR" with status 'U' or 'F', and
// next_elem is null or one of the chain's headers.
#ifndef ZARP_SHARED_STORAGE_REGION_INVARIANTS_H
#define ZARP_SHARED_STORAGE_REGION_INVARIANTS_H

#include <string>

#include "shared-storage/region_layout.h"

namespace zarp::region {

// Empty when the chain is sound, otherwise what is wrong with it.
inline std::string chain_fault(void *region) {
  region_ref r(region);
  uint64_t next = r.field(kNextElemAt);
  bool next_seen = next == 0;
  if (next == 0 && r.is_block(kFirstBlock) && r.field(kRequestedCountAt) != 0)
    return "next_elem is null although the chain has blocks";
  uint64_t off = kFirstBlock;
  if (!r.is_block(off)) return next == 0 ? "" : "next_elem set but no first block";
  for (; r.is_block(off); off = r.after(off)) {
    unsigned char s = r.status(off);
    if (s != kUsed && s != kFree) return "bad status at offset " + std::to_string(off);
    if (r.address(off) == next) next_seen = true;
  }
  if (r.size - off > kBlockHeaderSize)
    return "chain ends at " + std::to_string(off) + ", more than 11 bytes before the end";
  if (!next_seen) return "next_elem is not a header of the chain";
  return "";
}

}  // namespace zarp::region

#endif
