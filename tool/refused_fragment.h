// Finding the list line behind a compile failure of the joined pattern.
#ifndef ZARP_TOOL_REFUSED_FRAGMENT_H
#define ZARP_TOOL_REFUSED_FRAGMENT_H

#include <cstddef>

#include "tool/join_lines.h"

namespace zarp {

// The index in `pattern.origins` of the fragment that made PCRE refuse the
// joined pattern at `error_offset`: the fragment holding that offset, unless
// it compiles on its own while an earlier one does not (an unclosed "(" or
// "[" runs on into the later fragments, so PCRE notices it at the end of the
// pattern). `pattern` must record at least one origin.
size_t refused_fragment(const pattern_buffer &pattern, int error_offset);

}  // namespace zarp

#endif
