// Filling a heap map whose keys the caller already tracks (implemented in
// map.cc beside map_set_): a caller that knows whether a key is present, from
// a table of its own over the nodes it added, adds or overwrites without the
// chain walk that map_set_ makes to find out, and the map ends exactly as the
// same calls of map_set_ would leave it.
#ifndef ZARP_UTIL_MAP_FILL_H
#define ZARP_UTIL_MAP_FILL_H

#include "zarp/map.h"

namespace zarp {

// map_set_ for a key that is not in map: the same node (hash, key, value),
// put at the head of the same chain, after the same growth. Returns the new
// node, owned by the map; null, with the map unchanged, when memory ran out
// or an argument is invalid. A key that is present gets a second node, which
// lookups never reach: the caller must know it is absent. Heap maps only.
map_node *map_add_absent(map_base *map, const char *key, const void *value, int vsize);

// map_set_ for a key whose node is known: copies vsize bytes (the size the
// key was first stored with) over the node's value. Nothing when node is
// null or the value is invalid. Heap maps only.
void map_overwrite(map_node *node, const void *value, int vsize);

}  // namespace zarp

#endif
