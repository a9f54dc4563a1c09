// Reads one line of a replay trace (a JSON object, docs/replay-trace.md) into
// a record. The reader checks every field's type and every limit the driver
// relies on, so the driver never sees a malformed record.
#ifndef ZARP_TOOLS_REPLAY_TRACE_H
#define ZARP_TOOLS_REPLAY_TRACE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/replay/replay_record.h"

namespace zarp::replay {

// Limits that keep a hostile line's cost bounded: the parsed form of a line
// takes memory proportional to its length, and each level of nesting more.
// Records nest two levels; recorded statements and calls are far shorter.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;
inline constexpr int kMaxNesting = 32;

enum class parse_status {
  ok,
  blank,  // empty or white space only: no record, not an error
  bad,    // *error says why
};

// Parses line (without its line feed) into *rec (reset first). A line longer
// than kMaxLineBytes or nested deeper than kMaxNesting is bad.
parse_status parse_trace_line(std::string_view line, record *rec, std::string *error);

// Decodes standard base64 (padding optional); false for any other byte or a
// dangling final character.
bool decode_base64(std::string_view text, std::string *out);

}  // namespace zarp::replay

#endif
