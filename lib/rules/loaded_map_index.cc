// The process-wide lookup indexes of the loaded rules' maps.
//
// Only the `whitelist` map is indexed: it holds every script path of the
// server, so the paths of one account (alike in their first 16 bytes) share
// one chain, and the current script is looked up in it once per script. The
// function dictionaries are keyed by function names, which rarely share 16
// bytes, so their chains stay short and they are walked. The per-script rules
// list is read once per script key (its answers are cached) and is replaced
// outside loads, so it is walked too. Building costs one pass over the map
// and one heap block of 16 bytes per slot, at most 4/3 slots per key rounded
// up to a power of two.
#include "lib/rules/loaded_map_index.h"

#include "zarp/rules.h"

namespace {

// ---- records ---------------------------------------------------------------

zarp::map_index g_whitelist_index;

}  // namespace

// ---- public functions ------------------------------------------------------

namespace zarp {

void index_loaded_maps() {
  drop_loaded_map_indexes();
  if (zarp_global_root == nullptr) return;
  (void)map_index_build(&g_whitelist_index, &zarp_global_root->whitelist.base);
}

void drop_loaded_map_indexes() { map_index_free(&g_whitelist_index); }

const void *whitelist_lookup(const map_base *map, const char *key) {
  if (map != nullptr && map == g_whitelist_index.map) return map_index_get(g_whitelist_index, key);
  return map_get_(map, key);
}

const map_index &loaded_whitelist_index() { return g_whitelist_index; }

}  // namespace zarp
