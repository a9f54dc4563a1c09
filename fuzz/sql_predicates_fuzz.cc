// Both SQL predicates and the search without an active set, on arbitrary
// bytes (libFuzzer hands over a buffer of exactly `size` bytes, so a read past
// the end is caught). The owned-option test must depend on the first 256 bytes
// only.
#include <cstdint>
#include <cstdlib>

#include "zarp/dbguard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  int w = zarp_sql_is_write(text, size);
  int owned = zarp_sql_is_owned_option_write(text, size);
  if ((w != 0 && w != 1) || (owned != 0 && owned != 1)) std::abort();
  if (size > 256 && zarp_sql_is_owned_option_write(text, 256) != owned) std::abort();
  zarp_sql_first_word_is(text, size, "INSERT");
  zarp_marker_hit hit{0, 0};
  if (zarp_sql_find_marker(text, size, &hit) == 1) {
    if (hit.length == 0 || hit.offset > size || hit.length > size - hit.offset) std::abort();
    uint64_t start = 0, length = 0;
    zarp_sql_capture_window(size, 64, &hit, &start, &length);
    if (start > size || length > size - start) std::abort();
  }
  return 0;
}
