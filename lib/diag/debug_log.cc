// The per-process debug log: lines appended to "<base>.<pid>", optionally
// stamped with the wall-clock time.
//
// The log keeps no state: every call opens the file, appends one entry with a
// single write and closes it again, so it may run on any thread and survives
// the file being removed or rotated between calls. The name is predictable and
// often lies in a directory other accounts can write to, while the entries
// hold request parameters, so the file is opened without following a symbolic
// link at the final name, created private to its owner (0600), never inherited
// by child processes, and only ever appended to. A name that turns out to be a
// symbolic link, a FIFO, a device or anything else but a regular file is
// treated like a file that cannot be opened: nothing is written.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/util/unique_fd.h"
#include "zarp/diag.h"

namespace {

// ---- records -------------------------------------------------------------

constexpr size_t kNameBytes = 4096;      // a path with its NUL
constexpr size_t kMessageBytes = 16000;  // the message with its NUL: 15999 text bytes
constexpr size_t kStampBytes = 48;       // "[<20 digits>.<3 digits>] " and its NUL

// ---- private helpers -----------------------------------------------------

// Opens the log for appending, creating it 0600. O_NONBLOCK keeps a FIFO
// planted at the name from blocking the open; it is refused by the type test
// right after, and has no effect on a regular file.
zarp::unique_fd open_log_for_append(const char *name) {
  zarp::unique_fd fd(::open(
      name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd.reset();
  return fd;
}

// Writes all of [data, data + len), retrying after signals; gives up quietly
// on any other error (a full disk must not disturb the request).
void write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// "[<seconds>.<milliseconds>] " with the milliseconds printed as a plain
// number (5 ms prints ".5"). Returns its length.
size_t format_stamp(char *out, size_t size) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const int n = snprintf(out, size, "[%lld.%lld] ", static_cast<long long>(tv.tv_sec),
                         static_cast<long long>(tv.tv_usec / 1000));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" int zarp_write_debug_log(const char *base, int mode, const char *format, ...) {
  if (base == nullptr || format == nullptr) return 0;

  // A name that does not fit would be cut into the name of some other file;
  // such a name cannot be opened by the kernel anyway, so nothing is written.
  char name[kNameBytes];
  const int name_len = snprintf(name, sizeof name, "%s.%d", base, static_cast<int>(::getpid()));
  if (name_len < 0 || static_cast<size_t>(name_len) >= sizeof name) return 0;

  const zarp::unique_fd fd = open_log_for_append(name);
  if (!fd.valid()) return 0;

  // One buffer for the whole entry, written at once so that entries of
  // concurrent writers do not interleave within a line.
  char entry[kStampBytes + kMessageBytes + 1];
  size_t len = 0;
  const bool stamped = mode == 1 || mode == 2;
  if (stamped) len = format_stamp(entry, kStampBytes);

  va_list args;
  va_start(args, format);
  const int formatted = vsnprintf(entry + len, kMessageBytes, format, args);
  va_end(args);
  // The message ends at its first NUL, as a text; a format error writes none.
  if (formatted > 0) len += strnlen(entry + len, kMessageBytes - 1);

  if (mode != 0 && mode != 2) entry[len++] = '\n';
  write_all(fd.get(), entry, len);
  return 0;
}
