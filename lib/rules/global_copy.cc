// The global copy: loading the rules database into a worker process and
// taking it down again.
//
// Forms that need no copy come first: the signature database, then the rules
// region's mapped dump, placed at its recorded address so that its pointers
// need no relocation and every worker shares the file's pages. The plain dump
// is read (a heap copy, one unscrambling and one checksum pass) only when no
// usable mapped form exists, and only under a shared fcntl lock on the lock
// file, so that it is never read while the rules builder holds its exclusive
// lock. The lock is held for that read alone. A mapped load costs four
// stats (two signature databases, two plain files), one open, fstat, read
// and mmap of the dump, the whitelist read, the per-script list look-ups and
// one pass over the rules for the byte-order conversion, whatever the
// region's size. Nothing here writes a message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/rules/autorules_list.h"
#include "lib/rules/loaded_map_index.h"
#include "lib/rules/pattern_byte_order.h"
#include "lib/rules/script_rules.h"
#include "lib/util/fixed_paths.h"
#include "lib/util/unique_fd.h"
#include "shared-storage/dumper/dump_mapped.h"
#include "zarp/dump.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

// ---- records ---------------------------------------------------------------

// Process-wide state, empty at process start.
zarp_global_data zarp_empty_root;
void *zarp_rules_region;
brp_free_fn zarp_rules_release;
int zarp_database_version;

namespace {

// A rules file and its mapped dump.
struct rules_files {
  const char *plain;
  const char *mapped;
};

constexpr rules_files kPrimary = {zarp_path_rules_primary, zarp_path_rulesdump_primary};
constexpr rules_files kSecondary = {zarp_path_rules_secondary, zarp_path_rulesdump_secondary};

// ---- private helpers -------------------------------------------------------

// The lock file, opened read-only and locked shared over its whole length,
// waiting while a writer holds it. A wait cut short by a signal is a failure:
// the caller falls back as for any other lock failure.
class shared_lock {
 public:
  shared_lock() : fd_(::open(zarp_path_rules_lock, O_RDONLY | O_CLOEXEC)) {
    if (fd_.valid()) locked_ = set(F_SETLKW, F_RDLCK);
  }
  shared_lock(const shared_lock &) = delete;
  shared_lock &operator=(const shared_lock &) = delete;
  ~shared_lock() {
    if (locked_) set(F_SETLK, F_UNLCK);
  }

  bool opened() const { return fd_.valid(); }
  bool locked() const { return locked_; }

 private:
  bool set(int cmd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return ::fcntl(fd_.get(), cmd, &fl) == 0;
  }

  zarp::unique_fd fd_;
  bool locked_ = false;
};

enum class plain_read { no_lock_file, no_lock, read };

// Reads a plain rules dump under the shared lock into *region (null when the
// file is missing or damaged). The lock is released before this returns.
plain_read read_plain_locked(const char *path, void **region) {
  *region = nullptr;
  shared_lock lock;
  if (!lock.opened()) return plain_read::no_lock_file;
  if (!lock.locked()) return plain_read::no_lock;
  *region = brp_restore_dump(path, brp_dump_key);
  return plain_read::read;
}

bool mtime_second(const char *path, time_t *sec) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *sec = st.st_mtim.tv_sec;
  return true;
}

// The usual rules files to use, or null when neither plain file exists: the
// secondary when it is the only one or its modification second is later.
// *plain_sec is the chosen plain file's modification second.
const rules_files *choose_rules_files(time_t *plain_sec) {
  time_t primary = 0, secondary = 0;
  bool has_primary = mtime_second(kPrimary.plain, &primary);
  bool has_secondary = mtime_second(kSecondary.plain, &secondary);
  if (!has_primary && !has_secondary) return nullptr;
  if (!has_primary || (has_secondary && secondary > primary)) {
    *plain_sec = secondary;
    return &kSecondary;
  }
  *plain_sec = primary;
  return &kPrimary;
}

// The mapped dump at path when its modification second is not earlier than
// plain_sec and it maps; else null. The dump is opened once and its status
// taken from the descriptor, which also serves the mapping.
void *map_dump_if_fresh(const char *path, time_t plain_sec, brp_free_fn *release) {
  zarp::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_mtim.tv_sec < plain_sec) return nullptr;
  return zarp::dump::restore_mmap_dump(fd.get(), st, release);
}

// Fills map from the whitelist of the application, or the common one when
// app_id is not usable or its path does not fit.
void read_whitelist(zarp_ptr_map *map, const zarp_copy_options *options) {
  char buf[ZARP_PATH_SIZE];
  const char *path = zarp_whitelist_path(buf, sizeof buf, options ? options->app_id : nullptr);
  zarp_read_whitelist_from_file2(map, path, -1);
}

