// Walk over a block of NUL-separated environment entries, as the kernel
// presents a process's environment in its environ file.
#ifndef ZARP_REQUEST_ENVIRON_WALK_H
#define ZARP_REQUEST_ENVIRON_WALK_H

#include <cstddef>

#include "zarp/request.h"

namespace zarp {

// Appends to list every entry of the size bytes at data whose name is a saved
// server-variable name, cut to 1024 bytes. An entry that is not NUL-terminated
// ends at the end of the block. Reads nothing outside [data, data + size).
void snapshot_add_environ_block(zarp_func_params *list, const char *data, size_t size);

}  // namespace zarp

#endif
