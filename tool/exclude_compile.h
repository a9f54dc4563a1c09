// The exclusion-list compiler: joins the administrator's list of regular
// expressions into one PCRE pattern and saves its compiled image, which every
// PHP worker then loads without compiling anything.
#ifndef ZARP_TOOL_EXCLUDE_COMPILE_H
#define ZARP_TOOL_EXCLUDE_COMPILE_H

#include "tool/join_lines.h"

namespace zarp {

// The list a pattern was joined from: its path and the pattern buffer with
// the origin of every fragment.
struct pattern_list {
  const char *path;
  const pattern_buffer *pattern;
};

}  // namespace zarp

// Subject matched against the freshly compiled pattern, or null: the first
// command-line argument when there is one.
extern const char *zarp_test_subject;

// The list behind the pattern being compiled, or null. When set (with at
// least one recorded origin), a compile failure also names the list file, the
// line PCRE refused and PCRE's message.
extern const zarp::pattern_list *zarp_pattern_list;

// Compiles `pattern`, writes its compiled image to `output_path` (mode 0644)
// and, when a test subject is set, prints "<subject> match" or
// "<subject> no match". `anchored` only affects that test match. The image
// goes to a temporary file beside `output_path` that is renamed over it, so a
// reader sees the earlier file or the whole new one. Returns only on success;
// every failure prints its message and exits with status 255, leaving
// `output_path` as it was and no temporary file.
void zarp_compile_abs_regex(const char *pattern, const char *output_path, int anchored);

#endif
