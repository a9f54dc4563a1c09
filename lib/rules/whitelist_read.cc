// Reading a rules whitelist file (versions 3 and 4) into the whitelist map.
//
// The file is read with one read into the reused image buffer and parsed in
// place: map values and the global entry point into the image, names are
// keyed as they lie there, and every id list is sorted once, in place, in
// descending order so that the engine can binary-search it on every hooked
// call. A load costs one open, one fstat, one read, a bounded walk over the
// records (two for version 4: the first counts them) and one map insertion
// per record; sorting touches at most 255 ids a record, through an aligned
// copy on the stack.
//
// The map's hash reads only the first 16 bytes of a key, so every script path
// of one account lands in one chain, and finding a name by walking its chain
// would make a load cost the square of the paths. While a file is read, the
// names stored so far are therefore found in a table of their own, keyed by a
// hash of the whole name: each record costs one pass over its name and about
// one probe, and the map comes out exactly as storing every record with
// map_set_ would leave it. Nothing is allocated apart from the map's nodes,
// its bucket array (sized once for the records), that table (on the stack up
// to 96 names, else one heap block for the read) and, for a file that
// outgrows the buffer, the buffer.
//
// A damaged file never makes the walk leave the image: every record is
// checked against the bytes read before it is used, and a name that does not
// end with a zero byte inside its own field is dumped but not stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include "lib/rules/loaded_map_index.h"
#include "lib/rules/whitelist_buffer.h"
#include "lib/util/byte_reader.h"
#include "lib/util/full_key_hash.h"
#include "lib/util/map_fill.h"
#include "lib/util/map_hash.h"
#include "lib/util/map_reserve.h"
#include "zarp/rules.h"

namespace {

// ---- records -------------------------------------------------------------

constexpr size_t kHeaderSize = sizeof(uint32_t);
constexpr size_t kV3NameOffset = offsetof(zarp_wl_record_v3, name);
constexpr size_t kV3IdsOffset = offsetof(zarp_wl_record_v3, ids);
constexpr size_t kIdSize = sizeof(uint32_t);
constexpr size_t kMaxIds = 255;  // a version 4 count is one byte
static_assert(kV3IdsOffset % kIdSize == 0 && ZARP_WL_V3_RECORD_SIZE % kIdSize == 0 &&
                  kHeaderSize % kIdSize == 0,
              "version 3 ids lie at multiples of 4 from the image's start");

// One record as the walk found it: the name field's bytes and the id list,
// both inside the image.
struct wl_record {
  const char *name;   // start of the name field
  size_t name_field;  // bytes of the name field
  uint8_t *ids;       // first id (unaligned in version 4)
  size_t count;       // ids in the list
  zarp_wl_ids value;  // what the map stores for this record
};

// ---- private helpers -----------------------------------------------------

// Reads up to size bytes into buf; returns how many came before the end of
// the file or an error. A regular file normally needs one read.
size_t read_image(int fd, uint8_t *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t r = ::read(fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

uint32_t id_at(const uint8_t *ids, size_t i) { return zarp::load_le<uint32_t>(ids + i * kIdSize); }

bool any_nonzero(const uint8_t *ids, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (id_at(ids, i) != 0) return true;
  return false;
}

// Sorts count ids (at most kMaxIds, possibly unaligned) in descending order in
// place, through an aligned copy.
void sort_descending(uint8_t *ids, size_t count) {
  uint32_t tmp[kMaxIds];
  std::memcpy(tmp, ids, count * kIdSize);
  std::sort(tmp, tmp + count, std::greater<uint32_t>());
  std::memcpy(ids, tmp, count * kIdSize);
}

// The name as stored: up to its zero byte, never past its field.
std::string_view name_of(const wl_record &r) { return {r.name, ::strnlen(r.name, r.name_field)}; }

void dump_key_line(int fd, std::string_view name, bool empty_list) {
  dprintf(fd, empty_list ? "\"%.*s\": []\n" : "\"%.*s\":\n", static_cast<int>(name.size()),
          name.data());
}

void dump_padding_line(int fd, const uint8_t *ids) {
  const void *addr = ids;
  if (reinterpret_cast<uintptr_t>(ids) % kIdSize == 0)
    dprintf(fd, "# rules padding ok [%p]\n", addr);
  else
    dprintf(fd, "# rules bad padding warning [%p]\n", addr);
}

void dump_ids(int fd, const uint8_t *ids, size_t count, bool skip_zeros) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = id_at(ids, i);
    if (id != 0 || !skip_zeros) dprintf(fd, "- %u\n", id);
  }
}

// ---- names stored so far -------------------------------------------------

// One name in the map: its node, the high half of its full hash, its length.
struct name_slot {
  map_node *node;  // null: empty slot
  uint32_t tag;
  uint32_t len;
};

constexpr size_t kLocalSlots = 128;  // 2 KB on the stack: tables of up to 96 names
constexpr uint64_t kMinSlots = 8;
constexpr uint64_t kMaxSlots = uint64_t{1} << 31;  // the mask is 32 bits

// The names of the map during one read: open addressing over the map's nodes,
// at most three quarters full, sized once for the names it can come to hold.
struct wl_names {
  name_slot *slots = nullptr;  // null: no table; names are found by map_set_
  uint64_t seed = 0;
  uint32_t mask = 0;
  name_slot local[kLocalSlots];  // the slots of a small table

