// Temporary-file-and-rename writes for the rules builder (see atomic_file.h).
#include "tools/rulesbuild/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "lib/util/unique_fd.h"

namespace zarp::rulesbuild {

namespace {

std::atomic<unsigned> g_counter{0};  // relaxed: only uniqueness matters

// Writes all of bytes, retrying short writes and interrupted calls.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // After a short write the next call starts where it stopped: of 10 bytes with 6 taken, it
    // passes offset 6 and length 4.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string temporary_name_for(const std::string &path) {
  // For "a/b" in process 41 the first name is "a/b.tmp.41.0"; staying in the target's directory
  // keeps the later rename on one filesystem.
  return path + ".tmp." + std::to_string(getpid()) + "." +
         std::to_string(g_counter.fetch_add(1, std::memory_order_relaxed));
}

int rename_into_place(const std::string &tmp, const std::string &path, mode_t mode) {
  // The mode is set before the rename, so the target never shows up under its final name with the
  // temporary file's 0600.
  if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, which callers read for the first failure.
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

int write_file_atomic(const std::string &path, std::span<const uint8_t> bytes, mode_t mode) {
  const std::string tmp = temporary_name_for(path);
  {
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // No unlink here: with O_EXCL, a file already at this name was not made by this call.
    if (!fd.valid()) return -1;
    // Flushed before the rename, so a crash cannot leave the target's name on unwritten data.
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
      int saved = errno;
      ::unlink(tmp.c_str());
      errno = saved;
      return -1;
    }
  }
  return rename_into_place(tmp, path, mode);
}

}  // namespace zarp::rulesbuild
