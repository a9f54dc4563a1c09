// Sizing a heap map's bucket array ahead of a known number of insertions
// (implemented in map.cc beside the growth it replaces).
#ifndef ZARP_UTIL_MAP_RESERVE_H
#define ZARP_UTIL_MAP_RESERVE_H

#include <cstddef>

#include "zarp/map.h"

namespace zarp {

// Grows map's bucket array at once to the count that keys keys would have
// grown it to (the smallest power of two not below keys, at most 2^31), so
// that the insertions up to that many keys do not grow it step by step. Never
// shrinks; chains keep their order, so lookups, overwrites and later growth
// are those of the map grown one insertion at a time. False when the larger
// array cannot be allocated; the map is then unchanged. Heap maps only.
bool map_reserve(map_base *map, size_t keys);

}  // namespace zarp

#endif
