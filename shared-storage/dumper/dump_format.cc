// Shared reading passes over plain dump files (see dump_format.h).
#include "shared-storage/dumper/dump_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/util/byte_reader.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/scramble.h"

namespace zarp::dump {
namespace {

// Data is handled in pieces small enough to stay in cache between the read,
// the unscrambling and the checksum.
constexpr size_t kPiece = 128 * 1024;

// Relocation records are read in batches of this many.
constexpr size_t kRelocBatch = 1024;

}  // namespace

long long read_at(int fd, void *dst, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<unsigned char *>(dst) + got, n - got,
                        static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long long>(got);
}

bool read_plain_header(int fd, plain_header *h) {
  unsigned char raw[kPlainHeaderSize];
  if (read_at(fd, raw, sizeof raw, 0) != static_cast<long long>(sizeof raw)) return false;
  byte_reader in(raw, sizeof raw);
  uint8_t format = 0;
  in.u8(&format);
  in.u64(&h->size);
  in.u32(&h->crc);
  in.u64(&h->reloc_count);
  if (in.failed() || format != kFormat || h->crc == 0 || !supported_size(h->size)) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // A negative count (read as signed) is as damaged as one that the file
  // cannot hold, and a file shorter than its records and data is cut short:
  // all are refused before anything is allocated for the region.
  if (file_size < kPlainHeaderSize) return false;
  if (h->reloc_count > (file_size - kPlainHeaderSize) / kRelocSize) return false;
  return file_size - kPlainHeaderSize - kRelocSize * h->reloc_count >= h->size;
}

bool load_plain_data(int fd, const plain_header &h, unsigned char key, unsigned char *dst) {
  uint64_t at = kPlainHeaderSize + kRelocSize * h.reloc_count;
  scramble_state state;
  uint32_t crc = 0;
  bool at_end = false;
  for (uint64_t done = 0; done < h.size;) {
    size_t n = h.size - done < kPiece ? static_cast<size_t>(h.size - done) : kPiece;
    size_t got = 0;
    if (!at_end) {
      long long r = read_at(fd, dst + done, n, at + done);
      if (r < 0) return false;
      got = static_cast<size_t>(r);
      at_end = got < n;
    }
    if (done == 0 && got == 0) return false;
    if (got < n) std::memset(dst + done + got, 0, n - got);
    unscramble_piece(dst + done, n, key, &state);
    crc = crc32_dump(crc, dst + done, n);
    done += n;
  }
  return crc == h.crc;
}

bool apply_relocations(int fd, const plain_header &h, unsigned char *dst, uint64_t address) {
  unsigned char batch[kRelocBatch * kRelocSize];
  // Records are not covered by the checksum; what they must agree with is.
  // Every word they name still holds the writer's region address plus the
  // record's target when it is read here (records rise and never overlap, so
  // no earlier record has rewritten it), which gives one writer address for
  // all of them.
  uint64_t first_free = 0;
  uint64_t writer = 0;
  for (uint64_t done = 0; done < h.reloc_count;) {
    uint64_t left = h.reloc_count - done;
    size_t n = left < kRelocBatch ? static_cast<size_t>(left) : kRelocBatch;
    size_t bytes = n * kRelocSize;
    if (read_at(fd, batch, bytes, kPlainHeaderSize + done * kRelocSize) !=
        static_cast<long long>(bytes))
      return false;
    for (size_t i = 0; i < n; ++i) {
      uint64_t offset = load_le<uint64_t>(batch + i * kRelocSize);
      uint64_t target = load_le<uint64_t>(batch + i * kRelocSize + 8);
      if (offset > h.size - 8 || target >= h.size || offset < first_free) return false;
      uint64_t from = load_le<uint64_t>(dst + offset) - target;
      if (done + i == 0)
        writer = from;
      else if (from != writer)
        return false;
      store_le<uint64_t>(dst + offset, address + target);
      first_free = offset + 8;
    }
    done += n;
  }
  return true;
}

bool region_states_size(const unsigned char *region, uint64_t size) {
  return load_le<uint64_t>(region + offsetof(brp_region_header, size)) == size;
}

bool region_pointers_inside(const unsigned char *region, uint64_t size) {
  const uint64_t lo = reinterpret_cast<uintptr_t>(region);
  auto inside = [&](uint64_t addr) { return addr - lo < size; };  // wraps below lo
  uint64_t next = load_le<uint64_t>(region + offsetof(brp_region_header, next_elem));
  if (next != 0 && !inside(next)) return false;
  uint64_t table = load_le<uint64_t>(region + offsetof(brp_region_header, pointers_table));
  if (table == 0) return true;
  if (!inside(table)) return false;
  uint64_t at = table - lo;
  uint64_t count = load_le<uint64_t>(region + offsetof(brp_region_header, pointers_count));
  if (count > (size - at) / 8) return false;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t slot = load_le<uint64_t>(region + at + 8 * i);
    if (slot != 0 && !inside(slot)) return false;
  }
  return true;
}

}  // namespace zarp::dump
