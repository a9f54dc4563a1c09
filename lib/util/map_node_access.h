// Reading the base, links and nodes of a string-keyed map at any address.
//
// Maps inside restored regions may lie at any offset, so every field of the
// base, of the bucket array and of the nodes is copied with memcpy instead of
// being read through a typed pointer. Shared by the map itself and by the
// lookup index built over loaded maps.
#ifndef ZARP_UTIL_MAP_NODE_ACCESS_H
#define ZARP_UTIL_MAP_NODE_ACCESS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zarp/map.h"

namespace zarp::map_access {

inline constexpr size_t kNodeHeader = sizeof(map_node);

inline map_base load_base(const map_base *m) {
  map_base b;
  std::memcpy(&b, m, sizeof b);
  return b;
}

// A link is the address of a pointer slot that leads to a node: a bucket of
// the array or the `next` field of the previous node.
inline map_node *load_link(const void *link) {
  map_node *n;
  std::memcpy(&n, link, sizeof n);
  return n;
}

inline map_node *node_next(const map_node *n) {
  return load_link(reinterpret_cast<const char *>(n) + offsetof(map_node, next));
}

inline uint32_t node_hash(const map_node *n) {
  uint32_t h;
  std::memcpy(&h, reinterpret_cast<const char *>(n) + offsetof(map_node, hash), sizeof h);
  return h;
}

inline void *node_value(const map_node *n) {
  void *v;
  std::memcpy(&v, reinterpret_cast<const char *>(n) + offsetof(map_node, value), sizeof v);
  return v;
}

inline const char *node_key(const map_node *n) {
  return reinterpret_cast<const char *>(n) + kNodeHeader;
}

}  // namespace zarp::map_access

#endif