  wl_names() = default;
  wl_names(const wl_names &) = delete;
  wl_names &operator=(const wl_names &) = delete;
  ~wl_names() { close(); }

  void close() {
    if (slots != local) std::free(slots);
    slots = nullptr;
  }
};

const char *node_key(const map_node *n) { return reinterpret_cast<const char *>(n + 1); }

// Smallest power of two, at least kMinSlots, that keeps names at most three
// quarters of it; 0 when that exceeds kMaxSlots.
uint64_t slots_for(size_t names) {
  if (names > kMaxSlots / 4 * 3) return 0;
  uint64_t slots = kMinSlots;
  while (slots * 3 < uint64_t{names} * 4) slots *= 2;
  return slots;
}

// The slot of the name of len bytes at name with full hash h, or the empty
// slot where it goes. The table is never full, so the probe ends.
name_slot *find_name(const wl_names &t, const char *name, size_t len, uint64_t h) {
  auto tag = static_cast<uint32_t>(h >> 32);
  for (uint32_t pos = static_cast<uint32_t>(h) & t.mask;; pos = (pos + 1) & t.mask) {
    name_slot *s = &t.slots[pos];
    if (s->node == nullptr ||
        (s->tag == tag && s->len == len && std::memcmp(node_key(s->node), name, len) == 0))
      return s;
  }
}

// Builds the table for the names already in map (the reader adds to the map
// it is given) and for up to records more. Every node a chain walk can reach
// is read once; a key takes the first of its nodes that map_set_ would find
// (the map's own hash stored, in the bucket that hash selects). Without the
// memory, or over a map whose chains hold more nodes than it counts, t stays
// without a table. The map is a heap map: its nodes and buckets are aligned
// malloc blocks.
void open_names(wl_names *t, const map_base *map, size_t records) {
  const map_base b = *map;
  uint64_t nslots = slots_for(size_t{b.nnodes} + records);
  if (nslots == 0) return;
  if (nslots <= kLocalSlots) {
    t->slots = t->local;
    std::memset(t->local, 0, nslots * sizeof(name_slot));
  } else {
    t->slots = static_cast<name_slot *>(std::calloc(nslots, sizeof(name_slot)));
    if (t->slots == nullptr) return;
  }
  t->mask = static_cast<uint32_t>(nslots - 1);
  t->seed = zarp::full_key_seed(t->slots, b.buckets);
  if (b.buckets == nullptr) return;
  const uint32_t bucket_mask = b.nbuckets - 1;
  uint64_t visited = 0;
  for (uint32_t i = 0; i < b.nbuckets; ++i) {
    for (map_node *n = b.buckets[i]; n != nullptr; n = n->next) {
      if (++visited > b.nnodes) {
        t->close();
        return;
      }
      if ((n->hash & bucket_mask) != i || zarp::map_hash(node_key(n)) != n->hash) continue;
      size_t len = std::strlen(node_key(n));
      if (len > UINT32_MAX) {
        t->close();
        return;
      }
      uint64_t h = zarp::full_key_hash(node_key(n), len, t->seed);
      name_slot *s = find_name(*t, node_key(n), len, h);
      if (s->node == nullptr) *s = {n, static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(len)};
    }
  }
}

// ---- filling the map -----------------------------------------------------

// The map being filled, and how many records the file holds: when the first
// name is stored, the buckets are sized once for all of them instead of
// doubling (and relinking every node) a dozen times on the way, and the table
// of names is built. Records that repeat a name or are not stored leave
// buckets unused: 8 bytes each, at most two a record. Without the memory the
// map grows as it goes, and names are found by map_set_.
struct wl_target {
  wl_target(zarp_ptr_map *m, size_t records) : map(m), unsized(records) {}

