// The signature database: choosing the file, mapping it read-only and private,
// one Hyperscan scratch space for all its databases, and the walks over the
// hooked functions it (or the rules region) describes.
//
// A load costs two stats, one open, fstat and mmap, the check of the image
// (pd_check.cc: linear in its references), one hs_alloc_scratch per listed
// database, which runs the Hyperscan runtime's own check of that database,
// and the index of each function's records by key bit (pd_func_index.h; a
// load without memory for it still succeeds, and checks walk the records).
// Once loaded, every reference reachable from the header lies inside the
// mapping, so readers add offsets to zarp_pd_db without further checks; the
// records may lie at any offset, so their fields are copied out (pd_check.h).
#include <fcntl.h>
#include <hs/hs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lib/rules/pd_check.h"
#include "lib/rules/pd_func_index.h"
#include "lib/util/byte_reader.h"
#include "lib/util/fixed_paths.h"
#include "lib/util/unique_fd.h"
#include "zarp/map.h"
#include "zarp/pd_database.h"
#include "zarp/rules.h"

// ---- process-wide state --------------------------------------------------

const char *zarp_pd_db_paths[2] = {zarp_path_pd_db_primary, zarp_path_pd_db_secondary};
const uint8_t *zarp_pd_db;
size_t zarp_pd_db_len;
int zarp_pd_db_fd = -1;
struct hs_scratch *zarp_pd_scratch;
char zarp_current_db_path[4096];

