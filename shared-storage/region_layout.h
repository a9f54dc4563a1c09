// Byte-level view of a region: the header fields and the 11-byte block headers,
// read and written with memcpy at their offsets (data addresses in a region are
// unaligned), with every block position checked against the region's end.
//
// A position holds a block when its 11 header bytes begin with "BR" and the
// header and its data lie wholly inside the region. Blocks that the allocator
// makes always satisfy this; the extent check keeps a damaged size field from
// sending a walk, a copy or a zero-fill past the region's end.
#ifndef ZARP_SHARED_STORAGE_REGION_LAYOUT_H
#define ZARP_SHARED_STORAGE_REGION_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "lib/util/byte_reader.h"
#include "zarp/region.h"

namespace zarp::region {

inline constexpr uint64_t kHeaderSize = sizeof(brp_region_header);      // 56
inline constexpr uint64_t kBlockHeaderSize = sizeof(brp_block_header);  // 11
inline constexpr uint64_t kFirstBlock = kHeaderSize;
inline constexpr uint64_t kFirstData = kFirstBlock + kBlockHeaderSize;  // 67
inline constexpr uint64_t kMinRegionSize = kFirstData + 1;              // 68
inline constexpr int32_t kInitMark = 12345;
inline constexpr unsigned char kUsed = 'U';
inline constexpr unsigned char kFree = 'F';

inline constexpr size_t kAlgAt = offsetof(brp_region_header, alg);
inline constexpr size_t kInitMarkAt = offsetof(brp_region_header, init_mark);
inline constexpr size_t kSizeAt = offsetof(brp_region_header, size);
inline constexpr size_t kNextElemAt = offsetof(brp_region_header, next_elem);
inline constexpr size_t kTableAt = offsetof(brp_region_header, pointers_table);
inline constexpr size_t kRequestedBytesAt = offsetof(brp_region_header, requested_bytes);
inline constexpr size_t kRequestedCountAt = offsetof(brp_region_header, requested_count);
inline constexpr size_t kPointersCountAt = offsetof(brp_region_header, pointers_count);
inline constexpr size_t kBlockSizeAt = offsetof(brp_block_header, size);
inline constexpr size_t kBlockStatusAt = offsetof(brp_block_header, status);

// An initialised region: its base and the size its header states. Offsets
// below are from base; the header itself is always 56 bytes long.
struct region_ref {
  unsigned char *base;
  uint64_t size;

  explicit region_ref(void *region)
      : base(static_cast<unsigned char *>(region)), size(load_le<uint64_t>(base + kSizeAt)) {}

  uint64_t field(size_t at) const { return load_le<uint64_t>(base + at); }
  void set_field(size_t at, uint64_t v) const { store_le<uint64_t>(base + at, v); }

  // Address of a region offset as stored in pointer fields, and back. offset_of
  // fails for addresses outside [base, base + size).
  uint64_t address(uint64_t off) const { return reinterpret_cast<uintptr_t>(base) + off; }
  bool offset_of(uint64_t addr, uint64_t *off) const {
    uint64_t b = reinterpret_cast<uintptr_t>(base);
    if (addr < b || addr - b >= size) return false;
    *off = addr - b;
    return true;
  }

  uint64_t block_size(uint64_t off) const { return load_le<uint64_t>(base + off + kBlockSizeAt); }
  void set_block_size(uint64_t off, uint64_t n) const {
    store_le<uint64_t>(base + off + kBlockSizeAt, n);
  }
  unsigned char status(uint64_t off) const { return base[off + kBlockStatusAt]; }
  void set_status(uint64_t off, unsigned char s) const { base[off + kBlockStatusAt] = s; }

  // A "BR" header whose data fits in the region, at any offset (also inside the
  // region header: pointer checks look there too).
  bool has_block_at(uint64_t off) const {
    if (off > size || size - off < kBlockHeaderSize + 1) return false;
    if (base[off] != 'B' || base[off + 1] != 'R') return false;
    return block_size(off) <= size - off - kBlockHeaderSize;
  }
  // A block of the chain: a block at or after the first block's position.
  bool is_block(uint64_t off) const { return off >= kFirstBlock && has_block_at(off); }
  // Position right after a block (valid for a block that has_block_at).
  uint64_t after(uint64_t off) const { return off + kBlockHeaderSize + block_size(off); }

  void write_block(uint64_t off, uint64_t n, unsigned char s) const {
    base[off] = 'B';
    base[off + 1] = 'R';
    set_block_size(off, n);
    set_status(off, s);
  }

  // The block that follows off in the chain, wrapping to the first block.
  uint64_t next_in_chain(uint64_t off) const {
    uint64_t n = after(off);
    return is_block(n) ? n : kFirstBlock;
  }
};

// True when region bytes 4..7 hold the initialisation mark.
inline bool is_initialised(const void *region) {
  return load_le<int32_t>(static_cast<const unsigned char *>(region) + kInitMarkAt) == kInitMark;
}

}  // namespace zarp::region

#endif
