// Walks arbitrary bytes as a block of NUL-separated environment entries, as
// read from a process's environment file. The block is copied to a buffer of
// exactly its size, so any read past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/request/environ_walk.h"
#include "zarp/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *block = static_cast<char *>(std::malloc(size ? size : 1));
  if (size) std::memcpy(block, data, size);
  zarp_func_params list{};
  zarp::snapshot_add_environ_block(&list, block, size);
  int index = 0;
  for (zarp_func_param *n = list.head; n; n = n->next) {
    size_t len = std::strlen(n->value);
    if (len > ZARP_PARAM_VALUE_MAX || n->index != ++index) std::abort();
    if (!zarp_need_save_env_variable(n->value, static_cast<int>(len))) std::abort();
  }
  if (index != list.count) std::abort();
  zarp_free_func_params(&list);
  std::free(block);
  return 0;
}