namespace {

// ---- private helpers -----------------------------------------------------

// Index into zarp_pd_db_paths of the file to use, or -1 when neither exists:
// the secondary when it is the only one or its modification second is later.
int choose_candidate() {
  struct stat primary, secondary;
  bool has_primary = ::stat(zarp_pd_db_paths[0], &primary) == 0;
  bool has_secondary = ::stat(zarp_pd_db_paths[1], &secondary) == 0;
  if (!has_primary && !has_secondary) return -1;
  if (!has_primary) return 1;
  if (has_secondary && secondary.st_mtim.tv_sec > primary.st_mtim.tv_sec) return 1;
  return 0;
}

// Frees the index and the scratch space, unmaps and closes; returns the old
// address.
void *release_database() {
  void *old = const_cast<uint8_t *>(zarp_pd_db);
  zarp::pd_free_index(zarp::pd_loaded_index);
  zarp::pd_loaded_index = nullptr;
  if (zarp_pd_scratch != nullptr) hs_free_scratch(zarp_pd_scratch);
  if (zarp_pd_db != nullptr) ::munmap(old, zarp_pd_db_len);
  if (zarp_pd_db_fd >= 0) ::close(zarp_pd_db_fd);
  zarp_pd_scratch = nullptr;
  zarp_pd_db = nullptr;
  zarp_pd_db_len = 0;
  zarp_pd_db_fd = -1;
  return old;
}

// One scratch space for every listed database, grown database by database.
// Hyperscan checks each database (platform, alignment, checksum) before it
// sizes the scratch for it. Returns false when a database is not valid for
// this runtime; *scratch stays null when memory ran out.
bool allocate_scratch(const uint8_t *base, hs_scratch_t **scratch) {
  *scratch = nullptr;
  uint64_t list = zarp::load_le<uint64_t>(base + offsetof(zarp_pd_header, scratch_dbs));
  if (zarp::pd_is_null(list)) return true;
  for (uint64_t pos = list;; pos += 8) {
    uint64_t db = zarp::load_le<uint64_t>(base + pos);
    if (zarp::pd_is_null(db)) return true;
    hs_error_t err = hs_alloc_scratch(reinterpret_cast<const hs_database_t *>(base + db), scratch);
    if (err == HS_SUCCESS) continue;
    if (*scratch != nullptr) hs_free_scratch(*scratch);
    *scratch = nullptr;
    return err == HS_NOMEM || err == HS_BAD_ALLOC;
  }
}

void call_for_entry(zarp_func_foreach_cb callback, uint64_t ref) {
  const zarp_pd_func *f = zarp::pd_func_at(ref);
  const char *name = zarp::pd_text(zarp::pd_func_field<uint64_t>(f, offsetof(zarp_pd_func, name)));
  const uint8_t code = zarp::pd_func_field<uint8_t>(f, offsetof(zarp_pd_func, code));
  const uint64_t flags = zarp::pd_func_field<uint64_t>(f, offsetof(zarp_pd_func, flags));
  callback(name, nullptr, code != 0, static_cast<int>(flags & 1), f);
}

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" {

void zarp_pd_set_v2_database_paths(const char *primary, const char *secondary) {
  if (primary != nullptr) zarp_pd_db_paths[0] = primary;
  if (secondary != nullptr) zarp_pd_db_paths[1] = secondary;
}

int zarp_pd_database_init(void) {
  int chosen = choose_candidate();
  if (chosen < 0) return 0;
  std::snprintf(zarp_current_db_path, sizeof zarp_current_db_path, "%s", zarp_pd_db_paths[chosen]);
  if (hs_valid_platform() != HS_SUCCESS) return 0;
  void *hint = release_database();

  // Non-blocking so that a FIFO in the file's place cannot stop the worker;
  // close-on-exec so that programs a script starts do not inherit the file.
  zarp::unique_fd fd(::open(zarp_pd_db_paths[chosen], O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return 0;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  const size_t len = static_cast<size_t>(st.st_size);
  zarp::unique_mapping map(::mmap(hint, len, PROT_READ, MAP_PRIVATE, fd.get(), 0), len);
  if (!map.valid()) return 0;
  const auto *base = static_cast<const uint8_t *>(map.get());
  if (zarp::pd_check_image(base, len) != zarp::pd_ok) return 0;

  hs_scratch_t *scratch = nullptr;
  if (!allocate_scratch(base, &scratch)) return 0;
  zarp_pd_db = static_cast<const uint8_t *>(map.release());
  zarp_pd_db_len = len;
  zarp_pd_db_fd = fd.release();
  zarp_pd_scratch = scratch;
  zarp::pd_loaded_index = zarp::pd_build_index(zarp_pd_db);
  return 1;
}

void zarp_pd_database_deinit(void) { release_database(); }

const char *zarp_get_current_db_path(void) { return zarp_current_db_path; }

long zarp_get_current_db_sig(void) {
  if (zarp_pd_db != nullptr) return zarp::pd_header()->db_signature;
  if (zarp_global_root != nullptr) return static_cast<long>(zarp_global_root->db_signature);
  return 0;
}

// entry may be a record of the mapping at any offset: its fields are copied.
int zarp_pd_database_is_db_func(const zarp_pd_func *entry) {
  return entry != nullptr &&
         (zarp::pd_func_field<uint64_t>(entry, offsetof(zarp_pd_func, flags)) & 0x8000) != 0;
}

void zarp_pd_database_make_info(const zarp_pd_func *entry, char *out) {
  if (entry == nullptr || out == nullptr) return;
  const uint64_t flags = zarp::pd_func_field<uint64_t>(entry, offsetof(zarp_pd_func, flags));
  out[0] = static_cast<char>(zarp::pd_func_field<uint8_t>(entry, offsetof(zarp_pd_func, code)));
  out[1] = flags != 0 ? 'd' : '0';
  out[2] = static_cast<char>(16 * (3 + (flags & 1) + ((flags & 0x7de8) != 0 ? 1 : 0)));
}

int zarp_pd_database_func_foreach(zarp_func_foreach_cb callback) {
  if (zarp_pd_db == nullptr) return 0;
  if (callback == nullptr) return 1;
  const zarp_pd_header *h = zarp::pd_header();
  if (!zarp::pd_is_null(h->fopen_entry)) call_for_entry(callback, h->fopen_entry);
  for (uint64_t pos = sizeof(zarp_pd_header);; pos += 8) {
    const uint64_t ref = zarp::load_le<uint64_t>(zarp_pd_db + pos);
    if (zarp::pd_is_null(ref)) break;
    call_for_entry(callback, ref);
  }
  return 1;
}

int zarp_func_foreach(zarp_func_foreach_cb callback) {
  if (zarp_pd_database_func_foreach(callback)) return 1;
  const zarp_global_data *root = zarp_global_root;
  if (root == nullptr || callback == nullptr) return 0;
  const map_base *dict = &root->func_dict.base;
  const map_base *dict2 = &root->func_dict2.base;
  map_iter it = map_iter_();
  while (const char *name = map_next_(dict, &it))
    callback(name, static_cast<const char *>(map_value_(&it)), 1, map_get_(dict2, name) != nullptr,
             nullptr);
  it = map_iter_();
  while (const char *name = map_next_(dict2, &it))
    if (map_get_(dict, name) == nullptr) callback(name, nullptr, 0, 1, nullptr);
  return 0;
}

}  // extern "C"
