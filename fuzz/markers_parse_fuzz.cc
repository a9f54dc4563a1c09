// Feeds bytes straight to the markers file parser. A set that parses must be
// consistent (limits, buckets, scan cost), and the search with it must agree
// with the plain reference on the same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/dbguard/marker_search_reference.h"
#include "lib/dbguard/marker_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > ZARP_MARKERS_MAX_FILE_SIZE) return 0;
  auto ps = std::make_unique<zarp::published_set>();
  int st = zarp::markers_parse(data, size, &ps->set);
  // The parser gives "ok" or a content status, never a file or memory status.
  if (st != ZARP_MARKERS_OK && (st < ZARP_MARKERS_NUL_BYTE || st > ZARP_MARKERS_BAD_EXCLUDE))
    std::abort();
  if (st != ZARP_MARKERS_OK) return 0;
  const zarp_marker_set &s = ps->set;
  if (s.ready != 1 || s.literal_count == 0 || s.literal_count > 64 || s.max_scan_cost > 32 ||
      s.exclude_count > 64)
    std::abort();
  int total = 0;
  for (int b = 0; b < 256; ++b) {
    if (s.bucket_count[b] > 8) std::abort();
    for (int j = 0; j < s.bucket_count[b]; ++j) {
      const zarp_marker_literal &lit = s.literals[s.bucket_order[s.bucket_start[b] + j]];
      if (s.literal_storage[lit.offset] != b || lit.length == 0 || lit.length > 32) std::abort();
    }
    total += s.bucket_count[b];
  }
  if (total != s.literal_count) std::abort();
  zarp::marker_filter_build(&ps->set, &ps->filter);
  zarp_marker_hit fast{0, 0}, ref{0, 0};
  int r = zarp::reference_search_set(&ps->set, data, size, &ref);
  if (zarp::marker_search(ps.get(), data, size, &fast) != r) std::abort();
  if (r && (fast.offset != ref.offset || fast.length != ref.length)) std::abort();
  return 0;
}
