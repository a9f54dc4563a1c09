// Bounded reads of per-script rules regions: the root object and the nodes of
// the autorules list, each checked against the region before it is read.
//
// A lookup hashes at most 16 key bytes, reads the list's base and one bucket
// slot, then walks one chain: per node one range check, a hash comparison
// and, on a hash match, one key comparison. The walk is capped by the list's
// node count and by the number of nodes the region has room for, so a damaged
// chain that loops ends too.
#include "lib/rules/autorules_list.h"

#include <cstddef>
#include <cstring>

#include "lib/util/byte_reader.h"
#include "lib/util/map_hash.h"
#include "zarp/region.h"

namespace {

// ---- records ---------------------------------------------------------------

// The smallest node a map can hold: header, a key padded to 8, an 8-byte value.
constexpr uint64_t kMinNodeSize = sizeof(map_node) + 8 + 8;

// A restored region's bytes, [base, base + size), size as its header states
// (the dump readers check it against the file before handing a region out).
struct region_span {
  const unsigned char *base;
  uint64_t size;
  zarp::byte_reader bytes;

  explicit region_span(void *region)
      : base(static_cast<const unsigned char *>(region)),
        size(zarp::load_le<uint64_t>(base + offsetof(brp_region_header, size))),
        bytes(base, size) {}

  // Offset of an address whose len bytes lie inside the region.
  bool offset_of(uint64_t addr, uint64_t len, uint64_t *off) const {
    uint64_t b = reinterpret_cast<uintptr_t>(base);
    if (addr < b || !bytes.contains(addr - b, len)) return false;
    *off = addr - b;
    return true;
  }

  uint64_t word(uint64_t off) const { return zarp::load_le<uint64_t>(base + off); }
};

// ---- private helpers -------------------------------------------------------

// Offset of the node under key, found as map_get_ finds it, or false.
bool find_node(const region_span &r, uint64_t list_off, const char *key, uint64_t *node_off) {
  uint64_t buckets = r.word(list_off + offsetof(map_base, buckets));
  uint32_t nbuckets = zarp::load_le<uint32_t>(r.base + list_off + offsetof(map_base, nbuckets));
  uint32_t nnodes = zarp::load_le<uint32_t>(r.base + list_off + offsetof(map_base, nnodes));
  if (nbuckets == 0 || (nbuckets & (nbuckets - 1)) != 0) return false;
  uint64_t buckets_off = 0;
  if (!r.offset_of(buckets, uint64_t{nbuckets} * sizeof(map_node *), &buckets_off)) return false;
  uint32_t h = zarp::map_hash(key);
  uint64_t key_size = std::strlen(key) + 1;
  uint64_t steps = nnodes < r.size / kMinNodeSize ? nnodes : r.size / kMinNodeSize;
  uint64_t link = r.word(buckets_off + uint64_t{h & (nbuckets - 1)} * sizeof(map_node *));
  for (; link != 0 && steps > 0; --steps) {
    uint64_t off = 0;
    if (!r.offset_of(link, sizeof(map_node), &off)) return false;
    uint64_t key_off = off + sizeof(map_node);
    if (zarp::load_le<uint32_t>(r.base + off + offsetof(map_node, hash)) == h &&
        r.bytes.contains(key_off, key_size) && std::memcmp(r.base + key_off, key, key_size) == 0) {
      *node_off = off;
      return true;
    }
    link = r.word(off + offsetof(map_node, next));
  }
  return false;
}

}  // namespace

// ---- internal functions ----------------------------------------------------

namespace zarp {

void *region_root(void *region, uint64_t need) {
  // An uninitialised region has no pointers table; asking for one would print
  // the allocator's message.
  if (region == nullptr || brp_get_alloc_alg(region) != 0) return nullptr;
  void *root = brp_get_pointer_with_number(region, 0);
  uint64_t off = 0;
  if (root == nullptr ||
      !region_span(region).offset_of(reinterpret_cast<uintptr_t>(root), need, &off))
    return nullptr;
  return root;
}

const char *autorules_base_name(void *region, const zarp_ptr_map *list, const char *key) {
  if (region == nullptr || list == nullptr || key == nullptr) return nullptr;
  region_span r(region);
  uint64_t list_off = 0, node_off = 0, value_off = 0, name_off = 0;
  if (!r.offset_of(reinterpret_cast<uintptr_t>(list), sizeof(map_base), &list_off)) return nullptr;
  if (!find_node(r, list_off, key, &node_off)) return nullptr;
  if (!r.offset_of(r.word(node_off + offsetof(map_node, value)), sizeof(void *), &value_off))
    return nullptr;
  uint64_t name = r.word(value_off);
  if (name == 0 || !r.offset_of(name, 1, &name_off)) return nullptr;
  // The name must end inside the region.
  if (std::memchr(r.base + name_off, 0, r.size - name_off) == nullptr) return nullptr;
  return reinterpret_cast<const char *>(r.base + name_off);
}

}  // namespace zarp
