// The autorules list readers on arbitrary file contents, both forms, then a
// few rule-set lookups and a teardown: nothing may read outside a region, and
// every run must leave no region, mapping or cache entry behind.
//
// Input: one mode byte, then a plain dump. Mode bit 0 set: the dump is
// converted into "autorules.slistdump" (and "autorules.slist" kept beside it
// when bit 1 is set too); bit 0 clear: the dump is "autorules.slist" and, with
// bit 1 set, the remaining bytes are also written as they are as
// "autorules.slistdump". Bit 2: a second load and lookups before the
// teardown. The plain dump's checksum is made to match its data
// first, so that mutated lists get past it and reach the list lookups.
// A valid rule set "fz" lies in the rules directory for the lookups to load.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/dump_file_fuzz.h"
#include "lib/rules/script_rules.h"
#include "lib/util/byte_reader.h"
#include "lib/util/fixed_paths.h"
#include "shared-storage/dumper/crc32.h"
#include "zarp/dump.h"
#include "zarp/region.h"
#include "zarp/rules.h"

namespace {

const std::string kDir = zarp_path_script_rules_dir;

// Keys the seeds store, and two they do not.
constexpr const char *kKeys[] = {
    "*",       "/srv/www/index.php", "t1/srv/www/index.php", "dotdot", "slash", "empty",
    "missing", "/srv/www/other.php"};

// One rule in a small region, built twice at two addresses for the shadow.
void build_rule_set(unsigned char *region, size_t size) {
  std::memset(region, 0, size);
  brp_malloc_init2(region, size);
  brp_make_pointers_table(region, 1);
  void *rule = brp_calloc(region, 1, sizeof(zarp_rule));
  brp_set_pointer_to_number(region, 0, rule);
}

// The rule set "fz" in both forms, once per process.
void write_rule_set() {
  constexpr size_t kSize = 1024;
  std::vector<unsigned char> a(kSize), b(kSize);
  build_rule_set(a.data(), kSize);
  build_rule_set(b.data(), kSize);
  std::string plain = kDir + "fz.srule";
  if (brp_dump_area(a.data(), b.data(), plain.c_str(), brp_dump_key) != 0) std::abort();
  if (brp_create_mmap_dump(plain.c_str(), (kDir + "fz.sruledump").c_str()) != 0) std::abort();
}

void lookups() {
  static int identities[2 * sizeof kKeys / sizeof kKeys[0]];
  int n = 0;
  for (const char *key : kKeys) {
    for (int kind = 0; kind < 3; ++kind) {
      zarp_script_rules *set = zarp_get_script_rules(key, &identities[n], kind);
      // The memo's answer must be the same.
      if (zarp_get_script_rules("other", &identities[n], kind) != set) std::abort();
      if (set == nullptr) continue;
      // Records of a region made with brp_malloc carry no alignment: read the
      // first rule's next field as bytes.
      if (set->rules == nullptr) std::abort();
      zarp_rule *next;
      std::memcpy(&next, reinterpret_cast<const char *>(set->rules) + offsetof(zarp_rule, next),
                  sizeof next);
      if (next != nullptr) std::abort();
    }
    ++n;
  }
  // New identities: answers now come from the cache.
  for (const char *key : kKeys) (void)zarp_get_script_rules(key, &identities[n++], 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    zarp_fuzz::make_dirs(kDir);
    write_rule_set();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const std::string mapped = kDir + "autorules.slistdump";
  const std::string plain = kDir + "autorules.slist";
  ::unlink(mapped.c_str());
  ::unlink(plain.c_str());
  std::vector<uint8_t> dump(data + 1, data + size);
  (void)zarp_fuzz::fix_crc(&dump);
  uint8_t mode = data[0];
  zarp_fuzz::write_dump_forms(mode, dump, data + 1, size - 1, zarp_fuzz::scratch_path("autorules"),
                              mapped, plain);
  zarp_load_script_rules();
  lookups();
  // A second load finds the mapped dump's address taken by the first and
  // keeps the loaded list, or reads the plain dump anew.
  if (mode & 4) {
    zarp_load_script_rules();
    lookups();
  }
  zarp::release_autorules();
  if (zarp_autorules != nullptr || zarp_script_rules_cache.base.nnodes != 0) std::abort();
  return 0;
}
