// Joining the lines of the exclusion list into one alternation pattern.
#ifndef ZARP_TOOL_JOIN_LINES_H
#define ZARP_TOOL_JOIN_LINES_H

#include <cstddef>
#include <cstdio>

namespace zarp {

// Where one fragment of the joined pattern came from.
struct fragment_origin {
  size_t start;   // offset of its first byte in the pattern
  size_t length;  // its bytes in the pattern
  size_t line;    // its line number in the list, from 1
};

// Pattern buffer with its capacity; appends never go past it.
struct pattern_buffer {
  char *data;       // zero-filled by the caller
  size_t capacity;  // bytes, including room for the terminating NUL
  size_t length;    // bytes in use, without the NUL
  // Null, or room for capacity / 2 entries: every fragment takes at least two
  // bytes of the pattern ("(x)" or "|x"), so that many always suffice.
  fragment_origin *origins;
  size_t origin_count;
};

// Reads `in` line by line with fgets into `line` (line_size bytes), cuts LF or
// CR at the last and the next-to-last position, skips lines that end up empty
// and appends the rest: "(" line ")" for the first, "|" line for each later
// one, recording each fragment's origin when `pattern->origins` is set.
// Returns false as soon as a line would not fit the pattern buffer (the list
// grew after it was measured); the buffer then holds what fitted.
bool join_exclusion_lines(FILE *in, char *line, size_t line_size, pattern_buffer *pattern);

}  // namespace zarp

#endif
