// File tests at request level, called by the host: is a file about to be
// included marked as dangerous, and is a file missing or empty.
//
// The inclusion test costs what the danger-marker lookup costs (a few digests
// and directory lookups); the empty-file test one realpath and one stat.
// Path buffers are on the stack; nothing is allocated.
#include <sys/stat.h>

#include <cstring>

#include "lib/engine/call_params.h"
#include "zarp/danger.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/strutil.h"

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_precheck_params_for_inclusion_rinit(const char *path) {
  if (zarp_malware_dir_config == nullptr || path == nullptr) return 0;
  // Front controllers are included on every request; they are never held
  // back at request start.
  if (std::strstr(path, "index.php") != nullptr) return 0;
  // The path is taken relative to its own directory.
  return zarp_check_if_file_marked_as_danger(path, path, zarp_malware_dir_fd, zarp_cur_tenant) != 0;
}

int zarp_check_null_file_size(const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  char base[ZARP_PATH_SIZE];
  zarp::engine::script_directory(base, "");
  char resolved[ZARP_PATH_SIZE];
  const char *real =
      zarp_translate_to_real_path(path, base, resolved, ZARP_PATH_SIZE) == 0 ? resolved : path;
  struct stat st;
  if (::stat(real, &st) != 0) return 1;
  return st.st_size == 0 ? 1 : 0;
}

}  // extern "C"
