// Where the reverse-ordered set takes its memory: from its region when it has
// one, otherwise from the C heap.
#ifndef ZARP_UTIL_REV_SET_ALLOC_H
#define ZARP_UTIL_REV_SET_ALLOC_H

#include <cstddef>
#include <cstdlib>

namespace zarp {

// Null when the memory cannot be had. Sets inside regions need the region
// allocator; until it is linked in, they cannot allocate.
inline void *set_alloc(void *region, size_t bytes) {
  if (region != nullptr) return nullptr;
  return std::malloc(bytes);
}

inline void set_free(void *region, void *p) {
  if (region == nullptr) std::free(p);
}

}  // namespace zarp

#endif
