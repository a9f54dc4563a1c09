/*
 * String-keyed hash map with values stored inline in its nodes.
 *
 * A map is a `map_base` embedded as the first member of a typed map object
 * (ZARP_MAP_T below: the base, `ref` and `tmp`). Keys are NUL-terminated
 * texts; every key has one node that carries the key and a fixed-size value.
 * The layout of the base and of the nodes, and the hash, are part of the
 * rules file formats: maps inside restored regions are read with them.
 * Maps the library builds itself live on the C heap (malloc/realloc/free);
 * maps inside regions are only read (map_get_, map_next_, map_value_).
 * A map is used by one thread at a time.
 */
#ifndef ZARP_MAP_H
#define ZARP_MAP_H

#include "common.h"

ZARP_BEGIN_DECLS

/*
 * One node per key (24-byte header, then the key with its NUL padded with
 * zero bytes to a multiple of 8, then the value bytes). `value` points at
 * the value bytes inside the same node.
 */
typedef struct map_node {
  uint32_t hash; /* hash of the key; 4 unused bytes follow */
  uint32_t unused;
  void *value;           /* the value bytes inside this node */
  struct map_node *next; /* next node of the same bucket, newest first */
  /* key and value follow */
} map_node;

/* The map itself: bucket array, bucket count (0 or a power of two), keys. */
typedef struct map_base {
  map_node **buckets; /* null while empty and never grown */
  uint32_t nbuckets;
  uint32_t nnodes;
} map_base;

/* Iteration position, returned by value by map_iter_(). */
typedef struct map_iter {
  uint32_t bucketidx; /* 0xFFFFFFFF before the first step */
  map_node *node;     /* null before the first step */
} map_iter;

ZARP_STATIC_ASSERT(sizeof(map_node) == 24, "map_node header is 24 bytes");
ZARP_CHECK_FIELD(map_node, hash, 0);
ZARP_CHECK_FIELD(map_node, value, 8);
ZARP_CHECK_FIELD(map_node, next, 16);
ZARP_STATIC_ASSERT(sizeof(map_base) == 16, "map_base is 16 bytes");
ZARP_CHECK_FIELD(map_base, buckets, 0);
ZARP_CHECK_FIELD(map_base, nbuckets, 8);
ZARP_CHECK_FIELD(map_base, nnodes, 12);
ZARP_CHECK_FIELD(map_iter, bucketidx, 0);
ZARP_CHECK_FIELD(map_iter, node, 8);

/*
 * A typed map object: the base, `ref` (the value pointer of the caller's last
 * lookup through ZARP_MAP_GET) and `tmp` (a slot in which a value is staged
 * for ZARP_MAP_SET). With 8-byte values the object is 32 bytes, as stored in
 * rules regions. A zero-filled object is an empty map.
 */
#define ZARP_MAP_T(T) \
  struct {            \
    map_base base;    \
    T *ref;           \
    T tmp;            \
  }

/* The map object of rules regions: pointer-sized values. */
typedef ZARP_MAP_T(void *) zarp_ptr_map;
ZARP_STATIC_ASSERT(sizeof(zarp_ptr_map) == 32, "pointer map object is 32 bytes");
ZARP_CHECK_FIELD(zarp_ptr_map, ref, 16);
ZARP_CHECK_FIELD(zarp_ptr_map, tmp, 24);

/* Typed helpers over a map object m (evaluate m more than once). */
#ifdef __cplusplus
#define ZARP_MAP_GET(m, key) \
  ((m)->ref = static_cast<decltype((m)->ref)>(map_get_(&(m)->base, (key))))
#else
#define ZARP_MAP_GET(m, key) ((m)->ref = map_get_(&(m)->base, (key)))
#endif
#define ZARP_MAP_SET(m, key, v) \
  ((m)->tmp = (v), map_set_(&(m)->base, (key), &(m)->tmp, (int)sizeof((m)->tmp)))
#define ZARP_MAP_REMOVE(m, key) map_remove_(&(m)->base, (key))
#define ZARP_MAP_DEINIT(m) map_deinit_(&(m)->base)
#define ZARP_MAP_NEXT(m, it) map_next_(&(m)->base, (it))

/* Value bytes of key's node (owned by the map), or null when key is absent,
 * the map has no buckets, or map or key is null. */
ZARP_API void *map_get_(const map_base *map, const char *key);

/* Stores vsize bytes at value under key: overwrites an existing key's value
 * in place (vsize must be the size it was first stored with) or adds a node.
 * 0 on success; -1 when memory ran out (the map is then unchanged) or an
 * argument is invalid. Heap maps only. */
ZARP_API int map_set_(map_base *map, const char *key, const void *value, int vsize);

/* Adds 1 to key's int value, or stores a new key with the value 1; vsize is
 * sizeof(int). 0 on success, -1 when memory ran out (map unchanged) or vsize
 * is too small for an int. Heap maps only. */
ZARP_API int map_increment_int_(map_base *map, const char *key, int vsize);

/* Unlinks and frees key's node; nothing when absent. Heap maps only. */
ZARP_API void map_remove_(map_base *map, const char *key);

/* Frees every node and the bucket array and zeroes the base; the map can be
 * used again afterwards. Heap maps only. */
ZARP_API void map_deinit_(map_base *map);

/* A fresh iterator, before the first key. */
ZARP_API map_iter map_iter_(void);

/* Next key (text inside its node, owned by the map) or null at the end.
 * Keys come in increasing bucket order, newest first within a bucket. After
 * the map changed, the iteration may skip or repeat keys but never reads a
 * removed node; start a new iteration to see every key. */
ZARP_API const char *map_next_(const map_base *map, map_iter *iter);

/* Value pointer of the iterator's current node, or null before the first
 * step and at the end. Valid only while that node is in the map. */
ZARP_API void *map_value_(const map_iter *iter);

ZARP_END_DECLS

#endif
