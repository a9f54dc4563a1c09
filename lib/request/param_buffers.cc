// The hooked call's parameters in ten static buffers.
//
// Each buffer starts with its own environment-style name ("PHPFP_A=" up to
// "PHPFP_J="), so the whole buffer can be handed out as an environment entry,
// and the value follows in place. Storing a parameter is one bounded copy into
// static storage: no allocation, at most 1024 bytes per call. Readers take the
// recorded length with the value and never measure it again.
#include <cstring>

#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

constexpr size_t kValueArea = ZARP_PARAM_BUFFER_SIZE - ZARP_PARAM_NAME_LEN;
static_assert(kValueArea == 1027, "value area holds 1024 bytes, the NUL and slack");
static_assert(ZARP_PARAM_VALUE_MAX < kValueArea);

}  // namespace

char zarp_param_buffers[ZARP_PARAM_MAX][ZARP_PARAM_BUFFER_SIZE] = {
    "PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=",
    "PHPFP_F=", "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J=",
};
int zarp_param_lens[ZARP_PARAM_MAX];
int zarp_param_count;

// ---- private helpers --------------------------------------------------------

namespace {

char *value_area(int i) { return zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN; }

// One store: a value longer than 1024 bytes is cut to 1024 and recorded as
// 1024, so the recorded length and the stored text always agree on the cut.
// A shorter value is copied up to len bytes or its first NUL; the rest of
// those len bytes is zero-filled, so reading the recorded length never shows
// bytes left behind by an earlier call.
int store_param(const char *value, size_t len) {
  if (zarp_param_count >= ZARP_PARAM_MAX) return -1;
  if (len > ZARP_PARAM_VALUE_MAX) len = ZARP_PARAM_VALUE_MAX;
  char *dst = value_area(zarp_param_count);
  size_t n = value ? strnlen(value, len) : 0;
  std::memcpy(dst, value ? value : "", n);
  std::memset(dst + n, 0, len - n + 1);
  zarp_param_lens[zarp_param_count] = static_cast<int>(len);
  ++zarp_param_count;
  return 0;
}

bool is_stored(int i) { return i >= 0 && i < ZARP_PARAM_MAX && i < zarp_param_count; }

}  // namespace

// ---- public functions -------------------------------------------------------

int zarp_add_func_param_new(const char *value, size_t len, const char *) {
  return store_param(value, len);
}

int zarp_add_func_param_value_new(const char *value, size_t len, const char *) {
  return store_param(value, len);
}

int zarp_add_func_param_value_add_new(const char *value, size_t len, const char *) {
  return store_param(value, len);
}

void zarp_free_func_params_new(void) { zarp_param_count = 0; }

int zarp_get_params_new_numb(void) { return zarp_param_count; }

const char *zarp_get_params_new(int *cursor, int *len_out) {
  if (!is_stored(*cursor)) {
    *cursor = -1;
    *len_out = 0;
    return nullptr;
  }
  int i = (*cursor)++;
  *len_out = zarp_param_lens[i];
  return value_area(i);
}

const char *zarp_get_params_index_new(int *index, int *len_out) {
  if (!is_stored(*index)) {
    *index = -1;
    *len_out = 0;
    return nullptr;
  }
  *len_out = zarp_param_lens[*index];
  return value_area(*index);
}

const char *zarp_get_params_new_raw(int i) {
  return is_stored(i) ? zarp_param_buffers[i] : nullptr;
}
