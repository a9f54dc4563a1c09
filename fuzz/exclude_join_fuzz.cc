// The exclusion-list compiler's line joining on arbitrary list bytes, read
// through a stream as the tool reads its source. Line and pattern buffers are
// exact-size heap blocks (the line buffer sized from the list as the tool
// sizes it), so any write past them is caught. The joined pattern, each
// fragment's recorded origin and the refusal of a pattern buffer too small
// must agree with a plain model of the joining rules.
//
// Input: one byte choosing the pattern buffer (bit 0 clear: the tool's size,
// twice the line buffer; set: a smaller one, so that appends must stop), then
// the list.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/join_lines.h"

namespace {

struct model_fragment {
  std::string text;
  size_t line;
};

// The list's non-empty lines after the line-end cuts, with their numbers.
std::vector<model_fragment> model_lines(const std::string &list) {
  std::vector<model_fragment> out;
  size_t line = 1;
  for (size_t at = 0; at < list.size();) {
    size_t lf = list.find('\n', at);
    size_t end = lf == std::string::npos ? list.size() : lf + 1;
    std::string s = list.substr(at, end - at);
    s = s.substr(0, s.find('\0'));
    const size_t len = s.size();
    bool cut = false;
    if (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r')) {
      s[len - 1] = '\0';
      cut = true;
    }
    if (len > 1 && (s[len - 2] == '\n' || s[len - 2] == '\r')) s[len - 2] = '\0';
    if (len > 1 || cut) s = s.substr(0, s.find('\0'));
    if (!s.empty()) out.push_back({s, line});
    if (lf != std::string::npos) ++line;
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const uint8_t choice = data[0];
  const size_t list_size = size - 1;
  std::vector<char> copy(data + 1, data + size);
  FILE *in = fmemopen(copy.data(), list_size, "r");
  if (in == nullptr) return 0;

  const size_t line_size = list_size + 1;
  size_t capacity = 2 * line_size;
  if (choice & 1) capacity = 1 + (choice >> 1) * capacity / 128;
  auto *line = static_cast<char *>(std::calloc(line_size, 1));
  zarp::pattern_buffer pattern{};
  pattern.data = static_cast<char *>(std::calloc(capacity, 1));
  pattern.capacity = capacity;
  pattern.origins = static_cast<zarp::fragment_origin *>(
      std::calloc(capacity / 2 ? capacity / 2 : 1, sizeof(zarp::fragment_origin)));
  const bool whole = zarp::join_exclusion_lines(in, line, line_size, &pattern);
  std::fclose(in);

  // What fits of the model's pattern: each fragment whole or not at all, one
  // byte always left for the NUL.
  std::string want;
  std::vector<zarp::fragment_origin> origins;
  bool fits = true;
  for (const model_fragment &f : model_lines(std::string(copy.begin(), copy.end()))) {
    std::string piece = want.empty() ? "(" + f.text + ")" : "|" + f.text;
    if (want.size() + piece.size() >= capacity) {
      fits = false;
      break;
    }
    origins.push_back({want.size() + 1, f.text.size(), f.line});
    want += piece;
  }
  if (whole != fits || pattern.length != want.size()) std::abort();
  if (std::memcmp(pattern.data, want.data(), want.size()) != 0) std::abort();
  for (size_t i = want.size(); i < capacity; ++i)
    if (pattern.data[i] != '\0') std::abort();
  if (pattern.origin_count != origins.size()) std::abort();
  for (size_t i = 0; i < origins.size(); ++i) {
    const zarp::fragment_origin &o = pattern.origins[i];
    if (o.start != origins[i].start || o.length != origins[i].length || o.line != origins[i].line)
      std::abort();
  }
  std::free(pattern.origins);
  std::free(pattern.data);
  std::free(line);
  return 0;
}
