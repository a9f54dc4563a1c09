// Per-script rules: the autorules list, rule sets loaded on first demand, the
// cache of every answer and the three-slot memo.
//
// The autorules list maps a script key to the base name of its rule set's
// files. A set is looked for only the first time its key is asked for: the
// mapped dump (no copy), then the plain dump (a heap copy). Every answer, a
// loaded set or the all-ones marker for "none", is cached per key until a
// reset, so files are looked for at most once per key. The memo answers a
// repeated request of the same kind for the same script with one pointer
// comparison; a cache hit costs one map lookup. Nothing here writes a message.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/rules/autorules_list.h"
#include "lib/rules/script_rules.h"
#include "lib/util/fixed_paths.h"
#include "zarp/dump.h"
#include "zarp/rules.h"
#include "zarp/strutil.h"

// ---- records ---------------------------------------------------------------

// Process-wide state, empty at process start.
void *zarp_autorules_region;
brp_free_fn zarp_autorules_release;
zarp_ptr_map *zarp_autorules;
zarp_script_rules_map zarp_script_rules_cache;
zarp_script_rules_memo_slot zarp_script_rules_memo[3];

namespace {

constexpr int kKinds = 3;
static_assert(sizeof zarp_script_rules_memo / sizeof zarp_script_rules_memo[0] == kKinds);

constexpr char kListMapped[] = "autorules.slistdump";
constexpr char kListPlain[] = "autorules.slist";
constexpr char kSetMapped[] = ".sruledump";
constexpr char kSetPlain[] = ".srule";

// The part of a zarp_rule that readers use; a rule set's first rule must lie
// inside its region with this many bytes.
constexpr uint64_t kRuleReadSize = offsetof(zarp_rule, match_mode) + sizeof(uint32_t);
static_assert(kRuleReadSize == 460);

zarp_script_rules *const kNone = ZARP_SCRIPT_RULES_NONE;

// ---- private helpers -------------------------------------------------------

// Directory + name + suffix in path. False, with nothing opened later, when
// the whole does not fit: a name cut short could name another file.
bool rules_file_path(char (&path)[ZARP_PATH_BUF], std::string_view name, std::string_view suffix) {
  constexpr std::string_view dir = zarp_path_script_rules_dir;
  if (name.size() >= sizeof path || dir.size() + name.size() + suffix.size() >= sizeof path)
    return false;
  size_t remaining = sizeof path;
  zarp_strnadd(path, dir.data(), dir.size(), sizeof path, &remaining);
  zarp_strnadd(path, name.data(), name.size(), sizeof path, &remaining);
  zarp_strnadd(path, suffix.data(), suffix.size(), sizeof path, &remaining);
  return true;
}

// A base name from the list names files inside the rules directory only.
bool usable_base_name(std::string_view name) {
  return !name.empty() && name != ".." && name.find('/') == std::string_view::npos;
}

// Takes a new autorules list, releasing the one it replaces.
void keep_list(void *region, brp_free_fn release, zarp_ptr_map *list) {
  void *old_region = zarp_autorules_region;
  brp_free_fn old_release = zarp_autorules_release;
  zarp_autorules_region = region;
  zarp_autorules_release = release;
  zarp_autorules = list;
  if (old_region != nullptr && old_release != nullptr) old_release(old_region);
}

zarp_ptr_map *list_root(void *region) {
  return static_cast<zarp_ptr_map *>(zarp::region_root(region, sizeof(zarp_ptr_map)));
}

// A cache entry for a restored rule-set region, or null when the region has
// no usable first rule or no entry can be allocated (the caller still owns
// the region then).
zarp_script_rules *make_entry(void *region, brp_free_fn release) {
  auto *first = static_cast<zarp_rule *>(zarp::region_root(region, kRuleReadSize));
  if (first == nullptr) return nullptr;
  auto *entry = static_cast<zarp_script_rules *>(std::malloc(sizeof(zarp_script_rules)));
  if (entry == nullptr) return nullptr;
  entry->rules = first;
  entry->region = region;
  entry->release = release;
  return entry;
}

void release_entry(zarp_script_rules *entry) {
  if (entry == nullptr || entry == kNone) return;
  if (entry->release != nullptr && entry->region != nullptr) entry->release(entry->region);
  std::free(entry);
}

// The rule set of key from its files, mapped dump first; null when the key
// has none, its name is refused, or neither file gives a usable set.
zarp_script_rules *load_rule_set(const char *key) {
  const char *base = zarp::autorules_base_name(zarp_autorules_region, zarp_autorules, key);
  if (base == nullptr || !usable_base_name(base)) return nullptr;
  char path[ZARP_PATH_BUF];
  if (rules_file_path(path, base, kSetMapped)) {
    brp_free_fn release = nullptr;
    if (void *region = brp_restore_mmap_dump(path, &release)) {
      if (zarp_script_rules *entry = make_entry(region, release)) return entry;
      release(region);
    }
  }
  if (rules_file_path(path, base, kSetPlain)) {
    if (void *region = brp_restore_dump(path, brp_dump_key)) {
      if (zarp_script_rules *entry = make_entry(region, std::free)) return entry;
      std::free(region);
    }
  }
  return nullptr;
}

zarp_script_rules *answer(zarp_script_rules *result) { return result == kNone ? nullptr : result; }

}  // namespace

