// Differential check of the fast marker search against the plain one-pass
// bucket scan, hit for hit. The input's first bytes choose a literal set
// (a count, then length-prefixed literals); the rest is the text. The search
// without an active set is checked against its eight-pass form too.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lib/dbguard/marker_search_reference.h"
#include "lib/dbguard/marker_set.h"

namespace {

void same(int r_fast, const zarp_marker_hit &fast, int r_ref, const zarp_marker_hit &ref) {
  if (r_fast != r_ref) std::abort();
  if (r_ref && (fast.offset != ref.offset || fast.length != ref.length)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  auto ps = std::make_unique<zarp::published_set>();
  zarp::marker_set_clear(&ps->set);
  size_t i = 1;
  int count = data[0] % 16 + 1;
  for (int n = 0; n < count && i < size; ++n) {
    size_t len = data[i++] % 12 + 1;
    if (len > size - i) break;
    zarp_db_markers_add(&ps->set, reinterpret_cast<const char *>(data + i), len);
    i += len;
  }
  const uint8_t *text = data + i;
  size_t text_len = size - i;

  zarp_marker_hit fast{0, 0}, ref{0, 0};
  if (ps->set.literal_count > 0 && zarp_db_markers_finalize(&ps->set) == ZARP_MARKERS_OK) {
    zarp::marker_filter_build(&ps->set, &ps->filter);
    int r = zarp::reference_search_set(&ps->set, text, text_len, &ref);
    same(zarp::marker_search(ps.get(), text, text_len, &fast), fast, r, ref);
    same(zarp::marker_search_scalar(ps.get(), text, text_len, &fast), fast, r, ref);
    if (__builtin_cpu_supports("ssse3"))
      same(zarp::marker_search_ssse3(ps.get(), text, text_len, &fast), fast, r, ref);
    if (__builtin_cpu_supports("avx2"))
      same(zarp::marker_search_avx2(ps.get(), text, text_len, &fast), fast, r, ref);
  }
  int r = zarp::reference_search_builtin(data, size, &ref);
  same(zarp_sql_find_marker(reinterpret_cast<const char *>(data), size, &fast), fast, r, ref);
  return 0;
}
