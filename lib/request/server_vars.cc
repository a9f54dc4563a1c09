// The server-variables snapshot: selected environment entries of the request.
//
// The snapshot is one process-wide parameter list whose nodes hold whole
// entries ("HTTP_HOST=example"), cut to 1024 bytes, in the order found. It is
// taken from `environ` or, when the C library has none, from the process's
// environment file, which is read whole into a buffer that doubles as long as
// the reads fill it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/request/environ_walk.h"
#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

zarp_func_params g_server;

constexpr size_t kFirstRead = 4096;

// ---- private helpers --------------------------------------------------------

// Appends one entry of len bytes (not necessarily NUL-terminated at len) when
// its name is a saved one.
void add_if_saved(zarp_func_params *list, const char *entry, size_t len) {
  const void *eq = std::memchr(entry, '=', len);
  size_t name_len = eq ? static_cast<size_t>(static_cast<const char *>(eq) - entry) : len;
  if (zarp_env_filter_check(entry, name_len))
    zarp_add_func_param_value_add(list, entry, nullptr, len);
}

// Reads the whole stream into a heap buffer: 4096 bytes first, then, as long as
// a read fills its request, twice the buffer with the new half read next.
// Returns null (and frees everything) when a buffer cannot be had.
char *read_whole(FILE *f, size_t *size_out) {
  size_t cap = kFirstRead;
  char *buf = static_cast<char *>(std::malloc(cap));
  if (!buf) return nullptr;
  size_t asked = cap;
  size_t got = std::fread(buf, 1, asked, f);
  size_t size = got;
  while (got == asked) {
    if (cap > SIZE_MAX / 2) {
      std::free(buf);
      return nullptr;
    }
    char *grown = static_cast<char *>(std::realloc(buf, cap * 2));
    if (!grown) {
      std::free(buf);
      return nullptr;
    }
    buf = grown;
    asked = cap;
    got = std::fread(buf + cap, 1, asked, f);
    size += got;
    cap *= 2;
  }
  *size_out = size;
  return buf;
}

void fill_from_environ_file() {
  FILE *f = std::fopen(zarp_path_proc_environ, "rbe");
  if (!f) return;
  size_t size = 0;
  char *buf = read_whole(f, &size);
  std::fclose(f);
  if (!buf) return;
  zarp::snapshot_add_environ_block(&g_server, buf, size);
  std::free(buf);
}

}  // namespace

// ---- public functions -------------------------------------------------------

namespace zarp {

void snapshot_add_environ_block(zarp_func_params *list, const char *data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    const char *entry = data + pos;
    const void *nul = std::memchr(entry, '\0', size - pos);
    size_t len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - entry) : size - pos;
    add_if_saved(list, entry, len);
    pos += len + 1;
  }
}

}  // namespace zarp

void zarp_init_global_server(void) {
  zarp_clean_global_server();
  if (environ) {
    for (char **e = environ; *e; ++e) add_if_saved(&g_server, *e, std::strlen(*e));
    return;
  }
  fill_from_environ_file();
}

void zarp_init_global_server_no_env(void) { zarp_free_func_params(&g_server); }

void zarp_clean_global_server(void) { zarp_free_func_params(&g_server); }

int zarp_add_value_to_global_server(const char *text, size_t max) {
  return zarp_add_func_param_value_add(&g_server, text, nullptr, max);
}

zarp_func_params *zarp_get_global_server(void) { return &g_server; }