// ---- internal functions ----------------------------------------------------

namespace zarp {

void release_autorules() {
  zarp_reset_script_rules();
  if (zarp_autorules_region != nullptr && zarp_autorules_release != nullptr)
    zarp_autorules_release(zarp_autorules_region);
  zarp_autorules_region = nullptr;
  zarp_autorules_release = nullptr;
  zarp_autorules = nullptr;
}

}  // namespace zarp

// ---- public functions ------------------------------------------------------

extern "C" {

void zarp_load_script_rules(void) {
  char path[ZARP_PATH_BUF];
  void *region = nullptr;
  brp_free_fn release = nullptr;
  if (rules_file_path(path, kListMapped, "")) region = brp_restore_mmap_dump(path, &release);
  if (region != nullptr) {
    if (zarp_ptr_map *list = list_root(region)) {
      keep_list(region, release, list);
      return;
    }
    release(region);
  } else if (zarp_autorules != nullptr) {
    return;  // no mapped dump at all: the loaded list stays as it is
  }
  region = rules_file_path(path, kListPlain, "") ? brp_restore_dump(path, brp_dump_key) : nullptr;
  zarp_ptr_map *list = list_root(region);
  if (region != nullptr && list == nullptr) {
    std::free(region);
    region = nullptr;
  }
  keep_list(region, region != nullptr ? std::free : nullptr, list);
}

zarp_script_rules *zarp_get_script_rules(const char *script_key, const void *identity, int kind) {
  if (zarp_autorules == nullptr || identity == nullptr || script_key == nullptr ||
      script_key[0] == '\0' || kind < 0 || kind >= kKinds)
    return nullptr;
  zarp_script_rules_memo_slot &slot = zarp_script_rules_memo[kind];
  if (slot.identity == identity) return answer(slot.result);
  slot.identity = identity;
  zarp_script_rules **cached = ZARP_MAP_GET(&zarp_script_rules_cache, script_key);
  if (cached != nullptr && *cached != nullptr) {
    slot.result = *cached;
    return answer(*cached);
  }
  zarp_script_rules *entry = load_rule_set(script_key);
  if (entry == nullptr) {
    // A failed store only means the key is looked for again next time.
    (void)ZARP_MAP_SET(&zarp_script_rules_cache, script_key, kNone);
    slot.result = kNone;
    return nullptr;
  }
  if (ZARP_MAP_SET(&zarp_script_rules_cache, script_key, entry) != 0) {
    // Only the cache owns entries: one it cannot hold is released again, and
    // the slot forgets this request so that the next one tries anew.
    release_entry(entry);
    slot.identity = nullptr;
    slot.result = nullptr;
    return nullptr;
  }
  slot.result = entry;
  return entry;
}

void zarp_reset_script_rules(void) {
  map_iter it = map_iter_();
  while (ZARP_MAP_NEXT(&zarp_script_rules_cache, &it) != nullptr) {
    zarp_script_rules *entry;
    std::memcpy(&entry, map_value_(&it), sizeof entry);
    release_entry(entry);
  }
  ZARP_MAP_DEINIT(&zarp_script_rules_cache);
  zarp_script_rules_cache.ref = nullptr;
  zarp_script_rules_cache.tmp = nullptr;
  std::memset(zarp_script_rules_memo, 0, sizeof zarp_script_rules_memo);
}

void zarp_free_queue(void) { zarp_reset_script_rules(); }

}  // extern "C"
