// Writes fuzz input to a scratch file under the build's private root, so the
// dump readers can be fed arbitrary file contents (one file per process,
// rewritten for every input), repairs a fuzzed dump's checksum so its data
// reaches the readers, and checks what the readers return.
#ifndef ZARP_FUZZ_DUMP_FILE_FUZZ_H
#define ZARP_FUZZ_DUMP_FILE_FUZZ_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/byte_reader.h"
#include "shared-storage/dumper/crc32.h"
#include "zarp/dump.h"
#include "zarp_path_root.h"

namespace zarp_fuzz {

// Makes every directory above path (which ends in the last '/').
inline void make_dirs(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

inline const std::string &scratch_path(const char *name) {
  static const std::string path = [name] {
    // Without a private root the working directory is used, never "/".
    std::string root = ZARP_PATH_ROOT[0] ? ZARP_PATH_ROOT : ".";
    std::string dir = root + "/fuzz-scratch";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    return dir + "/" + name + "." + std::to_string(::getpid());
  }();
  return path;
}

// The file is overwritten in place and then cut to length: truncating it to 0
// first makes the filesystem flush it on close, which costs most of the time
// of an input.
inline void write_scratch(const std::string &path, const uint8_t *data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (r <= 0) std::abort();
    done += static_cast<size_t>(r);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
}

// Recomputes a dump's checksum over its unscrambled data and stores it in the
// header; false, the dump unchanged, when the header's counts leave no room
// for the data or the checksum comes out 0.
inline bool fix_crc(std::vector<uint8_t> *dump) {
  const uint8_t *data = dump->data();
  size_t size = dump->size();
  zarp::byte_reader in(data, size);
  uint64_t region_size = 0, count = 0;
  if (!in.peek_at(1, &region_size) || !in.peek_at(13, &count)) return false;
  if (count > size / 16) return false;
  uint64_t at = 21 + 16 * count;
  if (at >= size || size - at < region_size) return false;
  std::vector<uint8_t> plain(data + at, data + at + region_size);
  for (size_t i = plain.size(); i-- > 0;)
    plain[i] ^= i < 2 ? brp_dump_key : brp_dump_key ^ data[at + i - 1] ^ data[at + i - 2];
  uint32_t crc = zarp::crc32_dump(0, plain.data(), plain.size());
  if (crc == 0) return false;
  zarp::store_le<uint32_t>(dump->data() + 9, crc);
  return true;
}

// Puts a fuzzed dump where a loader looks for it, chosen by the mode bits:
// bit 0 set, the mapped form made from the dump (through the scratch file)
// and, with bit 1, the plain form too; bit 0 clear, the plain form and, with
// bit 1, the raw input unrepaired as the mapped form.
inline void write_dump_forms(uint8_t mode, const std::vector<uint8_t> &dump, const uint8_t *raw,
                             size_t raw_size, const std::string &scratch, const std::string &mapped,
                             const std::string &plain) {
  if (mode & 1) {
    write_scratch(scratch, dump.data(), dump.size());
    (void)brp_create_mmap_dump(scratch.c_str(), mapped.c_str());
    if (mode & 2) write_scratch(plain, dump.data(), dump.size());
  } else {
    write_scratch(plain, dump.data(), dump.size());
    if (mode & 2) write_scratch(mapped, raw, raw_size);
  }
}

// Stops the fuzzer when a restored region's header pointers or set table
// slots aim outside it: a loader would follow them on first use.
inline void require_pointers_inside(const void *region) {
  const auto *base = static_cast<const unsigned char *>(region);
  auto word = [&](uint64_t at) {
    uint64_t v;
    std::memcpy(&v, base + at, 8);
    return v;
  };
  const uint64_t lo = reinterpret_cast<uintptr_t>(base), size = word(8);
  auto inside = [&](uint64_t addr) { return addr >= lo && addr - lo < size; };
  uint64_t next = word(16), table = word(24), count = word(48);
  if (next != 0 && !inside(next)) __builtin_trap();
  if (table == 0) return;
  if (!inside(table) || count > (lo + size - table) / 8) __builtin_trap();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t slot = word(table - lo + 8 * i);
    if (slot != 0 && !inside(slot)) __builtin_trap();
  }
}

}  // namespace zarp_fuzz

#endif
