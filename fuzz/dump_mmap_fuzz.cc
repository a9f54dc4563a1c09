// brp_restore_mmap_dump on arbitrary file contents: refused, or mapped whole at
// its base with its header and numbered pointers inside the region, and
// released again. The seeds are sound mapped dumps whose bases are normally
// free in the fuzzing process.
#include <cstdint>

#include "fuzz/dump_file_fuzz.h"
#include "zarp/dump.h"
#include "zarp/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = zarp_fuzz::scratch_path("mapped");
  zarp_fuzz::write_scratch(path, data, size);
  brp_free_fn release = nullptr;
  void *region = brp_restore_mmap_dump(path.c_str(), &release);
  if (region) {
    if (!release) __builtin_trap();
    zarp_fuzz::require_pointers_inside(region);
    (void)brp_get_inuse(region);
    (void)brp_get_pointer_with_number(region, 0);
    (void)brp_malloc(region, 16);
    release(region);
  }
  return 0;
}
