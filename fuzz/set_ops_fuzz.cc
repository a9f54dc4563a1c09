// Insert and search sequences on the reverse-ordered set against a sorted
// reference: the stored order, insertion indices, exact search, the full-set
// refusal, and the suffix search replayed along the same binary-search path.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zarp/rev_set.h"

namespace {

bool signed_less(const std::string &a, const std::string &b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<signed char>(x) < static_cast<signed char>(y);
  });
}

// The suffix search over the sorted reversed members: stop at the first
// member met that R (the reversed text) starts with.
int reference_partial(const std::vector<std::string> &sorted, const std::string &r) {
  size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const std::string &m = sorted[mid];
    if (r.compare(0, m.size(), m) == 0 && m.size() <= r.size()) return static_cast<int>(mid);
    if (signed_less(m, r))
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  zarp_rev_ordered_set set{};
  uint32_t capacity = data[0] % 64;
  if (zarp_initialize_rev_ordered_set(&set, capacity, nullptr) != 0) std::abort();
  std::vector<std::string> sorted;  // reversed members
  // Each operation: one byte (op in the low 2 bits, length in the rest), then
  // that many text bytes mapped onto a small alphabet with a high byte.
  static const char alphabet[] = {'a', 'b', '.', '/', '\xe9', 'p', 'h', '\x80'};
  for (size_t i = 1; i < size;) {
    int op = data[i] & 3;
    size_t len = std::min<size_t>((data[i] >> 2) % 12, size - i - 1);
    ++i;
    std::string s;
    for (size_t k = 0; k < len; ++k) s += alphabet[data[i + k] & 7];
    i += len;
    std::string r(s.rbegin(), s.rend());
    auto pos = std::lower_bound(sorted.begin(), sorted.end(), r, signed_less);
    bool present = pos != sorted.end() && *pos == r;
    int want_index = static_cast<int>(pos - sorted.begin());
    auto n = static_cast<uint32_t>(s.size());
    if (op <= 1) {
      int got = zarp_rev_ordered_set_insert(&set, s.data(), n);
      if (present) {
        if (got != want_index) std::abort();
      } else if (sorted.size() == capacity) {
        if (got != -1) std::abort();
      } else {
        if (got != want_index) std::abort();
        sorted.insert(pos, r);
      }
    } else if (op == 2) {
      if (zarp_rev_ordered_find(&set, s.data(), n) != (present ? want_index : -1)) std::abort();
    } else {
      if (zarp_rev_ordered_find_partial(&set, s.data(), n) != reference_partial(sorted, r))
        std::abort();
    }
  }
  if (set.count != sorted.size()) std::abort();
  for (uint32_t k = 0; k < set.count; ++k)
    if (sorted[k] != set.items[k]) std::abort();
  zarp_deallocated_rev_ordered_set(&set);
  return 0;
}
