// Where the reverse-ordered set takes its memory: from its region (the region
// allocator) when it has one, otherwise from the C heap.
#ifndef ZARP_UTIL_REV_SET_ALLOC_H
#define ZARP_UTIL_REV_SET_ALLOC_H

#include <cstddef>
#include <cstdlib>

#include "zarp/region.h"

namespace zarp {

// Null when the memory cannot be had. Blocks from a region carry no
// alignment guarantee: the set reads its slots with memcpy.
inline void *set_alloc(void *region, size_t bytes) {
  return region != nullptr ? brp_malloc(region, bytes) : std::malloc(bytes);
}

inline void set_free(void *region, void *p) {
  if (region != nullptr)
    brp_free(region, p);
  else
    std::free(p);
}

}  // namespace zarp

#endif
