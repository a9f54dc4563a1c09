// Mapped region dumps: converting a plain dump into a file that holds the
// region already relocated for one fixed address, and mapping such a file at
// that address so that every worker process uses the same pages in place.
//
// The converter maps a new file shared at an address of the kernel's choosing,
// fills and relocates it there, and records that address as the file's base;
// it writes under a temporary name and renames only a verified file, so a
// reader never sees a half-made dump. A reader asks for the base without ever
// replacing what is mapped there, and keeps the mapping only when the region
// header's pointers and the numbered pointers lie inside it: mapping costs one
// open, one 32-byte read and one mmap, and the check reads the region header
// and the pointers table, whatever the region's size.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/util/byte_reader.h"
#include "lib/util/unique_fd.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_mapped.h"
#include "zarp/dump.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

using namespace zarp::dump;

struct mapped_header {
  uint32_t format = 0;
  uint64_t base = 0;
  uint64_t header_size = 0;
  uint64_t size = 0;
};

void unmap_reporting(void *addr, size_t len) {
  if (::munmap(addr, len) != 0) std::perror("munmap()");
}

// Creates a new file beside `path` with a name no one else uses; the name is
// stored in *name. Gives up after a bounded number of names already taken.
zarp::unique_fd create_temporary(const char *path, std::string *name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 64; ++attempt) {
    *name = std::string(path) + ".tmp." + std::to_string(::getpid()) + "." +
            std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    int fd = ::open(name->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) return zarp::unique_fd(fd);
    if (errno != EEXIST) break;
  }
  std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
  return zarp::unique_fd();
}

// Gives the new file its length with its blocks allocated. The file is filled
// through a shared mapping, where a page that the filesystem has no room for
// raises SIGBUS instead of failing a call; reserving the blocks up front turns
// a full filesystem into an error here. Filesystems that cannot reserve are
// left with the plain length.
bool set_length(int fd, size_t len) {
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return false;
  int r = 0;
  do r = ::fallocate(fd, 0, 0, static_cast<off_t>(len));
  while (r != 0 && errno == EINTR);
  return r == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

// Fills the mapping of a new mapped dump from the plain dump: header, data,
// relocation for base + 32. False when the plain data fails its checks.
bool fill_mapping(int plain, const plain_header &h, unsigned char *map) {
  uint64_t base = reinterpret_cast<uintptr_t>(map);
  zarp::store_le<uint32_t>(map + offsetof(brp_mmap_dump_header, format), kFormat);
  zarp::store_le<uint32_t>(map + offsetof(brp_mmap_dump_header, reserved), 0);
  zarp::store_le<uint64_t>(map + offsetof(brp_mmap_dump_header, base), base);
  zarp::store_le<uint64_t>(map + offsetof(brp_mmap_dump_header, header_size), kMappedHeaderSize);
  zarp::store_le<uint64_t>(map + offsetof(brp_mmap_dump_header, size), h.size);
  unsigned char *region = map + kMappedHeaderSize;
  return load_plain_data(plain, h, brp_dump_key, region) &&
         apply_relocations(plain, h, region, base + kMappedHeaderSize) &&
         region_states_size(region, h.size) && region_pointers_inside(region, h.size);
}

// Reads and checks a mapped dump's header against the file: format 28, a
// nonzero page-aligned base, header_size 32, a supported size, and a file long
// enough for the whole mapping (st is the file's status).
bool read_mapped_header(int fd, const struct stat &st, mapped_header *h) {
  unsigned char raw[kMappedHeaderSize] = {};
  if (read_at(fd, raw, sizeof raw, 0) != static_cast<long long>(sizeof raw)) return false;
  zarp::byte_reader in(raw, sizeof raw);
  in.peek_at(offsetof(brp_mmap_dump_header, format), &h->format);
  in.peek_at(offsetof(brp_mmap_dump_header, base), &h->base);
  in.peek_at(offsetof(brp_mmap_dump_header, header_size), &h->header_size);
  in.peek_at(offsetof(brp_mmap_dump_header, size), &h->size);
  if (h->format != kFormat || h->base == 0 || h->header_size != kMappedHeaderSize) return false;
  if (!supported_size(h->size)) return false;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || h->base % static_cast<uint64_t>(page) != 0) return false;
  if (h->base > UINT64_MAX - kMappedHeaderSize - h->size) return false;
  if (st.st_size < 0) return false;
  return static_cast<uint64_t>(st.st_size) >= kMappedHeaderSize + h->size;
}

}  // namespace

// ---- internal functions ----------------------------------------------------

namespace zarp::dump {

void *restore_mmap_dump(int fd, const struct stat &st, brp_free_fn *release) {
  mapped_header h;
  if (!read_mapped_header(fd, st, &h)) return nullptr;
  size_t len = static_cast<size_t>(h.header_size + h.size);
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(h.base));
  // The address is a request, never forced over an existing mapping: a taken
  // address means the pointers in the file cannot be used in this process.
  void *map = ::mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
  if (map == MAP_FAILED) {
    if (errno != EEXIST) std::perror("mmap()");
    return nullptr;
  }
  auto *bytes = static_cast<unsigned char *>(map);
  // A base that is not the one the file was relocated for (a damaged field)
  // maps the region at an address its pointers do not aim at.
  unsigned char *region = bytes + kMappedHeaderSize;
  if (map != want || !region_states_size(region, h.size) ||
      !region_pointers_inside(region, h.size)) {
    unmap_reporting(map, len);
    return nullptr;
  }
  *release = mmapdumpfile_free;
  return region;
}

}  // namespace zarp::dump

extern "C" {

int brp_create_mmap_dump(const char *plain_path, const char *mapped_path) {
  zarp::unique_fd plain(::open(plain_path, O_RDONLY | O_CLOEXEC));
  if (!plain.valid()) return -1;
  plain_header h;
  if (!read_plain_header(plain.get(), &h)) return -1;

  std::string tmp;
  zarp::unique_fd out = create_temporary(mapped_path, &tmp);
  if (!out.valid()) return -1;
  size_t len = static_cast<size_t>(kMappedHeaderSize + h.size);
  bool ok = false;
  if (!set_length(out.get(), len)) {
    std::perror("ftruncate()");
  } else {
    void *map = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, out.get(), 0);
    if (map == MAP_FAILED) {
      std::perror("mmap()");
    } else {
      out.reset();
      ok = fill_mapping(plain.get(), h, static_cast<unsigned char *>(map));
      unmap_reporting(map, len);
    }
  }
  out.reset();
  if (ok && ::rename(tmp.c_str(), mapped_path) == 0) return 0;
  ::unlink(tmp.c_str());
  return -1;
}

void *brp_restore_mmap_dump(const char *path, brp_free_fn *release) {
  zarp::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  return zarp::dump::restore_mmap_dump(fd.get(), st, release);
}

void mmapdumpfile_free(void *region) {
  if (!region) return;
  unsigned char *map = static_cast<unsigned char *>(region) - kMappedHeaderSize;
  uint64_t header_size = zarp::load_le<uint64_t>(map + offsetof(brp_mmap_dump_header, header_size));
  uint64_t size = zarp::load_le<uint64_t>(map + offsetof(brp_mmap_dump_header, size));
  unmap_reporting(map, static_cast<size_t>(header_size + size));
}

}  // extern "C"
