// brp_restore_dump on arbitrary file contents: it must refuse or return a
// region whose header and numbered pointers lie inside it and that the
// allocator can walk, without reading or writing outside it.
// Each input is tried as it is and once more with its checksum field made to
// match its data, so that mutated headers, relocation records and region bytes
// get past the checksum and reach the relocation and region checks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/dump_file_fuzz.h"
#include "lib/util/byte_reader.h"
#include "shared-storage/dumper/crc32.h"
#include "zarp/dump.h"
#include "zarp/region.h"

namespace {

void restore_and_walk(const std::string &path) {
  void *region = brp_restore_dump(path.c_str(), brp_dump_key);
  if (!region) return;
  zarp_fuzz::require_pointers_inside(region);
  uint64_t info = 0;
  void *p = brp_get_next_region_info(region, nullptr, &info);
  for (int i = 0; p && i < 1000; ++i) p = brp_get_next_region_info(region, p, &info);
  (void)brp_get_free(region);
  (void)brp_get_pointer_with_number(region, 0);
  void *q = brp_malloc(region, 16);
  brp_free(region, q);
  std::free(region);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = zarp_fuzz::scratch_path("plain");
  zarp_fuzz::write_scratch(path, data, size);
  restore_and_walk(path);
  std::vector<uint8_t> fixed(data, data + size);
  if (zarp_fuzz::fix_crc(&fixed)) {
    zarp_fuzz::write_scratch(path, fixed.data(), fixed.size());
    restore_and_walk(path);
  }
  return 0;
}
