// Small RAII owners for a file descriptor and a memory mapping, so that every
// early return of a reader closes and unmaps what it opened.
#ifndef ZARP_UTIL_UNIQUE_FD_H
#define ZARP_UTIL_UNIQUE_FD_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

namespace zarp {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class unique_mapping {
 public:
  unique_mapping() = default;
  unique_mapping(void *addr, size_t len) : addr_(addr), len_(len) {}
  unique_mapping(const unique_mapping &) = delete;
  unique_mapping &operator=(const unique_mapping &) = delete;
  unique_mapping(unique_mapping &&o) noexcept
      : addr_(std::exchange(o.addr_, MAP_FAILED)), len_(std::exchange(o.len_, 0)) {}
  ~unique_mapping() { reset(); }

  void *get() const { return addr_; }
  size_t size() const { return len_; }
  bool valid() const { return addr_ != MAP_FAILED; }
  // Gives up ownership: the mapping stays after the guard ends.
  void *release() {
    len_ = 0;
    return std::exchange(addr_, MAP_FAILED);
  }
  void reset() {
    if (addr_ != MAP_FAILED) ::munmap(addr_, len_);
    addr_ = MAP_FAILED;
    len_ = 0;
  }

 private:
  void *addr_ = MAP_FAILED;
  size_t len_ = 0;
};

}  // namespace zarp

#endif
