// The whitelist image buffer as the reader sees it (state in
// whitelist_state.cc).
#ifndef ZARP_RULES_WHITELIST_BUFFER_H
#define ZARP_RULES_WHITELIST_BUFFER_H

#include <cstddef>

namespace zarp {

// Makes zarp_wl_buffer hold at least size bytes: a size of zarp_wl_capacity or
// more makes it a heap buffer of exactly size bytes (a previous heap buffer of
// another size is released first; one of that size is kept). False when the
// allocation fails; the static area is then in use again.
bool wl_buffer_reserve(size_t size);

}  // namespace zarp

#endif
