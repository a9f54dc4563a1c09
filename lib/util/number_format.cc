// Number formatting in any base from 2 to 36, one algorithm for three widths.
#include "zarp/strutil.h"

#include <type_traits>

namespace {

// ---- private helpers -------------------------------------------------------

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits from the least significant, then reversed in place. Values of 0 or
// below give "0". A base outside 2 to 36 gives an empty text and 0, as there
// are no digits for it.
template <typename Int>
int format_number(Int value, char *buf, Int base) {
  static_assert(std::is_signed_v<Int>);
  if (buf == nullptr) return 0;
  if (base < 2 || base > 36) {
    buf[0] = '\0';
    return 0;
  }
  if (value <= 0) {
    buf[0] = '0';
    buf[1] = '\0';
    return 1;
  }
  int n = 0;
  for (; value > 0; value /= base) buf[n++] = kDigits[value % base];
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    char c = buf[i];
    buf[i] = buf[j];
    buf[j] = c;
  }
  buf[n] = '\0';
  return n;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_itoa(int value, char *buf, int base) { return format_number(value, buf, base); }

int zarp_ltoa(int64_t value, char *buf, int64_t base) { return format_number(value, buf, base); }

int zarp_lltoa(int64_t value, char *buf, int64_t base) { return format_number(value, buf, base); }

}  // extern "C"
