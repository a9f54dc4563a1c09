// Reverse-ordered set: members stored reversed and kept sorted, so exact and
// suffix questions are binary searches that read the caller's text from its
// end, with no copy or reversal at search time.
//
// A search costs at most log2(count) + 1 member comparisons, each reading at
// most min(member length, len) + 1 bytes. The record, its slot array and its
// members may lie inside a region at any address, so the record and the
// slots are read and written with memcpy.
#include "zarp/rev_set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/util/rev_set_alloc.h"

namespace {

// ---- private helpers -------------------------------------------------------

zarp_rev_ordered_set load_set(const zarp_rev_ordered_set *set) {
  zarp_rev_ordered_set v;
  std::memcpy(&v, set, sizeof v);
  return v;
}

void store_set(zarp_rev_ordered_set *set, const zarp_rev_ordered_set &v) {
  std::memcpy(set, &v, sizeof v);
}

char *slot_address(const zarp_rev_ordered_set &v, uint32_t i) {
  return reinterpret_cast<char *>(v.items) + size_t{i} * sizeof(char *);
}

const char *load_member(const zarp_rev_ordered_set &v, uint32_t i) {
  const char *m;
  std::memcpy(&m, slot_address(v, i), sizeof m);
  return m;
}

// Compares member m (a reversed form) with R, the len bytes of s read from
// the end, bytes as signed 8-bit values. Negative: m sorts before R; positive:
// after; 0: the search stops at m. The exact search stops only when both end
// together; the suffix search stops as soon as m ends (s ends with m).
template <bool Suffix>
int compare_reversed(const char *m, const char *s, uint32_t len) {
  for (uint32_t i = 0;; ++i) {
    if (m[i] == '\0') return (Suffix || i == len) ? 0 : -1;
    if (i == len) return 1;  // R ended first: m is the longer one
    auto a = static_cast<int8_t>(m[i]);
    auto b = static_cast<int8_t>(s[len - 1 - i]);
    if (a != b) return a < b ? -1 : 1;
  }
}

constexpr int kNotFound = -1;
constexpr int kDamaged = -2;  // a null slot among the members

// Binary search over [0, count). Returns the index where the search stopped,
// kNotFound (then *insert_at receives the final lo, where R would go) or
// kDamaged.
template <bool Suffix>
int search(const zarp_rev_ordered_set &v, const char *s, uint32_t len, uint32_t *insert_at) {
  uint32_t lo = 0;
  uint32_t hi = v.count;
  if (v.items == nullptr || (s == nullptr && len > 0)) hi = 0;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without overflow
    const char *m = load_member(v, mid);
    if (m == nullptr) return kDamaged;
    int c = compare_reversed<Suffix>(m, s, len);
    if (c == 0) return static_cast<int>(mid);
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (insert_at != nullptr) *insert_at = lo;
  return kNotFound;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_initialize_rev_ordered_set(zarp_rev_ordered_set *set, uint32_t capacity, void *region) {
  if (set == nullptr) return -1;
  zarp_rev_ordered_set v{};
  v.region = region;
  // Indices are ints: a larger set could not report its members.
  if (capacity > INT32_MAX) {
    store_set(set, v);
    return -1;
  }
  if (capacity > 0) {
    size_t bytes = size_t{capacity} * sizeof(char *);
    void *slots = zarp::set_alloc(region, bytes);
    if (slots == nullptr) {
      store_set(set, v);
      return -1;
    }
    std::memset(slots, 0, bytes);
    v.items = static_cast<char **>(slots);
    v.capacity = capacity;
  }
  store_set(set, v);
  return 0;
}

int zarp_rev_ordered_set_insert(zarp_rev_ordered_set *set, const char *s, uint32_t len) {
  if (set == nullptr) return -1;
  zarp_rev_ordered_set v = load_set(set);
  uint32_t lo = 0;
  int found = search<false>(v, s, len, &lo);
  if (found >= 0) return found;
  if (found == kDamaged) return -1;
  if (v.items == nullptr || v.count >= v.capacity || (s == nullptr && len > 0)) return -1;
  // Allocate first, so that a failure leaves the set as it was.
  auto *member = static_cast<char *>(zarp::set_alloc(v.region, size_t{len} + 1));
  if (member == nullptr) return -1;
  for (uint32_t i = 0; i < len; ++i) member[i] = s[len - 1 - i];
  member[len] = '\0';
  std::memmove(slot_address(v, lo + 1), slot_address(v, lo), size_t{v.count - lo} * sizeof(char *));
  std::memcpy(slot_address(v, lo), &member, sizeof member);
  v.count += 1;
  store_set(set, v);
  return static_cast<int>(lo);
}

int zarp_rev_ordered_find(const zarp_rev_ordered_set *set, const char *s, uint32_t len) {
  if (set == nullptr) return -1;
  int found = search<false>(load_set(set), s, len, nullptr);
  return found >= 0 ? found : -1;
}

int zarp_rev_ordered_find_partial(const zarp_rev_ordered_set *set, const char *s, uint32_t len) {
  if (set == nullptr) return -1;
  int found = search<true>(load_set(set), s, len, nullptr);
  return found >= 0 ? found : -1;
}

void zarp_deallocated_rev_ordered_set(zarp_rev_ordered_set *set) {
  if (set == nullptr) return;
  zarp_rev_ordered_set v = load_set(set);
  if (v.items != nullptr) {
    for (uint32_t i = v.count; i-- > 0;)
      zarp::set_free(v.region, const_cast<char *>(load_member(v, i)));
    zarp::set_free(v.region, v.items);
  }
  v.items = nullptr;
  v.count = 0;
  v.capacity = 0;
  store_set(set, v);
}

}  // extern "C"