// What every successful load ends with, once the whitelist is read: the
// per-script rules list, then the lookup indexes over the loaded maps.
void finish_load() {
  zarp_load_script_rules();
  zarp::index_loaded_maps();
}

// Takes the region as the global copy and returns the load status.
int use_region(void *region, brp_free_fn release, const zarp_copy_options *options) {
  if (region == nullptr) {
    zarp_free_global_copy();
    return zarp_copy_failed;
  }
  auto *root = static_cast<zarp_global_data *>(zarp::region_root(region, sizeof(zarp_global_data)));
  if (root == nullptr) {
    zarp_free_global_copy();
    release(region);
    return zarp_copy_no_root;
  }
  zarp_rules_region = region;
  zarp_rules_release = release;
  zarp_global_root = root;
  zarp_func_dict = &root->func_dict;
  zarp_domain_list = &root->domain_black_list;
  zarp_func_dict2 = &root->func_dict2;
  zarp_default_index = &root->default_index;
  zarp_fp_targets = &root->fp_targets;
  std::memset(&root->whitelist, 0, sizeof root->whitelist);
  read_whitelist(&root->whitelist, options);
  zarp::patterns_to_host_order(region, root);
  finish_load();
  return zarp_copy_loaded;
}

int use_signature_database(const zarp_copy_options *options) {
  zarp_database_version = 1;
  zarp_global_root = &zarp_empty_root;
  std::memset(&zarp_empty_root.whitelist, 0, sizeof zarp_empty_root.whitelist);
  zarp_func_dict = nullptr;
  zarp_domain_list = nullptr;
  zarp_func_dict2 = nullptr;
  zarp_default_index = nullptr;
  zarp_fp_targets = nullptr;
  read_whitelist(&zarp_empty_root.whitelist, options);
  finish_load();
  return zarp_copy_loaded;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_make_global_copy(const zarp_copy_options *options) {
  zarp_set_tenant(options ? options->app_id : nullptr);
  zarp_database_version = 0;

  if (options != nullptr && options->rules_path != nullptr) {
    void *region = nullptr;
    switch (read_plain_locked(options->rules_path, &region)) {
      case plain_read::no_lock_file:
        return zarp_copy_no_lock_file;
      case plain_read::no_lock:
        return zarp_copy_no_lock;
      case plain_read::read:
        break;
    }
    return use_region(region, std::free, options);
  }

  if (zarp_pd_database_init() == 1) return use_signature_database(options);

  time_t plain = 0;
  const rules_files *files = choose_rules_files(&plain);
  if (files == nullptr) {
    zarp_free_global_copy();
    return zarp_copy_failed;
  }
  std::snprintf(zarp_current_db_path, sizeof zarp_current_db_path, "%s", files->plain);

  // The plain file's status comes from the choice just made: asking again
  // would only move the moment at which a file being replaced is looked at.
  brp_free_fn release = nullptr;
  if (void *region = map_dump_if_fresh(files->mapped, plain, &release))
    return use_region(region, release, options);

  // Without the lock the plain file is not read: region stays null.
  void *region = nullptr;
  read_plain_locked(files->plain, &region);
  return use_region(region, std::free, options);
}

void zarp_free_global_copy(void) {
  // The maps' indexes go first, while the maps they point into are there.
  zarp::drop_loaded_map_indexes();
  if (zarp_global_data *root = zarp_global_root) {
    zarp_free_rules_whitelist(&root->whitelist);
    // The current script's entry pointed into that whitelist's image, which
    // the next load overwrites or frees: forget it until the host sets the
    // script again with force, rather than read another script's ids.
    zarp_cur_wl_ids = nullptr;
    std::memset(root, 0, sizeof *root);
    zarp_global_root = nullptr;
    zarp_func_dict = nullptr;
    zarp_domain_list = nullptr;
    zarp_func_dict2 = nullptr;
    zarp_default_index = nullptr;
    zarp_fp_targets = nullptr;
  }
  if (zarp_rules_region != nullptr) {
    if (zarp_rules_release != nullptr) zarp_rules_release(zarp_rules_region);
    zarp_rules_region = nullptr;
    zarp_rules_release = nullptr;
  }
  zarp::release_autorules();
  zarp_pd_database_deinit();
}

void zarp_set_database_version(int version) { zarp_database_version = version; }

int zarp_get_database_version(void) { return zarp_database_version; }

}  // extern "C"
