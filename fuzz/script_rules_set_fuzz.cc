// A per-script rule set's files (".sruledump", ".srule") with arbitrary
// contents, looked up through a fixed autorules list that names them: the
// lookup must answer null or a set whose first rule lies whole inside the
// region it came from, answer the same again from its cache, and leave no
// region or mapping behind once the cache is reset.
//
// Input: one mode byte, then a plain dump whose checksum is made to match its
// data first (so that mutated sets get past it). Mode bit 0 set: the dump is
// converted into "fz.sruledump" (and kept as "fz.srule" beside it when bit 1
// is set too, the fallback when the mapped form is refused); bit 0 clear: the
// dump is "fz.srule" and, with bit 1 set, the bytes as they are are also
// "fz.sruledump". Bits 2-3: the lookup kind (mod 3).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/dump_file_fuzz.h"
#include "lib/util/byte_reader.h"
#include "lib/util/fixed_paths.h"
#include "shared-storage/dumper/crc32.h"
#include "tools/rulesbuild/region_builder.h"
#include "zarp/dump.h"
#include "zarp/region.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;

const std::string kDir = zarp_path_script_rules_dir;

// The bytes of a zarp_rule that the engine reads.
constexpr uint64_t kRuleReadSize = offsetof(zarp_rule, match_mode) + sizeof(uint32_t);

// The autorules list: key "k" names the rule set "fz".
void write_list() {
  rb::autorules_desc list{{{"k", std::string("fz")}}};
  if (rb::write_plain_dump(list, kDir + "autorules.slist") != 0) std::abort();
  ::unlink((kDir + "autorules.slistdump").c_str());
  zarp_load_script_rules();
  if (zarp_autorules == nullptr) std::abort();
}

void check_set(const zarp_script_rules *set) {
  if (set == nullptr) return;
  if (set->region == nullptr || set->release == nullptr) __builtin_trap();
  const auto *base = static_cast<const unsigned char *>(set->region);
  uint64_t region_size;
  std::memcpy(&region_size, base + 8, sizeof region_size);
  const auto *first = reinterpret_cast<const unsigned char *>(set->rules);
  if (first < base || region_size < kRuleReadSize ||
      static_cast<uint64_t>(first - base) > region_size - kRuleReadSize)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    zarp_fuzz::make_dirs(kDir);
    write_list();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const std::string mapped = kDir + "fz.sruledump";
  const std::string plain = kDir + "fz.srule";
  ::unlink(mapped.c_str());
  ::unlink(plain.c_str());
  std::vector<uint8_t> dump(data + 1, data + size);
  (void)zarp_fuzz::fix_crc(&dump);
  const uint8_t mode = data[0];
  zarp_fuzz::write_dump_forms(mode, dump, data + 1, size - 1,
                              zarp_fuzz::scratch_path("script_rules"), mapped, plain);
  static int identities[2];
  const int kind = (mode >> 2 & 3) % 3;
  zarp_script_rules *set = zarp_get_script_rules("k", &identities[0], kind);
  check_set(set);
  // Another identity is answered from the cache, with the same set.
  if (zarp_get_script_rules("k", &identities[1], kind) != set) __builtin_trap();
  zarp_reset_script_rules();
  if (zarp_script_rules_cache.base.nnodes != 0) __builtin_trap();
  return 0;
}
