// The current script's identity: its cleaned path, the path prefixed with the
// tenant, and its entry in the rules whitelist.
//
// PHP reports evaluated code as "<file>(<line>) : eval()'d code"; the clean-up
// cuts such a name back to the file. Setting the same script again with force
// 0 costs one comparison, so the whitelist entry is looked up once per script,
// not once per check.
#include <cstring>

#include "lib/rules/loaded_map_index.h"
#include "zarp/request.h"
#include "zarp/rules.h"
#include "zarp/strutil.h"

// ---- records ----------------------------------------------------------------

char zarp_cur_php_fname[ZARP_PATH_SIZE];
uint64_t zarp_cur_php_fname_len;
char zarp_cur_php_fname_prefixed[ZARP_PATH_SIZE];
const char *zarp_cur_php_fname_raw;
zarp_wl_ids zarp_cur_wl_ids;

// ---- private helpers --------------------------------------------------------

namespace {

bool is_run_byte(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

void clear_script() {
  zarp_cur_php_fname[0] = '\0';
  zarp_cur_php_fname_prefixed[0] = '\0';
  zarp_cur_php_fname_len = 0;
  zarp_cur_php_fname_raw = nullptr;
}

zarp_wl_ids lookup_whitelist(const map_base *map, const char *name) {
  if (!map) {
    if (!zarp_global_root) return nullptr;
    map = &zarp_global_root->whitelist.base;
  }
  const void *value = zarp::whitelist_lookup(map, name);
  if (!value) return nullptr;
  zarp_wl_ids ids;
  std::memcpy(&ids, value, sizeof ids);
  return ids;
}

}  // namespace

// ---- public functions -------------------------------------------------------

void zarp_extract_correct_php_script_name(char *name) {
  if (!name) return;
  char *colon = std::strchr(name, ':');
  if (!colon) return;
  *colon = '\0';
  size_t len = static_cast<size_t>(colon - name);
  if (len == 0 || !is_run_byte(name[len - 1])) return;
  size_t start = len;
  while (start > 0 && is_run_byte(name[start - 1])) --start;
  if (start == 0) return;  // the run is the whole name
  if (name[start] == '(') name[start] = '\0';
}

void zarp_set_cur_php_fname(const char *name, const map_base *whitelist_map, int force) {
  if (!name) {
    clear_script();
    zarp_cur_wl_ids = nullptr;
    return;
  }
  if (name[0] == '[') {
    if (force && zarp_cur_php_fname[0]) {
      clear_script();
      zarp_cur_wl_ids = nullptr;
    }
    return;
  }
  if (!force && zarp_cur_php_fname[0] && std::strcmp(zarp_cur_php_fname, name) == 0) return;

  zarp_cur_php_fname_raw = name;
  // The host may hand back the library's own name (to look the whitelist up
  // again after a reload), so the copy may overlap.
  size_t n = strnlen(name, ZARP_PATH_SIZE - 1);
  std::memmove(zarp_cur_php_fname, name, n);
  zarp_cur_php_fname[n] = '\0';
  zarp_extract_correct_php_script_name(zarp_cur_php_fname);
  zarp_cur_php_fname_len = std::strlen(zarp_cur_php_fname);

  const char *prefixed = zarp_to_prefixed(zarp_cur_php_fname_prefixed, ZARP_PATH_SIZE,
                                          zarp_cur_tenant, zarp_cur_php_fname);
  if (prefixed != zarp_cur_php_fname_prefixed) zarp_cur_php_fname_prefixed[0] = '\0';

  zarp_cur_wl_ids = lookup_whitelist(whitelist_map, zarp_cur_php_fname);
}

const char *zarp_get_cur_php_fname(void) { return zarp_cur_php_fname; }

const char *zarp_get_cur_php_fname_prefixed(void) { return zarp_cur_php_fname_prefixed; }

void zarp_free_cur_php_fname(void) { clear_script(); }
