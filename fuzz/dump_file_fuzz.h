// Writes fuzz input to a scratch file under the build's private root, so the
// dump readers can be fed arbitrary file contents (one file per process,
// rewritten for every input), and checks what the readers return.
#ifndef ZARP_FUZZ_DUMP_FILE_FUZZ_H
#define ZARP_FUZZ_DUMP_FILE_FUZZ_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp_path_root.h"

namespace zarp_fuzz {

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
