// Plain region dumps: writing a region with its relocation records, and reading
// one back into a heap copy relocated for the copy's address.
//
// The writer finds pointer words by comparing the region with a shadow image of
// the same data built at another address: where the two differ, a word that
// covers the differing byte and holds an address inside the region is recorded.
// The reader reads, unscrambles and checksums the data in one sweep, then
// rewrites every recorded word.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/util/byte_reader.h"
#include "lib/util/unique_fd.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region_layout.h"
#include "zarp/dump.h"
#include "zarp/region.h"

namespace {

using namespace zarp::dump;

// Buffered writes to a file descriptor; remembers the first failure.
class file_writer {
 public:
  explicit file_writer(int fd) : fd_(fd) {}
  file_writer(const file_writer &) = delete;
  file_writer &operator=(const file_writer &) = delete;

  bool failed() const { return failed_; }

  void put(const void *data, size_t n) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (n > 0) {
      size_t room = sizeof buf_ - used_;
      size_t k = n < room ? n : room;
      std::memcpy(buf_ + used_, p, k);
      used_ += k;
      p += k;
      n -= k;
      if (used_ == sizeof buf_) flush();
    }
  }
  template <typename T>
  void put_le(T v) {
    unsigned char raw[sizeof(T)];
    zarp::store_le<T>(raw, v);
    put(raw, sizeof raw);
  }

  // Room for n bytes written in place, then commit(n).
  unsigned char *reserve(size_t n) {
    if (sizeof buf_ - used_ < n) flush();
    return buf_ + used_;
  }
  void commit(size_t n) {
    used_ += n;
    if (used_ == sizeof buf_) flush();
  }
  void flush() {
    size_t done = 0;
    while (done < used_ && !failed_) {
      ssize_t r = ::write(fd_, buf_ + done, used_ - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0)
        failed_ = true;
      else
        done += static_cast<size_t>(r);
    }
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 64 * 1024;
  int fd_;
  bool failed_ = false;
  size_t used_ = 0;
  unsigned char buf_[kSize];
};

// Calls emit(offset, target) for every pointer word found, in increasing order
// of offset. At a byte where region and shadow differ, the word starts pos,
// pos - 1, ..., pos - 6 are tried; the first whose 8 bytes lie in the region
// and hold an address inside it is taken, and the scan goes on behind it.
template <typename Emit>
void find_pointer_words(const unsigned char *region, const unsigned char *shadow, uint64_t size,
                        Emit &&emit) {
  const uint64_t lo = reinterpret_cast<uintptr_t>(region);
  uint64_t pos = 0;
  while (pos < size) {
    // Equal stretches are passed over a word at a time.
    if (size - pos >= 8 &&
        zarp::load_le<uint64_t>(region + pos) == zarp::load_le<uint64_t>(shadow + pos)) {
      pos += 8;
      continue;
    }
    if (region[pos] == shadow[pos]) {
      ++pos;
      continue;
    }
    bool found = false;
    for (uint64_t back = 0; back <= 6 && back <= pos; ++back) {
      uint64_t start = pos - back;
      if (size - start < 8) continue;
      uint64_t v = zarp::load_le<uint64_t>(region + start);
      if (v >= lo && v - lo < size) {
        emit(start, v - lo);
        pos = start + 8;
        found = true;
        break;
      }
    }
    if (!found) ++pos;
  }
}

// Counts the pointer words found and checks that they include every pointer
// a reader relies on: next_elem and pointers_table when set, and every set
// slot of the pointers table. A word that the comparison with the shadow
// misses would be restored still holding an address in the writer's memory,
// and readers refuse such a region. False, with nothing counted, when one is
// missed.
bool count_records(const unsigned char *region, const unsigned char *shadow, uint64_t size,
                   uint64_t *count) {
  const uint64_t lo = reinterpret_cast<uintptr_t>(region);
  const uint64_t next = zarp::load_le<uint64_t>(region + zarp::region::kNextElemAt);
  const uint64_t table = zarp::load_le<uint64_t>(region + zarp::region::kTableAt);
  // The table must lie in the region for its slots to be looked at; one that
  // does not is missed as a pointer word itself.
  uint64_t table_at = 0, slots = 0, set_slots = 0;
  if (table != 0 && table - lo < size) {
    table_at = table - lo;
    slots = zarp::load_le<uint64_t>(region + zarp::region::kPointersCountAt);
    if (slots > (size - table_at) / 8) return false;
    for (uint64_t i = 0; i < slots; ++i)
      if (zarp::load_le<uint64_t>(region + table_at + 8 * i) != 0) ++set_slots;
  }
  uint64_t n = 0, found_slots = 0;
  bool found_next = false, found_table = false;
  find_pointer_words(region, shadow, size, [&](uint64_t offset, uint64_t) {
    ++n;
    found_next |= offset == zarp::region::kNextElemAt;
    found_table |= offset == zarp::region::kTableAt;
    if (offset >= table_at && offset - table_at < 8 * slots && (offset - table_at) % 8 == 0)
      ++found_slots;
  });
  if ((next != 0 && !found_next) || (table != 0 && !found_table) || found_slots != set_slots)
    return false;
  *count = n;
  return true;
}

bool write_dump(int fd, const unsigned char *region, const unsigned char *shadow, uint64_t size,
                uint64_t count, uint32_t crc, unsigned char key) {
  file_writer out(fd);
  out.put_le<uint8_t>(kFormat);
  out.put_le<uint64_t>(size);
  out.put_le<uint32_t>(crc);
  out.put_le<uint64_t>(count);
  find_pointer_words(region, shadow, size, [&](uint64_t offset, uint64_t target) {
    out.put_le<uint64_t>(offset);
    out.put_le<uint64_t>(target);
  });
  zarp::scramble_state state;
  constexpr size_t kStep = 16 * 1024;
  for (uint64_t done = 0; done < size;) {
    size_t n = size - done < kStep ? static_cast<size_t>(size - done) : kStep;
    zarp::scramble_piece(region + done, out.reserve(n), n, key, &state);
    out.commit(n);
    done += n;
  }
  out.flush();
  return !out.failed();
}

// A heap buffer for a restored region, released with free(). Large regions
// ask for huge pages, which makes filling them several times cheaper.
unsigned char *allocate_region(uint64_t size) {
  constexpr size_t kHuge = 2 * 1024 * 1024;
  if (size < 4 * kHuge) return static_cast<unsigned char *>(std::malloc(size));
  size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
  void *p = std::aligned_alloc(kHuge, rounded);
  if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<unsigned char *>(p);
}

}  // namespace

