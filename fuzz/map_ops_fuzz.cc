// Random operation sequences on the hash map against std::map: set,
// increment, remove, lookups and iteration (also while removing), with the
// bucket invariants checked after every step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "zarp/map.h"

namespace {

// Keys from a small pool; several share their first 16 bytes.
std::string key_for(uint8_t b) {
  static const char *const stems[] = {
      "", "a", "mysqli_query", "file_put_contents", "/home/user1/public_html/", "\xff\x80"};
  return std::string(stems[b % 6]) + std::to_string(b / 6 % 24);
}

void check(const map_base &m, const std::map<std::string, int> &ref) {
  if (m.nnodes != ref.size() || m.nnodes > m.nbuckets) std::abort();
  if (m.nbuckets & (m.nbuckets - 1)) std::abort();
  std::map<std::string, int> seen;
  map_iter it = map_iter_();
  while (const char *k = map_next_(&m, &it)) {
    int v;
    std::memcpy(&v, map_value_(&it), sizeof v);
    if (!seen.emplace(k, v).second) std::abort();
  }
  if (seen != ref) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ZARP_MAP_T(int) m{};
  std::map<std::string, int> ref;
  for (size_t i = 0; i + 1 < size; i += 2) {
    std::string key = key_for(data[i + 1]);
    switch (data[i] % 5) {
      case 0:
        if (ZARP_MAP_SET(&m, key.c_str(), data[i]) != 0) std::abort();
        ref[key] = data[i];
        break;
      case 1:
        if (map_increment_int_(&m.base, key.c_str(), sizeof(int)) != 0) std::abort();
        ref[key] += 1;
        break;
      case 2:
        map_remove_(&m.base, key.c_str());
        ref.erase(key);
        break;
      case 3: {
        void *v = ZARP_MAP_GET(&m, key.c_str());
        auto it = ref.find(key);
        if ((v == nullptr) != (it == ref.end())) std::abort();
        if (v != nullptr && *m.ref != it->second) std::abort();
        break;
      }
      default: {
        // Remove every n-th key while iterating: never a freed node read.
        map_iter it = map_iter_();
        int n = 0;
        while (const char *k = map_next_(&m.base, &it)) {
          if (++n % (1 + data[i] % 3) != 0) continue;
          std::string gone = k;
          map_remove_(&m.base, gone.c_str());
          ref.erase(gone);
        }
      }
    }
    check(m.base, ref);
  }
  map_deinit_(&m.base);
  if (m.base.buckets != nullptr || m.base.nbuckets != 0 || m.base.nnodes != 0) std::abort();
  return 0;
}
