// The compiled exclusion pattern: the administrator's list of paths that the
// exclusion-list compiler turned into one PCRE image.
//
// The image is loaded as is, without recompiling, and reloaded only when its
// file's modification time moves forward, so an unchanged file costs one stat
// per call. A file that cannot be read, or that is not a whole pattern image
// (wrong magic, or a size other than the one the image records), leaves no
// pattern loaded and is not tried again until it changes: matching a damaged
// image would read outside it.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "lib/util/fixed_paths.h"
#include "lib/util/unique_fd.h"
#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

void *zarp_exclude_pattern;
struct timespec zarp_exclude_mtime;
int zarp_exclude_list_opt = 1;
int zarp_test_env;

// ---- private helpers --------------------------------------------------------

namespace {

// PCRE reads the image's header before it can check anything; a shorter file
// is read into a zeroed block of this size so that the check stays inside it.
constexpr size_t kHeaderGuard = 256;

// a is strictly later than b. Comparing seconds, then nanoseconds, orders
// times as their nanosecond counts do, without overflowing for times past
// the year 2262 that a count in 64 bits cannot hold.
bool is_later(const struct timespec &a, const struct timespec &b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
  return a.tv_nsec > b.tv_nsec;
}

bool read_all(int fd, unsigned char *dst, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, dst + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A whole image is one that PCRE recognises and whose recorded size is the
// number of bytes read.
bool is_whole_image(const void *image, size_t size) {
  size_t recorded = 0;
  if (pcre_fullinfo(static_cast<const pcre *>(image), nullptr, PCRE_INFO_SIZE, &recorded) != 0)
    return false;
  return recorded == size;
}

void *load_image(size_t size) {
  zarp::unique_fd fd(::open(zarp_path_exclude_compiled, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  auto *image = static_cast<unsigned char *>(std::calloc(1, std::max(size, kHeaderGuard)));
  if (!image) return nullptr;
  if (!read_all(fd.get(), image, size) || !is_whole_image(image, size)) {
    std::free(image);
    return nullptr;
  }
  return image;
}

}  // namespace

// ---- public functions -------------------------------------------------------

void zarp_load_exclude_list(const char *) {
  struct stat st;
  if (::stat(zarp_path_exclude_compiled, &st) != 0 || st.st_size <= 0) return;
  if (!is_later(st.st_mtim, zarp_exclude_mtime)) return;
  zarp_exclude_mtime = st.st_mtim;
  zarp_free_exclude_list();
  zarp_exclude_pattern = load_image(static_cast<size_t>(st.st_size));
}

void zarp_free_exclude_list(void) {
  std::free(zarp_exclude_pattern);
  zarp_exclude_pattern = nullptr;
}

void zarp_set_exclude_list_opt(int opt) { zarp_exclude_list_opt = opt; }

void zarp_check_test_enabled(void) { zarp_test_env = 0; }

int zarp_is_test_env_enabled(void) { return zarp_test_env; }
