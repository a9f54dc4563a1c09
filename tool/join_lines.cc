// Joining the exclusion list. Lines are copied unchanged, without escaping or
// checking; a line holding a NUL byte is taken up to it. The buffers are sized
// from the list's size, so as long as the list does not change while it is
// read the joined pattern always fits (at most size + 3 bytes with its NUL).
// Line numbers count LF bytes as the stream consumes them (through ftell), so
// a line holding a NUL byte still counts as one line.
#include "tool/join_lines.h"

#include <climits>
#include <cstring>

namespace zarp {

namespace {

// Appends "(" line ")" to an empty buffer, "|" line otherwise, and records
// where the line went. Returns false, leaving the buffer unchanged, when the
// result would not fit.
bool append_alternative(pattern_buffer *p, const char *line, size_t len, size_t line_number) {
  size_t extra = p->length == 0 ? len + 2 : len + 1;
  if (extra >= p->capacity - p->length) return false;  // one byte stays for the NUL
  if (p->origins != nullptr && p->origin_count < p->capacity / 2)
    p->origins[p->origin_count++] = {p->length + 1, len, line_number};
  char *end = p->data + p->length;
  if (p->length == 0)
    *end++ = '(';
  else
    *end++ = '|';
  std::memcpy(end, line, len);
  end += len;
  if (p->length == 0) *end++ = ')';
  *end = '\0';
  p->length += extra;
  return true;
}

// Cuts the line end of a line of `len` > 0 bytes in place and returns the
// remaining length. LF or CR is cut at the last position, and then at the
// next-to-last one, whatever the first test did.
size_t cut_line_end(char *line, size_t len) {
  bool cut = false;
  if (line[len - 1] == '\n' || line[len - 1] == '\r') {
    line[len - 1] = '\0';
    cut = true;
  }
  if (len > 1 && (line[len - 2] == '\n' || line[len - 2] == '\r')) line[len - 2] = '\0';
  if (len > 1 || cut) return std::strlen(line);
  return len;  // a one-byte line that is no line end stays as it is
}

}  // namespace

bool join_exclusion_lines(FILE *in, char *line, size_t line_size, pattern_buffer *pattern) {
  // fgets takes its size as an int: a larger buffer is filled in pieces.
  int chunk = line_size > INT_MAX ? INT_MAX : static_cast<int>(line_size);
  size_t line_number = 1;
  long before = std::ftell(in);
  while (!std::feof(in)) {
    if (std::fgets(line, chunk, in) == nullptr) break;
    size_t len = std::strlen(line);
    // fgets stops after the first LF, so the read ended a line exactly when
    // its last byte consumed is one. Without a position (a stream that cannot
    // tell), the bytes before any NUL have to do.
    long after = std::ftell(in);
    size_t consumed = before >= 0 && after > before ? static_cast<size_t>(after - before) : len;
    before = after;
    size_t this_line = line_number;
    if (consumed > 0 && consumed < line_size && line[consumed - 1] == '\n') ++line_number;
    if (len == 0) continue;
    len = cut_line_end(line, len);
    if (len == 0) continue;
    if (!append_alternative(pattern, line, len, this_line)) return false;
  }
  return true;
}

}  // namespace zarp
