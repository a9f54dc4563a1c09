// Lookup indexes over the maps of the loaded rules, kept per process.
//
// The loader builds them once a load is complete (the root record's
// `whitelist` filled) and drops them before it changes or unloads those
// maps; in between the maps are only read. Whatever else changes or frees
// an indexed map (the whitelist freed or reread through the host's entry
// points) must drop the indexes first: each lookup compares the map's base
// with the one indexed and walks the chain when they differ, which catches
// a map that was cleared, grown or counted differently, but not one freed
// and refilled to the same bucket array, count and size. Readers look up
// through whitelist_lookup, which answers exactly as map_get_ with or
// without an index, so a failed build only costs speed.
#ifndef ZARP_RULES_LOADED_MAP_INDEX_H
#define ZARP_RULES_LOADED_MAP_INDEX_H

#include "lib/rules/map_index.h"
#include "zarp/map.h"

namespace zarp {

// Drops the indexes, then indexes the `whitelist` map of the root record
// that zarp_global_root designates (nothing while no root is loaded). An
// index that cannot be built is left out: lookups of that map walk chains.
void index_loaded_maps();

// Frees every index; lookups walk chains until the next index_loaded_maps.
void drop_loaded_map_indexes();

// map_get_(map, key), through the whitelist's index when map is the
// indexed whitelist map.
const void *whitelist_lookup(const map_base *map, const char *key);

// The whitelist's index (zero-filled when there is none), for reports.
const map_index &loaded_whitelist_index();

}  // namespace zarp

#endif
