// Marker search in SQL text and the capture window around a hit.
//
// The search runs the fastest form of the one pass (marker_scan.h) that the
// CPU supports: AVX2, SSSE3, or the plain pass. All give the same result.
#include <cstring>

#include "lib/dbguard/marker_scan.h"
#include "lib/dbguard/marker_set.h"

namespace zarp {

namespace {

// ---- private helpers -------------------------------------------------------

enum class search_form { plain, ssse3, avx2 };

search_form best_form() {
  static const search_form form = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return search_form::avx2;
    if (__builtin_cpu_supports("ssse3")) return search_form::ssse3;
    return search_form::plain;
  }();
  return form;
}

}  // namespace

// ---- internal functions ----------------------------------------------------

int marker_search_scalar(const published_set *ps, const unsigned char *text, size_t len,
                         zarp_marker_hit *hit) {
  return scan_every_position(ps, text, len, hit);
}

int marker_search(const published_set *ps, const unsigned char *text, size_t len,
                  zarp_marker_hit *hit) {
  if (len == 0) return 0;
  switch (best_form()) {
    case search_form::avx2:
      return marker_search_avx2(ps, text, len, hit);
    case search_form::ssse3:
      return marker_search_ssse3(ps, text, len, hit);
    case search_form::plain:
      break;
  }
  return scan_every_position(ps, text, len, hit);
}

}  // namespace zarp

// ---- public functions ------------------------------------------------------

using namespace zarp;

extern "C" {

int zarp_sql_find_marker(const char *text, size_t len, zarp_marker_hit *hit) {
  if (text == nullptr || len == 0) return 0;
  const published_set *ps = marker_set_active();
  if (ps == nullptr) ps = marker_set_fallback();
  return marker_search(ps, reinterpret_cast<const unsigned char *>(text), len, hit);
}

int zarp_sql_has_marker(const char *text, size_t len) {
  return zarp_sql_find_marker(text, len, nullptr);
}

void zarp_sql_capture_window(uint64_t text_len, uint64_t window, const zarp_marker_hit *hit,
                             uint64_t *start, uint64_t *length) {
  uint64_t s = 0;
  uint64_t n;
  if (window == 0) {
    n = 0;
  } else if (window >= text_len) {
    n = text_len;
  } else {
    n = window;
    if (hit != nullptr && hit->offset <= text_len && hit->length <= text_len - hit->offset) {
      uint64_t m = hit->length < window ? hit->length : window;
      uint64_t q = window / 4;
      s = hit->offset > q ? hit->offset - q : 0;
      // offset + m <= text_len, and s <= offset: neither side overflows.
      if (hit->offset + m - s > window) s = hit->offset + m - window;
      if (s > text_len - window) s = text_len - window;
    }
  }
  if (start) *start = s;
  if (length) *length = n;
}

}  // extern "C"
