// Reading the per-script rules regions within their bounds: the root object
// (pointer number 0) of a restored region, and lookups in the autorules list.
//
// The autorules list is a map stored in a region that comes from a file; a
// mapped dump carries no checksum, so every pointer of the list is checked to
// lie inside the region before it is followed.
#ifndef ZARP_RULES_AUTORULES_LIST_H
#define ZARP_RULES_AUTORULES_LIST_H

#include <cstdint>

#include "zarp/map.h"

namespace zarp {

// Pointer number 0 of a restored region when the region is initialised and
// the pointer lies inside it with at least `need` bytes up to the region's
// end; null otherwise (also when the pointer is null). Writes no message.
void *region_root(void *region, uint64_t need);

// The base name stored under key in the autorules list `list` (a root that
// region_root accepted with sizeof(zarp_ptr_map) bytes): a NUL-terminated text
// inside the region, or null when the key is absent, its value is null, or
// anything on the way lies outside the region. Same hash, buckets and chain
// order as map_get_; one chain is walked, at most as many nodes as the list
// counts or the region can hold.
const char *autorules_base_name(void *region, const zarp_ptr_map *list, const char *key);

}  // namespace zarp

#endif
