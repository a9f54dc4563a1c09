// String-keyed hash map: chained buckets, one heap block per key carrying the
// key and the value inline.
//
// The bucket count is 0 or a power of two and the map grows (doubling) before
// the insertion that would make the keys outnumber the buckets, so chains stay
// short. Growing relinks the nodes so that every chain keeps running from the
// newest node to the oldest. The same layout is read inside restored regions,
// where a map object may lie at any address: every field of the base, of the
// bucket array and of the nodes is therefore read and written with memcpy.
#include "zarp/map.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/util/map_fill.h"
#include "lib/util/map_hash.h"
#include "lib/util/map_node_access.h"
#include "lib/util/map_reserve.h"

namespace {

using namespace zarp::map_access;

// ---- private helpers -------------------------------------------------------

constexpr uint32_t kIterStart = 0xFFFFFFFFu;
constexpr uint32_t kMaxBuckets = 0x80000000u;  // largest power of two in 32 bits

void store_base(map_base *m, const map_base &b) { std::memcpy(m, &b, sizeof b); }

void store_link(void *link, map_node *n) { std::memcpy(link, &n, sizeof n); }

void *bucket_link(const map_base &b, uint32_t idx) {
  return reinterpret_cast<char *>(b.buckets) + size_t{idx} * sizeof(map_node *);
}

void *next_link(map_node *n) { return reinterpret_cast<char *>(n) + offsetof(map_node, next); }

size_t padded_key_size(size_t keylen) { return (keylen + 1 + 7) & ~size_t{7}; }

// Link leading to key's node, or null when the key is absent. Reads one chain.
[[gnu::always_inline]] inline void *find_link(const map_base &b, const char *key, uint32_t h) {
  if (b.nbuckets == 0 || b.buckets == nullptr) return nullptr;
  void *link = bucket_link(b, h & (b.nbuckets - 1));
  for (map_node *n; (n = load_link(link)) != nullptr; link = next_link(n))
    if (node_hash(n) == h && std::strcmp(node_key(n), key) == 0) return link;
  return nullptr;
}

// One block: header, key padded to 8 bytes, value; h is the key's hash,
// already computed by the caller's lookup. Null when malloc fails.
map_node *map_newnode(const char *key, uint32_t h, const void *value, int vsize) {
  size_t keylen = std::strlen(key);
  size_t keysize = padded_key_size(keylen);
  auto *raw = static_cast<char *>(std::malloc(kNodeHeader + keysize + static_cast<size_t>(vsize)));
  if (raw == nullptr) return nullptr;
  map_node header{};
  header.hash = h;
  header.value = raw + kNodeHeader + keysize;
  header.next = nullptr;
  std::memcpy(raw, &header, sizeof header);
  std::memset(raw + kNodeHeader + keylen, 0, keysize - keylen);
  std::memcpy(raw + kNodeHeader, key, keylen);
  if (vsize > 0) std::memcpy(raw + kNodeHeader + keysize, value, static_cast<size_t>(vsize));
  return reinterpret_cast<map_node *>(raw);
}

// Rebuilds the bucket array with n buckets. When the reallocation fails the
// old array (if any) is kept with its count and the chains come out exactly
// as they were; the result is then -1.
int map_resize(map_base *m, uint32_t n) {
  map_base b = load_base(m);
  // Unlink every node: buckets from the highest down, each chain head first,
  // each node pushed onto the front of one list. Re-pushing from the front
  // below then restores every chain's order.
  map_node *list = nullptr;
  for (uint32_t i = b.nbuckets; i-- > 0;) {
    map_node *node = load_link(bucket_link(b, i));
    while (node != nullptr) {
      map_node *next = node_next(node);
      store_link(next_link(node), list);
      list = node;
      node = next;
    }
  }
  int rc = 0;
  void *grown = std::realloc(b.buckets, size_t{n} * sizeof(map_node *));
  if (grown != nullptr) {
    b.buckets = static_cast<map_node **>(grown);
    b.nbuckets = n;
  } else if (b.buckets == nullptr) {
    return -1;  // there was no array, hence no node to relink
  } else {
    rc = -1;
  }
  std::memset(b.buckets, 0, size_t{b.nbuckets} * sizeof(map_node *));
  while (list != nullptr) {
    map_node *next = node_next(list);
    void *link = bucket_link(b, node_hash(list) & (b.nbuckets - 1));
    store_link(next_link(list), load_link(link));
    store_link(link, list);
    list = next;
  }
  store_base(m, b);
  return rc;
}

// Adds a node for a key known to be absent at the head of its chain: grows
// first when the keys would outnumber the buckets. Returns the node; null,
// with nothing changed, on failure.
map_node *insert_new(map_base *m, const char *key, const void *value, int vsize, uint32_t h) {
  map_node *node = map_newnode(key, h, value, vsize);
  if (node == nullptr) return nullptr;
  map_base b = load_base(m);
  if (b.nnodes >= b.nbuckets) {
    if (b.nbuckets >= kMaxBuckets || map_resize(m, b.nbuckets == 0 ? 1 : b.nbuckets * 2) != 0) {
      std::free(node);
      return nullptr;
    }
    b = load_base(m);
  }
  void *link = bucket_link(b, h & (b.nbuckets - 1));
  store_link(next_link(node), load_link(link));
  store_link(link, node);
  b.nnodes += 1;
  store_base(m, b);
  return node;
}

bool valid_value(const void *value, int vsize) {
  return vsize >= 0 && (vsize == 0 || value != nullptr);
}

void overwrite_value(map_node *node, const void *value, int vsize) {
  if (vsize > 0) std::memcpy(node_value(node), value, static_cast<size_t>(vsize));
}

}  // namespace

