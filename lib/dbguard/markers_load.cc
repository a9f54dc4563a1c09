// Process-wide marker-set state: the built-in set, the active set, the last
// status with its warning flag, and loading the markers file that the host
// names.
//
// One load runs at a time (a busy flag taken with an atomic exchange; a second
// caller gets the last status at once). A load builds a new set completely and
// publishes it with one release store of the active pointer; readers load that
// pointer once per call with acquire ordering. A published set is never changed
// and sets from files are never released: each is kept on a list of retired
// sets, so a reader that still holds one stays valid until the process ends.
// That costs one record (about 12 KiB) per change of the file's content: a
// load whose set equals the active file set byte for byte (a touch, or the
// same bytes written again) keeps the active set and retires nothing. An
// unchanged file costs one lstat per reload (the attribute cache).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/dbguard/marker_set.h"
#include "lib/util/unique_fd.h"

namespace zarp {

namespace {

// ---- records ---------------------------------------------------------------

// One more byte than the largest file, so that a larger file is noticed.
constexpr size_t kReadBufferSize = ZARP_MARKERS_MAX_FILE_SIZE + 1;
constexpr mode_t kWritableByOthers = 022;  // group-write and other-write

struct file_attributes {
  dev_t dev;
  ino_t ino;
  off_t size;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  struct timespec mtime;
  struct timespec ctime;
};

// A set loaded from a file, with the link that keeps it reachable forever.
struct file_set {
  published_set ps;
  file_set *retired_next;
};

// Process-wide state. The atomics are read by other threads; the attribute
// cache and the retired list are touched only by the holder of the busy flag
// (or by startup and shutdown, which run alone).
published_set g_builtin;
std::atomic<const published_set *> g_active{nullptr};
std::atomic<int> g_source{ZARP_MARKERS_SOURCE_NONE};
std::atomic<int> g_last_status{ZARP_MARKERS_OK};
std::atomic<int> g_warning{0};
std::atomic<bool> g_busy{false};
bool g_cache_valid = false;
file_attributes g_cache;
file_set *g_retired = nullptr;

// ---- private helpers -------------------------------------------------------

file_attributes attributes_of(const struct stat &st) {
  return {st.st_dev, st.st_ino,  st.st_size, st.st_uid,
          st.st_gid, st.st_mode, st.st_mtim, st.st_ctim};
}

bool same_attributes(const file_attributes &a, const file_attributes &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.uid == b.uid && a.gid == b.gid &&
         a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

// Builds the built-in set in place and makes it active (or none on failure).
int build_builtin_active() {
  g_cache_valid = false;
  int st = marker_set_build_builtin(&g_builtin);
  if (st == ZARP_MARKERS_OK) {
    g_active.store(&g_builtin, std::memory_order_release);
    g_source.store(ZARP_MARKERS_SOURCE_BUILTIN, std::memory_order_relaxed);
    st = ZARP_MARKERS_NO_FILE;
  } else {
    marker_set_clear(&g_builtin.set);
    g_active.store(nullptr, std::memory_order_release);
    g_source.store(ZARP_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
  }
  g_last_status.store(st, std::memory_order_relaxed);
  g_warning.store(0, std::memory_order_relaxed);
  return st;
}

// The file is gone: back to the built-in set if the file's set was active.
int handle_missing_file() {
  g_cache_valid = false;
  if (g_source.load(std::memory_order_relaxed) == ZARP_MARKERS_SOURCE_FILE) {
    if (g_builtin.set.ready) {
      g_active.store(&g_builtin, std::memory_order_release);
      g_source.store(ZARP_MARKERS_SOURCE_BUILTIN, std::memory_order_relaxed);
    } else {
      g_active.store(nullptr, std::memory_order_release);
      g_source.store(ZARP_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
    }
  }
  return ZARP_MARKERS_NO_FILE;
}

// Status of a transient failure: the next reload tries again.
int transient(int status) {
  g_cache_valid = false;
  return status;
}

// Reads the whole file into buf (kReadBufferSize bytes); returns the status.
int read_all(int fd, unsigned char *buf, size_t *got) {
  size_t n = 0;
  while (n < kReadBufferSize) {
    ssize_t r = ::read(fd, buf + n, kReadBufferSize - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return transient(ZARP_MARKERS_READ_ERROR);
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  *got = n;
  if (n == kReadBufferSize) return ZARP_MARKERS_TOO_LARGE;
  return ZARP_MARKERS_OK;
}

// Whether `set` is the active file set again, byte for byte. Sets are cleared
// in full before they are filled, so equal contents give equal records, and
// the filter is derived from the record alone.
bool same_as_active_file_set(const zarp_marker_set &set) {
  if (g_source.load(std::memory_order_relaxed) != ZARP_MARKERS_SOURCE_FILE) return false;
  const published_set *active = g_active.load(std::memory_order_relaxed);
  return active != nullptr && std::memcmp(&active->set, &set, sizeof set) == 0;
}

// The load itself, run while holding the busy flag; returns the status, and
// sets *unchanged when the file's attributes match the cache.
int load_file(const char *path, bool *unchanged) {
  if (path == nullptr) return handle_missing_file();

  struct stat st;
  if (::lstat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return handle_missing_file();
    return transient(ZARP_MARKERS_CANNOT_OPEN);
  }
  file_attributes seen = attributes_of(st);
  if (g_cache_valid && same_attributes(seen, g_cache)) {
    *unchanged = true;
    return g_last_status.load(std::memory_order_relaxed);
  }
  g_cache = seen;
  g_cache_valid = true;

  // A symbolic link, directory, FIFO, socket or device is refused before it is
  // opened, so opening never has a device's side effects.
  if (!S_ISREG(st.st_mode)) return ZARP_MARKERS_NOT_REGULAR;

  heap_ptr<file_set> fresh(static_cast<file_set *>(std::malloc(sizeof(file_set))));
  heap_ptr<unsigned char> buf(static_cast<unsigned char *>(std::malloc(kReadBufferSize)));
  if (!fresh || !buf) return transient(ZARP_MARKERS_NO_MEMORY);

  unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return transient(ZARP_MARKERS_NO_FILE);
    if (errno == ELOOP) return ZARP_MARKERS_NOT_REGULAR;
    return transient(ZARP_MARKERS_CANNOT_OPEN);
  }
  struct stat before;
  if (::fstat(fd.get(), &before) != 0) return transient(ZARP_MARKERS_CANNOT_OPEN);
  if (!S_ISREG(before.st_mode)) return ZARP_MARKERS_NOT_REGULAR;
  if (before.st_uid != 0) return ZARP_MARKERS_NOT_ROOT;
  if (before.st_mode & kWritableByOthers) return ZARP_MARKERS_WRITABLE;
  if (before.st_size > ZARP_MARKERS_MAX_FILE_SIZE) return ZARP_MARKERS_TOO_LARGE;
  file_attributes opened = attributes_of(before);
  if (!same_attributes(opened, seen)) return transient(ZARP_MARKERS_READ_ERROR);

  size_t got = 0;
  int status = read_all(fd.get(), buf.get(), &got);
  if (status != ZARP_MARKERS_OK) return status;
  struct stat after;
  if (::fstat(fd.get(), &after) != 0 || !same_attributes(attributes_of(after), opened) ||
      got != static_cast<size_t>(before.st_size))
    return transient(ZARP_MARKERS_READ_ERROR);
  fd.reset();

  status = markers_parse(buf.get(), got, &fresh->ps.set);
  if (status != ZARP_MARKERS_OK) return status;
  if (same_as_active_file_set(fresh->ps.set)) return ZARP_MARKERS_OK;
  marker_filter_build(&fresh->ps.set, &fresh->ps.filter);

  file_set *published = fresh.release();
  published->retired_next = g_retired;
  g_retired = published;
  g_active.store(&published->ps, std::memory_order_release);
  g_source.store(ZARP_MARKERS_SOURCE_FILE, std::memory_order_relaxed);
  return ZARP_MARKERS_OK;
}

}  // namespace

const published_set *marker_set_active() { return g_active.load(std::memory_order_acquire); }

}  // namespace zarp

// ---- public functions ------------------------------------------------------

using namespace zarp;

extern "C" {

int zarp_db_markers_startup(const char *path) {
  int st = build_builtin_active();
  if (st != ZARP_MARKERS_NO_FILE || path == nullptr) return st;
  return zarp_db_markers_reload(path);
}

int zarp_db_markers_reload(const char *path) {
  if (g_busy.exchange(true, std::memory_order_acquire))
    return g_last_status.load(std::memory_order_relaxed);
  if (g_active.load(std::memory_order_relaxed) == nullptr) build_builtin_active();
  int before = g_last_status.load(std::memory_order_relaxed);
  bool unchanged = false;
  int status = load_file(path, &unchanged);
  if (unchanged)
    ;  // same file as last time: same status, warning untouched
  else if (status == ZARP_MARKERS_OK)
    g_warning.store(0, std::memory_order_relaxed);
  else if (status >= ZARP_MARKERS_CANNOT_OPEN && status != before)
    g_warning.store(1, std::memory_order_relaxed);
  g_last_status.store(status, std::memory_order_relaxed);
  g_busy.store(false, std::memory_order_release);
  return status;
}

void zarp_db_markers_shutdown(void) {
  // Sets from files stay on the retired list: a thread that the host did not
  // stop could still be reading one, and freeing them buys nothing at exit.
  g_active.store(nullptr, std::memory_order_release);
  marker_set_clear(&g_builtin.set);
  g_source.store(ZARP_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
  g_last_status.store(ZARP_MARKERS_OK, std::memory_order_relaxed);
  g_warning.store(0, std::memory_order_relaxed);
  g_cache_valid = false;
}

int zarp_db_markers_take_warning(void) {
  int expected = 1;
  return g_warning.compare_exchange_strong(expected, 0, std::memory_order_relaxed) ? 1 : 0;
}

void zarp_db_markers_info(zarp_markers_info *info) {
  if (info == nullptr) return;
  const published_set *ps = marker_set_active();
  info->source = static_cast<uint32_t>(g_source.load(std::memory_order_relaxed));
  info->status = static_cast<uint32_t>(g_last_status.load(std::memory_order_relaxed));
  info->literal_count = ps ? ps->set.literal_count : 0;
  info->exclude_count = ps ? ps->set.exclude_count : 0;
}

}  // extern "C"
