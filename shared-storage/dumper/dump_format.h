// The parts of the dump file formats that the plain reader, the mapped-dump
// maker and the mapped reader share: the checked plain header, the data pass
// that reads, unscrambles and checksums in one sweep, and the relocation pass.
//
// Everything a file says is checked before it is used: header fields, the
// relocation count against the file's length, and every relocation record
// against the region and against the words it names, so a damaged file is
// refused without a byte being written outside the region. A region is
// returned only when its header's pointers and its numbered pointers lie
// inside it.
#ifndef ZARP_SHARED_STORAGE_DUMPER_DUMP_FORMAT_H
#define ZARP_SHARED_STORAGE_DUMPER_DUMP_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "zarp/dump.h"
#include "zarp/region.h"

namespace zarp::dump {

inline constexpr uint8_t kFormat = brp_dump_format;
inline constexpr uint64_t kPlainHeaderSize = sizeof(brp_dump_header);        // 21
inline constexpr uint64_t kRelocSize = sizeof(brp_reloc);                    // 16
inline constexpr uint64_t kMappedHeaderSize = sizeof(brp_mmap_dump_header);  // 32
// The smallest region (header, one block header, one byte) and the first size
// that is not supported: positions in the data are 32-bit signed numbers.
inline constexpr uint64_t kMinRegionSize = 68;
inline constexpr uint64_t kRegionSizeLimit = uint64_t{1} << 31;

struct plain_header {
  uint64_t size = 0;
  uint32_t crc = 0;
  uint64_t reloc_count = 0;
};

// True for a region size that both dump forms accept.
inline bool supported_size(uint64_t size) {
  return size >= kMinRegionSize && size < kRegionSizeLimit;
}

// Reads and checks the header of an open plain dump: the whole 21 bytes, format
// 28, a supported size, a nonzero checksum, a relocation count that is not
// negative, and a file long enough for all the records and data it announces.
bool read_plain_header(int fd, plain_header *h);

// Reads the h.size data bytes into dst, unscrambling with key and summing as it
// goes, piece by piece while each piece is in cache. Bytes that a file cut
// short while being read does not provide are zero. False when no data byte
// can be read, on a read error, or when the checksum differs from h.crc.
bool load_plain_data(int fd, const plain_header &h, unsigned char key, unsigned char *dst);

// Sets every recorded pointer word of dst to address + target, where address is
// where the region will be used. False on a read error, a record whose word
// does not lie wholly inside the region or whose target is not below its size,
// records that do not rise in offset without overlapping, and records whose
// words (read before they are rewritten) do not all hold one writer address
// plus their target.
bool apply_relocations(int fd, const plain_header &h, unsigned char *dst, uint64_t address);

// The region header inside a dump must state the dump's own size: the allocator
// trusts that field for every bound it checks. Checked once the relocation
// records, which may land anywhere in the region, have been applied.
bool region_states_size(const unsigned char *region, uint64_t size);

// The pointers that a reader finds its data through lie inside the region at
// its current address: next_elem and pointers_table when set, the table wholly
// inside the region, and every set slot of the table. Reads the header and the
// table only. False for a region whose pointers still aim at another address.
bool region_pointers_inside(const unsigned char *region, uint64_t size);

// pread() until n bytes or the end of the file; the count read, or -1.
long long read_at(int fd, void *dst, size_t n, uint64_t offset);

}  // namespace zarp::dump

#endif