// ---- internal functions ----------------------------------------------------

namespace zarp {

bool map_reserve(map_base *map, size_t keys) {
  if (map == nullptr) return false;
  map_base b = load_base(map);
  if (keys <= b.nbuckets) return true;
  uint32_t n = b.nbuckets == 0 ? 1 : b.nbuckets;
  while (n < keys && n < kMaxBuckets) n *= 2;
  return n == b.nbuckets || map_resize(map, n) == 0;
}

map_node *map_add_absent(map_base *map, const char *key, const void *value, int vsize) {
  if (map == nullptr || key == nullptr || !valid_value(value, vsize)) return nullptr;
  return insert_new(map, key, value, vsize, map_hash(key));
}

void map_overwrite(map_node *node, const void *value, int vsize) {
  if (node != nullptr && valid_value(value, vsize)) overwrite_value(node, value, vsize);
}

}  // namespace zarp

// ---- public functions ------------------------------------------------------

extern "C" {

void *map_get_(const map_base *map, const char *key) {
  if (map == nullptr || key == nullptr) return nullptr;
  map_base b = load_base(map);
  void *link = find_link(b, key, zarp::map_hash(key));
  return link == nullptr ? nullptr : node_value(load_link(link));
}

int map_set_(map_base *map, const char *key, const void *value, int vsize) {
  if (map == nullptr || key == nullptr || !valid_value(value, vsize)) return -1;
  uint32_t h = zarp::map_hash(key);
  void *link = find_link(load_base(map), key, h);
  if (link != nullptr) {
    overwrite_value(load_link(link), value, vsize);
    return 0;
  }
  return insert_new(map, key, value, vsize, h) == nullptr ? -1 : 0;
}

int map_increment_int_(map_base *map, const char *key, int vsize) {
  if (map == nullptr || key == nullptr || vsize < static_cast<int>(sizeof(int))) return -1;
  uint32_t h = zarp::map_hash(key);
  void *link = find_link(load_base(map), key, h);
  if (link != nullptr) {
    void *v = node_value(load_link(link));
    unsigned int count;
    std::memcpy(&count, v, sizeof count);
    count += 1;  // wraps like the counter's two's-complement int
    std::memcpy(v, &count, sizeof count);
    return 0;
  }
  const int one = 1;
  if (vsize == static_cast<int>(sizeof one))
    return insert_new(map, key, &one, vsize, h) == nullptr ? -1 : 0;
  // A wider value slot: the int comes first, the rest is zero.
  auto *staged = static_cast<char *>(std::calloc(1, static_cast<size_t>(vsize)));
  if (staged == nullptr) return -1;
  std::memcpy(staged, &one, sizeof one);
  int rc = insert_new(map, key, staged, vsize, h) == nullptr ? -1 : 0;
  std::free(staged);
  return rc;
}

void map_remove_(map_base *map, const char *key) {
  if (map == nullptr || key == nullptr) return;
  map_base b = load_base(map);
  void *link = find_link(b, key, zarp::map_hash(key));
  if (link == nullptr) return;
  map_node *node = load_link(link);
  store_link(link, node_next(node));
  std::free(node);
  b.nnodes -= 1;
  store_base(map, b);
}

void map_deinit_(map_base *map) {
  if (map == nullptr) return;
  map_base b = load_base(map);
  for (uint32_t i = 0; b.buckets != nullptr && i < b.nbuckets; ++i) {
    map_node *node = load_link(bucket_link(b, i));
    while (node != nullptr) {
      map_node *next = node_next(node);
      std::free(node);
      node = next;
    }
  }
  std::free(b.buckets);
  store_base(map, map_base{});
}

map_iter map_iter_(void) {
  map_iter it{};
  it.bucketidx = kIterStart;
  it.node = nullptr;
  return it;
}

const char *map_next_(const map_base *map, map_iter *iter) {
  if (map == nullptr || iter == nullptr) return nullptr;
  map_base b = load_base(map);
  uint32_t idx = iter->bucketidx;
  if (iter->node != nullptr && idx < b.nbuckets && b.buckets != nullptr) {
    // Step along the chain only when the current node is still in it, so an
    // iterator kept across a change never reads a freed node. Chains are
    // short: the map never holds more keys than buckets.
    for (map_node *n = load_link(bucket_link(b, idx)); n != nullptr; n = node_next(n)) {
      if (n != iter->node) continue;
      map_node *next = node_next(n);
      if (next != nullptr) {
        iter->node = next;
        return node_key(next);
      }
      break;
    }
  }
  // From the start position 0xFFFFFFFF the next bucket is 0.
  for (idx = idx + 1; b.buckets != nullptr && idx < b.nbuckets; ++idx) {
    map_node *head = load_link(bucket_link(b, idx));
    if (head != nullptr) {
      iter->bucketidx = idx;
      iter->node = head;
      return node_key(head);
    }
  }
  iter->bucketidx = b.nbuckets;
  iter->node = nullptr;
  return nullptr;
}

void *map_value_(const map_iter *iter) {
  if (iter == nullptr || iter->node == nullptr) return nullptr;
  return node_value(iter->node);
}

}  // extern "C"
