// Joining the lines of the exclusion list into one alternation pattern.
#ifndef ZARP_TOOL_JOIN_LINES_H
#define ZARP_TOOL_JOIN_LINES_H

#include <cstddef>
#include <cstdio>

namespace zarp {

// Pattern buffer with its capacity; appends never go past it.
struct pattern_buffer {
  char *data;       // zero-filled by the caller
  size_t capacity;  // bytes, including room for the terminating NUL
  size_t length;    // bytes in use, without the NUL
};

// Reads `in` line by line with fgets into `line` (line_size bytes), cuts LF or
// CR at the last and the next-to-last position, skips lines that end up empty
// and appends the rest: "(" line ")" for the first, "|" line for each later
// one. Returns false as soon as a line would not fit the pattern buffer (the
// list grew after it was measured); the buffer then holds what fitted.
bool join_exclusion_lines(FILE *in, char *line, size_t line_size, pattern_buffer *pattern);

}  // namespace zarp

#endif
