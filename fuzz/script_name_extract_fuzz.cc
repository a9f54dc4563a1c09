// Cleans arbitrary script names and sets them as the current script; the
// cleaned name must be a prefix of the input without any ":".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarp/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> name(data, data + size);
  name.push_back('\0');
  std::vector<char> original = name;
  zarp_extract_correct_php_script_name(name.data());
  size_t n = std::strlen(name.data());
  if (std::memcmp(name.data(), original.data(), n) != 0) std::abort();
  if (std::memchr(name.data(), ':', n)) std::abort();

  zarp_set_tenant(size > 0 && data[0] & 1 ? "t1" : nullptr);
  zarp_set_cur_php_fname(original.data(), nullptr, size > 1 && data[1] & 1);
  if (std::strlen(zarp_get_cur_php_fname()) != zarp_cur_php_fname_len) std::abort();
  if (zarp_cur_php_fname_len >= ZARP_PATH_SIZE) std::abort();
  zarp_free_cur_php_fname();
  return 0;
}
