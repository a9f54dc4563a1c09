// Feeds arbitrary bytes to the internal configuration reader as a file and
// looks up a few keys; checks that every stored value is a trimmed text.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lib/request/internal_config.h"
#include "zarp/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  void *copy = std::malloc(size);
  std::memcpy(copy, data, size);
  FILE *f = fmemopen(copy, size, "r");
  if (!f) {
    std::free(copy);
    return 0;
  }
  zarp_read_internal_config(nullptr);
  zarp::read_internal_config_stream(f);
  std::fclose(f);
  for (const char *key : {"", "a", "key", "k", "# note"}) {
    const char *v = zarp_get_config_key(key);
    if (!v) continue;
    size_t n = std::strlen(v);
    if (n > 0 && (std::isspace(static_cast<unsigned char>(v[0])) ||
                  std::isspace(static_cast<unsigned char>(v[n - 1]))))
      std::abort();
    if (n >= 30000) std::abort();
  }
  zarp_free_internal_config();
  std::free(copy);
  return 0;
}
