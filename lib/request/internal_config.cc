// The host's internal configuration: "key = value" lines in a small file.
//
// Lines are read into a 30000-byte buffer, so a longer line is handled in
// pieces of at most 29999 bytes, each piece as a line of its own. A line
// without "=" is ignored; key and value are the trimmed texts before and after
// the first "=" and may be empty; a later key replaces the earlier one. Values
// are stored with their NUL inside the map's nodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/request/internal_config.h"
#include "zarp/map.h"
#include "zarp/request.h"
#include "zarp/strutil.h"

// ---- records ----------------------------------------------------------------

namespace {

// The map object of the configuration: the base, the last lookup, a staging
// slot (values are stored by map_set_ directly, with their own length).
ZARP_MAP_T(char) g_config;

constexpr int kLineBuffer = 30000;
char g_line[kLineBuffer];

// ---- private helpers --------------------------------------------------------

void add_line(char *line) {
  if (line[0] == '\0' || line[0] == '\n') return;
  char *eq = std::strchr(line, '=');
  if (!eq) return;
  *eq = '\0';
  char *key = zarp_my_strtrim(line);
  char *value = zarp_my_strtrim(eq + 1);
  if (key && value) {
    map_remove_(&g_config.base, key);
    map_set_(&g_config.base, key, value, static_cast<int>(std::strlen(value) + 1));
  }
  std::free(key);
  std::free(value);
}

}  // namespace

// ---- public functions -------------------------------------------------------

namespace zarp {

void read_internal_config_stream(FILE *f) {
  for (;;) {
    std::memset(g_line, 0, sizeof g_line);
    if (!std::fgets(g_line, kLineBuffer, f)) return;
    add_line(g_line);
  }
}

}  // namespace zarp

void zarp_read_internal_config(const char *path) {
  std::memset(&g_config, 0, sizeof g_config);
  if (!path) return;
  FILE *f = std::fopen(path, "re");
  if (!f) return;
  zarp::read_internal_config_stream(f);
  std::fclose(f);
}

const char *zarp_get_config_key(const char *key) {
  if (!key) return nullptr;
  return ZARP_MAP_GET(&g_config, key);
}

void zarp_free_internal_config(void) {
  if (g_config.base.nnodes == 0 && !g_config.base.buckets) return;
  map_deinit_(&g_config.base);
  std::memset(&g_config, 0, sizeof g_config);
}
