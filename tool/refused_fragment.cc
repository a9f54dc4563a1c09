// Mapping PCRE's error offset in the joined pattern back to a list line.
//
// The offset falls in the fragment whose start is the last at or before it
// (the "|" before a fragment and the ")" after the first count to the one
// they follow). Only when that fragment compiles alone are the earlier ones
// compiled alone, in order, to find a construct that ran on: at most one
// compile per fragment, and only after the whole list already failed.
#include "tool/refused_fragment.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>

namespace zarp {

namespace {

// ---- private helpers --------------------------------------------------------

// Whether the fragment compiles as a pattern of its own. A fragment that
// cannot be copied counts as compiling, so it is never blamed on a guess.
bool compiles_alone(const pattern_buffer &p, const fragment_origin &f) {
  char *text = static_cast<char *>(std::malloc(f.length + 1));
  if (text == nullptr) return true;
  std::memcpy(text, p.data + f.start, f.length);
  text[f.length] = '\0';
  const char *error_text = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(text, 0, &error_text, &error_offset, nullptr);
  std::free(text);
  if (re == nullptr) return false;
  pcre_free(re);
  return true;
}

}  // namespace

// ---- public functions -------------------------------------------------------

size_t refused_fragment(const pattern_buffer &pattern, int error_offset) {
  size_t offset = error_offset < 0 ? 0 : static_cast<size_t>(error_offset);
  size_t low = 0, high = pattern.origin_count;  // last start <= offset, or 0
  while (high - low > 1) {
    size_t mid = low + (high - low) / 2;
    if (pattern.origins[mid].start <= offset)
      low = mid;
    else
      high = mid;
  }
  if (!compiles_alone(pattern, pattern.origins[low])) return low;
  for (size_t i = 0; i < low; ++i)
    if (!compiles_alone(pattern, pattern.origins[i])) return i;
  return low;
}

}  // namespace zarp
