// brp_restore_dump on arbitrary file contents: it must refuse or return a
// region that the allocator can walk, without reading or writing outside it.
// The key is fixed, so inputs that pass the checksum are the interesting ones;
// the seed corpus holds sound dumps to mutate.
#include <cstdint>
#include <cstdlib>

#include "fuzz/dump_file_fuzz.h"
#include "zarp/dump.h"
#include "zarp/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = zarp_fuzz::scratch_path("plain");
  zarp_fuzz::write_scratch(path, data, size);
  void *region = brp_restore_dump(path.c_str(), brp_dump_key);
  if (region) {
    uint64_t info = 0;
    void *p = brp_get_next_region_info(region, nullptr, &info);
    for (int i = 0; p && i < 1000; ++i) p = brp_get_next_region_info(region, p, &info);
    (void)brp_get_free(region);
    (void)brp_get_pointer_with_number(region, 0);
    (void)brp_malloc(region, 16);
    std::free(region);
  }
  return 0;
}