extern "C" {

int brp_dump_area(void *region, const void *shadow, const char *path, unsigned char key) {
  // An uninitialised region has nothing to write: that is a failure, not a
  // dump (brp_get_region_size has said why).
  uint64_t size = brp_get_region_size(region);
  if (size == 0) return -1;
  // A region that no reader would accept is not written: sizes beyond what
  // the format supports, a checksum of 0, which readers take for damage, and
  // pointers that the shadow does not reveal.
  if (!shadow || !supported_size(size)) return -1;
  const auto *bytes = static_cast<const unsigned char *>(region);
  const auto *other = static_cast<const unsigned char *>(shadow);
  uint32_t crc = zarp::crc32_dump(0, bytes, size);
  if (crc == 0) return -1;
  uint64_t count = 0;
  if (!count_records(bytes, other, size, &count)) return -1;

  zarp::unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return -1;
  bool written = write_dump(fd.get(), bytes, other, size, count, crc, key);
  if (!written) {
    // A dump that stops short is cut to nothing, which every reader refuses as
    // a truncated header. The path itself is left alone: it may be any file.
    int cut = ::ftruncate(fd.get(), 0);
    (void)cut;
  }
  if (::close(fd.release()) != 0) written = false;
  return written ? 0 : -1;
}

void *brp_restore_dump(const char *path, unsigned char key) {
  zarp::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  plain_header h;
  if (!read_plain_header(fd.get(), &h)) return nullptr;
  unsigned char *region = allocate_region(h.size);
  if (!region) return nullptr;
  if (!load_plain_data(fd.get(), h, key, region) ||
      !apply_relocations(fd.get(), h, region, reinterpret_cast<uintptr_t>(region)) ||
      !region_states_size(region, h.size) || !region_pointers_inside(region, h.size)) {
    std::free(region);
    return nullptr;
  }
  return region;
}

int stat_wrap(const char *path, struct stat *st) { return ::stat(path, st); }

}  // extern "C"
