// Helpers shared by the write guard's tests: building a finalized set with its
// filter from a list of literals, and replacing a markers file in one step.
#ifndef ZARP_DBGUARD_TEST_SUPPORT_H
#define ZARP_DBGUARD_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dbguard/marker_set.h"

namespace zarp {

// Adds the literals, finalizes and builds the filter; *status gets the first
// failing status (or ZARP_MARKERS_OK). The set is heap-allocated (it is about
// 12 KiB).
inline std::unique_ptr<published_set> make_set(std::initializer_list<std::string_view> literals,
                                               int *status = nullptr) {
  auto ps = std::make_unique<published_set>();
  marker_set_clear(&ps->set);
  int st = ZARP_MARKERS_OK;
  for (std::string_view lit : literals) {
    st = zarp_db_markers_add(&ps->set, lit.data(), lit.size());
    if (st != ZARP_MARKERS_OK) break;
  }
  if (st == ZARP_MARKERS_OK) st = zarp_db_markers_finalize(&ps->set);
  if (st == ZARP_MARKERS_OK) marker_filter_build(&ps->set, &ps->filter);
  if (status) *status = st;
  return ps;
}

inline std::string_view literal_at(const zarp_marker_set &set, int i) {
  return {reinterpret_cast<const char *>(set.literal_storage) + set.literals[i].offset,
          set.literals[i].length};
}

// Replaces the file at path with the given bytes and mode (a new inode each time).
inline bool write_file(const std::string &path, std::string_view bytes, mode_t mode = 0644) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::chmod(tmp.c_str(), mode) == 0;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace zarp

#endif
