// Allocation algorithm 0 of the region allocator: next-fit over the block
// chain, splitting a free block when the rest can hold a block of its own, and
// joining free neighbours only when an allocation needs the room.
//
// Freeing only flips a status byte; the join happens later, forward from a free
// block that is too small for the request. The search starts at `next_elem`,
// the block after the one handed out last, and wraps once around the chain, so
// one allocation visits each block at most once.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared-storage/region_alg.h"
#include "shared-storage/region_layout.h"

namespace zarp {
namespace {

using namespace region;

// ---- private helpers ----------------------------------------------------

// Hands out the free block at off for n bytes (n at most its size): splits off
// the rest as a free block when it is more than a block header, marks the block
// used and moves next_elem behind it. Returns the data offset.
uint64_t take_block(const region_ref &r, uint64_t off, uint64_t n) {
  uint64_t s = r.block_size(off);
  if (s - n > kBlockHeaderSize) {
    r.set_block_size(off, n);
    r.write_block(off + kBlockHeaderSize + n, s - n - kBlockHeaderSize, kFree);
  }
  r.set_status(off, kUsed);
  r.set_field(kNextElemAt, r.address(r.next_in_chain(off)));
  return off + kBlockHeaderSize;
}

// The first allocation of a region lays out the chain: one used block at the
// first position and, when the rest can hold one, a free block after it.
uint64_t first_allocation(const region_ref &r, uint64_t n) {
  if (r.size < kMinRegionSize) return 0;
  uint64_t room = r.size - kFirstData;
  if (n > room) return 0;
  r.write_block(kFirstBlock, n, kUsed);
  uint64_t next = kFirstBlock;
  if (room - n > kBlockHeaderSize) {
    next = kFirstData + n;
    r.write_block(next, room - n - kBlockHeaderSize, kFree);
  }
  r.set_field(kNextElemAt, r.address(next));
  return kFirstData;
}

// Every allocating operation goes through here. Returns the data offset of a
// used block of at least n bytes, or 0 when there is no room. The request is
// counted either way.
uint64_t allocate(const region_ref &r, uint64_t n) {
  r.set_field(kRequestedBytesAt, r.field(kRequestedBytesAt) + n);
  r.set_field(kRequestedCountAt, r.field(kRequestedCountAt) + 1);

  uint64_t next_addr = r.field(kNextElemAt);
  if (next_addr == 0) return first_allocation(r, n);

  uint64_t start = 0;
  bool from_next_elem = r.offset_of(next_addr, &start) && r.is_block(start);
  if (!from_next_elem) {
    if (!r.is_block(kFirstBlock)) return 0;
    start = kFirstBlock;
  }

  // Chain positions only grow, so after the one wrap to the first block the
  // walk has come round when it reaches `stop`: each block is visited once.
  uint64_t stop = start;
  bool wrapped = false;
  uint64_t p = start;
  for (;;) {
    if (r.status(p) == kFree) {
      uint64_t s = r.block_size(p);
      if (n > s) {
        for (uint64_t q = r.after(p); r.is_block(q) && r.status(q) == kFree; q = r.after(p)) {
          s += kBlockHeaderSize + r.block_size(q);
          r.set_block_size(p, s);
          // next_elem must never name a header that now lies inside p's data.
          if (from_next_elem && q == start) r.set_field(kNextElemAt, r.address(p));
          if (q == stop) stop = p;
        }
      }
      if (n <= s) return take_block(r, p, n);
    }
    uint64_t q = r.after(p);
    if (!r.is_block(q)) {
      // A second wrap means `stop` lies beyond the chain's end (a damaged
      // next_elem): the whole chain has been seen.
      if (wrapped) return 0;
      q = kFirstBlock;
      wrapped = true;
    }
    if (q == stop || (wrapped && q > stop)) return 0;
    p = q;
  }
}

void *data_at(const region_ref &r, uint64_t data_off) {
  return data_off ? r.base + data_off : nullptr;
}

enum class check_mode { report, fatal };

// The pointer checks of every operation that receives a data pointer. Prints
// the message of each check that fails (out of storage, garbage, freed earlier;
// after a failed garbage or freed check nothing more is checked). In fatal mode
// the first failure ends the process. Returns true, with the block's offset,
// only for a used block that lies at or after the first block.
//
// A header that does not lie wholly inside the region, or whose data would run
// past its end, counts as garbage: no byte outside the region is read.
bool check_pointer(const region_ref &r, const void *p, check_mode mode, uint64_t *block_off) {
  uint64_t a = reinterpret_cast<uintptr_t>(p);
  uint64_t b = reinterpret_cast<uintptr_t>(r.base);
  bool out_of_storage = a < b + kFirstData;
  if (out_of_storage) {
    std::fprintf(stderr, "%p corrupted, out of storage\n", p);
    if (mode == check_mode::fatal) std::abort();
  }
  uint64_t off = 0;
  if (a < b + kBlockHeaderSize || !r.offset_of(a - kBlockHeaderSize, &off) ||
      !r.has_block_at(off)) {
    std::fprintf(stderr, "%p is garbage\n", p);
    if (mode == check_mode::fatal) std::abort();
    return false;
  }
  if (r.status(off) == kFree) {
    std::fprintf(stderr, "%p is freed earlier\n", p);
    if (mode == check_mode::fatal) std::abort();
    return false;
  }
  // A header inside the region header is never a block: changing it would
  // damage the region's own fields.
  if (out_of_storage) return false;
  *block_off = off;
  return true;
}

// Shared body of realloc and realloc_null.
void *reallocate(const region_ref &r, void *p, uint64_t n, bool zero_fill) {
  uint64_t old_off = 0;
  if (!check_pointer(r, p, check_mode::report, &old_off)) return nullptr;
  uint64_t new_data = allocate(r, n);
  if (!new_data) return nullptr;
  uint64_t old_size = r.block_size(old_off);
  unsigned char *dst = r.base + new_data;
  if (zero_fill) std::memset(dst, 0, n);
  std::memcpy(dst, p, n < old_size ? n : old_size);
  // The allocation cannot touch a used block; the second check guards against
  // a region damaged behind our back.
  if (check_pointer(r, p, zero_fill ? check_mode::fatal : check_mode::report, &old_off)) {
    if (zero_fill) std::memset(p, 0, r.block_size(old_off));
    r.set_status(old_off, kFree);
  }
  return dst;
}

// Where the pointers table's slot i lies, when the table and the slot lie in
// the region's blocks. The table is always a block's data; one that a damaged
// header places over the header itself is ignored, since storing a slot there
// could rewrite the size that every bound depends on.
bool table_slot(const region_ref &r, uint64_t i, uint64_t *slot_off) {
  uint64_t table = r.field(kTableAt);
  uint64_t off = 0;
  if (table == 0 || i >= r.field(kPointersCountAt) || !r.offset_of(table, &off)) return false;
  if (off < kFirstData) return false;
  if (i >= (r.size - off) / 8) return false;
  *slot_off = off + 8 * i;
  return true;
}

}  // namespace

// ---- algorithm 0 routines -----------------------------------------------

int brp_malloc_init_1(void *region, size_t size, int alg) {
  if (size < kMinRegionSize) return -1;
  if (is_initialised(region)) return 0;
  auto *base = static_cast<unsigned char *>(region);
  std::memset(base, 0, size);
  store_le<int32_t>(base + kAlgAt, alg);
  store_le<int32_t>(base + kInitMarkAt, kInitMark);
  store_le<uint64_t>(base + kSizeAt, size);
  return 0;
}

void *brp_malloc_1(void *region, uint64_t n) {
  region_ref r(region);
  return data_at(r, allocate(r, n));
}

void *brp_calloc_1(void *region, int count, int size) {
  // The byte count is a 32-bit signed product, widened with its sign (a
  // negative count can only fail). A product that does not fit is refused
  // outright instead of wrapping to a small, wrong size.
  int64_t product = static_cast<int64_t>(count) * size;
  if (product > INT_MAX || product < INT_MIN) return nullptr;
  region_ref r(region);
  uint64_t n = static_cast<uint64_t>(product);
  uint64_t data = allocate(r, n);
  if (!data) return nullptr;
  std::memset(r.base + data, 0, n);
  return r.base + data;
}

void *brp_realloc_1(void *region, void *p, uint64_t n) {
  region_ref r(region);
  if (!p) return data_at(r, allocate(r, n));
  return reallocate(r, p, n, false);
}

void *brp_realloc_null_1(void *region, void *p, size_t n) {
  if (n > INT_MAX) return nullptr;
  region_ref r(region);
  if (!p) {
    uint64_t data = allocate(r, n);
    if (!data) return nullptr;
    std::memset(r.base + data, 0, n);
    return r.base + data;
  }
  return reallocate(r, p, n, true);
}

void brp_free_1(void *region, void *p) {
  if (!p) return;
  region_ref r(region);
  uint64_t off = 0;
  if (check_pointer(r, p, check_mode::report, &off)) r.set_status(off, kFree);
}

void brp_free_null_1(void *region, void *p) {
  if (!p) return;
  region_ref r(region);
  uint64_t off = 0;
  if (!check_pointer(r, p, check_mode::fatal, &off)) return;
  std::memset(p, 0, r.block_size(off));
  r.set_status(off, kFree);
}

int brp_make_pointers_table_1(void *region, uint64_t count) {
  region_ref r(region);
  if (r.field(kTableAt) != 0) return 0;
  // The table's byte count is a 32-bit signed int: a larger table is refused
  // rather than made shorter than its count.
  if (count > INT_MAX / 8) return 1;
  uint64_t data = allocate(r, count * 8);
  if (!data) {
    r.set_field(kTableAt, 0);
    return 1;
  }
  std::memset(r.base + data, 0, count * 8);
  r.set_field(kTableAt, r.address(data));
  r.set_field(kPointersCountAt, count);
  return 0;
}

void *brp_get_pointer_with_number_1(void *region, uint64_t i) {
  region_ref r(region);
  uint64_t slot = 0;
  if (!table_slot(r, i, &slot)) return nullptr;
  return reinterpret_cast<void *>(static_cast<uintptr_t>(r.field(slot)));
}

void brp_set_pointer_to_number_1(void *region, uint64_t i, const void *ptr) {
  region_ref r(region);
  uint64_t slot = 0;
  if (table_slot(r, i, &slot)) r.set_field(slot, reinterpret_cast<uintptr_t>(ptr));
}

}  // namespace zarp
