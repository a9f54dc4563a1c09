// Read-only walks of algorithm 0's block chain: sizes by status, the cycle over
// the blocks for callers, and the two layout reports (a picture of status
// letters, and one line per block on standard output).
//
// Every walk starts at the first block and follows the chain until the first
// position that is not a valid block; each block is at least 11 bytes long, so
// a walk takes at most size / 11 steps.
#include <cstdio>

#include "shared-storage/region_alg.h"
#include "shared-storage/region_layout.h"

namespace zarp {
namespace {

using namespace region;

// Sum of the sizes of the blocks whose status is s.
uint64_t sum_by_status(void *region, unsigned char s) {
  region_ref r(region);
  uint64_t total = 0;
  for (uint64_t off = kFirstBlock; r.is_block(off); off = r.after(off))
    if (r.status(off) == s) total += r.block_size(off);
  return total;
}

}  // namespace

uint64_t brp_get_region_size_1(void *region) {
  return is_initialised(region) ? region_ref(region).size : 0;
}

brp_block_header *brp_get_next_elem_1(void *region) {
  uint64_t addr = region_ref(region).field(kNextElemAt);
  return reinterpret_cast<brp_block_header *>(static_cast<uintptr_t>(addr));
}

uint64_t brp_get_free_1(void *region) { return sum_by_status(region, kFree); }

uint64_t brp_get_inuse_1(void *region) { return sum_by_status(region, kUsed); }

void *brp_get_next_region_info_1(void *region, const void *p, uint64_t *info) {
  region_ref r(region);
  uint64_t next = kFirstBlock;
  if (p) {
    uint64_t a = reinterpret_cast<uintptr_t>(p);
    uint64_t off = 0;
    if (a < kBlockHeaderSize || !r.offset_of(a - kBlockHeaderSize, &off) || !r.is_block(off)) {
      *info = 1;
      return nullptr;
    }
    next = r.next_in_chain(off);
  }
  if (!r.is_block(next)) {
    *info = 1;
    return nullptr;
  }
  *info = r.address(next);
  return r.base + next + kBlockHeaderSize;
}

void brp_return_allocation_picture_1(void *region, char *buf, size_t len) {
  region_ref r(region);
  if (!r.is_block(kFirstBlock)) {
    std::puts("Incorrect data");
    return;
  }
  // A buffer shorter than two bytes cannot hold a letter and the NUL.
  if (len == 0) return;
  size_t written = 0;
  if (len >= 2) {
    size_t limit = len > 2 ? len - 2 : 1;
    for (uint64_t off = kFirstBlock; r.is_block(off) && written < limit; off = r.after(off))
      buf[written++] = static_cast<char>(r.status(off));
  }
  buf[written] = '\0';
}

void brp_return_allocation_stdout_1(void *region) {
  region_ref r(region);
  if (!r.is_block(kFirstBlock)) {
    std::puts("Incorrect data");
    return;
  }
  int number = 1;
  uint64_t total = 0;
  uint64_t dirty = kHeaderSize;
  for (uint64_t off = kFirstBlock; r.is_block(off); off = r.after(off), ++number) {
    uint64_t n = r.block_size(off);
    std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number, r.status(off),
                static_cast<unsigned long>(n), static_cast<unsigned long>(kHeaderSize),
                static_cast<unsigned long>(kBlockHeaderSize));
    total += n;
    dirty += kBlockHeaderSize + n;
  }
  std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(total),
              static_cast<unsigned long>(dirty));
}

}  // namespace zarp