  zarp_ptr_map *map;
  size_t unsized;  // records to size the map for at the first store; 0 once done
  wl_names names;
};

// Stores value under the len bytes at name (zero-terminated): as map_set_
// would, through the table when there is one. Out of memory: this name is
// missing and the reading goes on.
void store_name(wl_target *t, const char *name, size_t len, zarp_wl_ids value) {
  zarp_ptr_map *map = t->map;
  map->tmp = const_cast<void *>(value);  // staged as ZARP_MAP_SET stages it
  if (t->names.slots == nullptr) {
    (void)map_set_(&map->base, name, &map->tmp, sizeof map->tmp);
    return;
  }
  uint64_t h = zarp::full_key_hash(name, len, t->names.seed);
  name_slot *s = find_name(t->names, name, len, h);
  if (s->node != nullptr) {
    zarp::map_overwrite(s->node, &map->tmp, sizeof map->tmp);
    return;
  }
  map_node *node = zarp::map_add_absent(&map->base, name, &map->tmp, sizeof map->tmp);
  if (node != nullptr) *s = {node, static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(len)};
}

// Makes a record the global entry or stores it in the map. The first record
// with an empty name and a non-zero id becomes the global entry; every other
// record is stored under its name, a later one replacing an earlier.
void take_record(wl_target *t, const wl_record &r) {
  const void *end = std::memchr(r.name, 0, r.name_field);
  if (end == nullptr) return;  // unterminated: not stored
  bool nonzero = any_nonzero(r.ids, r.count);
  if (nonzero) sort_descending(r.ids, r.count);
  if (r.name[0] == '\0' && zarp_wl_global == nullptr && nonzero) {
    zarp_wl_global = r.value;
    return;
  }
  if (t->unsized != 0) {
    size_t records = t->unsized;
    t->unsized = 0;
    (void)zarp::map_reserve(&t->map->base, size_t{t->map->base.nnodes} + records);
    open_names(&t->names, &t->map->base, records);
  }
  store_name(t, r.name, static_cast<size_t>(static_cast<const char *>(end) - r.name), r.value);
}

// Version 3: fixed records, every one of them or none.
void parse_v3(zarp_ptr_map *map, uint8_t *image, size_t size, int dump_fd) {
  size_t body = size - kHeaderSize;
  if (body == 0 || body % ZARP_WL_V3_RECORD_SIZE != 0) return;
  wl_target t(map, body / ZARP_WL_V3_RECORD_SIZE);
  for (size_t off = kHeaderSize; off < size; off += ZARP_WL_V3_RECORD_SIZE) {
    uint8_t *rec = image + off;
    wl_record r{reinterpret_cast<const char *>(rec + kV3NameOffset), ZARP_WL_V3_NAME_SIZE,
                rec + kV3IdsOffset, ZARP_WL_V3_IDS, rec + kV3IdsOffset};
    if (dump_fd >= 0) {
      bool empty = !any_nonzero(r.ids, r.count);
      dump_key_line(dump_fd, name_of(r), empty);
      if (!empty) {
        dump_padding_line(dump_fd, r.ids);
        dump_ids(dump_fd, r.ids, r.count, true);
      }
    }
    take_record(&t, r);
  }
}

// Version 4: the next packed record, when all of it lies inside the image.
bool next_v4(zarp::byte_reader *rd, uint8_t *image, wl_record *out) {
  uint16_t name_len;
  std::span<const unsigned char> name;
  if (!rd->u16(&name_len) || !rd->take(name_len, &name)) return false;
  uint8_t *count_byte = image + rd->pos();
  uint8_t count;
  std::span<const unsigned char> ids;
  if (!rd->u8(&count) || !rd->take(size_t{count} * kIdSize, &ids)) return false;
  *out = {reinterpret_cast<const char *>(name.data()), name.size(), count_byte + 1, count,
          count_byte};
  return true;
}

// Version 4: packed records up to the end of the image; the walk stops at the
// first record that does not fit. A first walk only counts them.
void parse_v4(zarp_ptr_map *map, uint8_t *image, size_t size, int dump_fd) {
  wl_record r;
  size_t records = 0;
  zarp::byte_reader counter(image, size);
  for (counter.seek(kHeaderSize); counter.remaining() > 0 && next_v4(&counter, image, &r);)
    ++records;
  wl_target t(map, records);
  zarp::byte_reader rd(image, size);
  for (rd.seek(kHeaderSize); rd.remaining() > 0 && next_v4(&rd, image, &r);) {
    if (dump_fd >= 0) {
      dump_key_line(dump_fd, name_of(r), r.count == 0);
      if (r.count != 0) {
        dump_padding_line(dump_fd, r.ids);
        dump_ids(dump_fd, r.ids, r.count, false);
      }
    }
    take_record(&t, r);
  }
}

// The whole read; returns the status of closing the file, or 0 when it could
// not be opened.
int read_whitelist(zarp_ptr_map *map, const char *path, int dump_fd) {
  if (map == nullptr || path == nullptr) return 0;
  // Non-blocking so that a FIFO put in the file's place cannot hang the
  // worker; no controlling terminal, and closed across exec.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (dump_fd >= 0) dprintf(dump_fd, "---\n");
  struct stat st;
  if (::fstat(fd, &st) != 0) return ::close(fd);
  // Only a regular file has contents to read: a directory, FIFO, socket or
  // device reads as nothing, before the buffer is touched.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t file_size = static_cast<size_t>(st.st_size);
    if (zarp::wl_buffer_reserve(file_size)) {
      size_t got = read_image(fd, zarp_wl_buffer, file_size);
      if (got >= kHeaderSize) {
        zarp_wl_api_ver = zarp::load_le<uint32_t>(zarp_wl_buffer);
        if (dump_fd >= 0) dprintf(dump_fd, "# API_VER: %u\n", zarp_wl_api_ver);
        if (zarp_wl_api_ver == 3) parse_v3(map, zarp_wl_buffer, got, dump_fd);
        if (zarp_wl_api_ver == 4) parse_v4(map, zarp_wl_buffer, got, dump_fd);
      }
    }
  }
  if (dump_fd >= 0) dprintf(dump_fd, "...\n");
  return ::close(fd);
}

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" {

void zarp_read_whitelist_from_file2(zarp_ptr_map *map, const char *path, int dump_fd) {
  read_whitelist(map, path, dump_fd);
}

int zarp_read_whitelist_from_file(zarp_ptr_map *map, const char *path) {
  return read_whitelist(map, path, -1);
}

void zarp_free_rules_whitelist(zarp_ptr_map *map) {
  if (map == nullptr) return;
  zarp_wl_global = nullptr;
  // An index over this map would outlive its nodes.
  if (zarp::loaded_whitelist_index().map == &map->base) zarp::drop_loaded_map_indexes();
  static const zarp_ptr_map kNeverFilled{};
  if (std::memcmp(map, &kNeverFilled, sizeof *map) == 0) return;
  map_deinit_(&map->base);
  std::memset(static_cast<void *>(map), 0, sizeof *map);
}

int zarp_wl_item_comp(const void *a, const void *b) {
  uint32_t x = zarp::load_le<uint32_t>(a);
  uint32_t y = zarp::load_le<uint32_t>(b);
  return x < y ? 1 : (x > y ? -1 : 0);
}

}  // extern "C"
