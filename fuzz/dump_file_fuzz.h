// Writes fuzz input to a scratch file under the build's private root, so the
// dump readers can be fed arbitrary file contents. One file per process,
// rewritten for every input.
#ifndef ZARP_FUZZ_DUMP_FILE_FUZZ_H
#define ZARP_FUZZ_DUMP_FILE_FUZZ_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

inline void write_scratch(const std::string &path, const uint8_t *data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::write(fd, data + done, size - done);
    if (r <= 0) std::abort();
    done += static_cast<size_t>(r);
  }
  ::close(fd);
}

}  // namespace zarp_fuzz

#endif
