// Danger-marked files: is there an entry in the marker directory named after
// the SHA-256 of a file's path (tenant form first), or of the path that a
// symbolic link at that file points to.
//
// A check costs at most four digests of short texts and four directory
// lookups, plus one lstat and one readlink: markers are found by name, so the
// cost does not depend on how many files are marked. It only reads the file
// system and answers 0 whenever anything it needs is missing.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/util/parent_directory.h"
#include "lib/util/sha256.h"
#include "zarp/danger.h"
#include "zarp/strutil.h"

// ---- records ---------------------------------------------------------------

extern "C" {
const char *zarp_malware_dir_config = nullptr;
int zarp_malware_dir_fd = -1;
}

namespace {

// ---- private helpers -------------------------------------------------------

// Whether dirfd holds an entry named after the digest of text; the lookup
// follows a link at the entry, so a dangling link does not count.
bool marker_exists(int dirfd, const char *text) {
  char name[2 * zarp::kSha256Size + 1];
  zarp_make_sha256_ex(text, std::strlen(text), name);
  name[2 * zarp::kSha256Size] = '\0';
  struct stat st;
  return ::fstatat(dirfd, name, &st, 0) == 0;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

void zarp_set_malware_directory_config(const char *path) {
  zarp_malware_dir_config = path;
  if (zarp_malware_dir_fd >= 0) ::close(zarp_malware_dir_fd);
  zarp_malware_dir_fd = -1;
  if (path != nullptr && path[0] != '\0')
    zarp_malware_dir_fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int zarp_danger_marker_present(int dirfd, const char *tenant, const char *path) {
  // A negative descriptor is never used: AT_FDCWD would look in the working
  // directory instead of the marker directory.
  if (dirfd < 0 || path == nullptr) return 0;
  char prefixed[ZARP_PATH_BUF];
  const char *tenant_form = zarp_to_prefixed(prefixed, sizeof prefixed, tenant, path);
  if (tenant_form != path && marker_exists(dirfd, tenant_form)) return 1;
  return marker_exists(dirfd, path) ? 1 : 0;
}

int zarp_check_if_file_marked_as_danger(const char *path, const char *script_path, int dirfd,
                                        const char *tenant) {
  if (dirfd < 0 || path == nullptr) return 0;
  char script_dir[ZARP_PATH_BUF] = {};
  if (script_path != nullptr) std::strncpy(script_dir, script_path, sizeof script_dir - 1);
  const char *base = ::dirname(script_dir);  // "." for a path without '/'

  // An absolute path is checked only in its normalised form: when that does
  // not fit, the path cannot be checked (the first 4095 bytes of the text
  // would name another file).
  char file[ZARP_PATH_BUF] = {};
  const char *built = path[0] == '/' ? zarp_resolve_path(path, file)
                                     : zarp_realpath_local(path, base, file, sizeof file);
  if (built == nullptr) return 0;
  if (zarp_danger_marker_present(dirfd, tenant, file)) return 1;

  struct stat st;
  if (::lstat(file, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  char target[ZARP_PATH_BUF];
  ssize_t n = ::readlink(file, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  if (target[0] == '/') return zarp_danger_marker_present(dirfd, tenant, target);

  char link_dir[ZARP_PATH_BUF];
  zarp::parent_directory(file, link_dir);
  char target_path[ZARP_PATH_BUF] = {};
  if (zarp_realpath_local(target, link_dir, target_path, sizeof target_path) == nullptr) return 0;
  return zarp_danger_marker_present(dirfd, tenant, target_path);
}

}  // extern "C"
