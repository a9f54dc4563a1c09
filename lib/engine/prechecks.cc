// Rule pre-checks: does a stored parameter pass a rule's parameter test, and
// does the current script name pass a rule's script test.
//
// Each test is one prefix or suffix comparison, or one unanchored PCRE run,
// over a text whose length is already known. The tests are records inside a
// rules region, read in place at any alignment; nothing is allocated.
#include <cstdint>
#include <cstring>

#include "lib/engine/call_params.h"
#include "lib/engine/pcre_match.h"
#include "lib/engine/record_fields.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/rules.h"

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_precheck_param_fop(const zarp_value_test *test, int i) {
  if (test == nullptr) return 1;
  const uint32_t kind = ZARP_RECORD_FIELD(test, zarp_value_test, kind);
  if (kind != zarp_test_text && kind != zarp_test_pattern) return 1;
  if (i < 0 || i >= zarp::engine::param_total()) return 0;
  const char *value = zarp::engine::param_text(i);
  const int len = zarp::engine::param_len(i);
  if (kind == zarp_test_pattern) {
    if (ZARP_RECORD_FIELD(test, zarp_value_test, pattern_size) <= 0) return 0;
    return zarp::engine::pcre_matches(ZARP_RECORD_FIELD(test, zarp_value_test, pattern), nullptr,
                                      value, len, zarp::engine::kUnanchoredOptions);
  }
  const int32_t text_len = ZARP_RECORD_FIELD(test, zarp_value_test, text_len);
  const char *text = ZARP_RECORD_FIELD(test, zarp_value_test, text);
  if (text == nullptr || text_len > len) return 0;
  // strncmp stops at the value's NUL, so even a damaged negative length
  // reads no further than the value's end in either text.
  return std::strncmp(value, text, static_cast<size_t>(text_len)) == 0;
}

int zarp_precheck_script_ext(const zarp_rule *rule) {
  if (rule == nullptr) return 1;
  const zarp_script_test *test = ZARP_RECORD_ADDRESS(rule, zarp_rule, script_test);
  const uint32_t kind = ZARP_RECORD_FIELD(test, zarp_script_test, kind);
  if (kind != zarp_test_text && kind != zarp_test_pattern) return 1;
  // The stored length, but never beyond the name actually in the buffer.
  uint64_t name_len = strnlen(zarp_cur_php_fname, ZARP_PATH_SIZE - 1);
  if (zarp_cur_php_fname_len < name_len) name_len = zarp_cur_php_fname_len;
  if (kind == zarp_test_text) {
    const char *text = ZARP_RECORD_FIELD(test, zarp_script_test, text);
    const uint64_t text_len = ZARP_RECORD_FIELD(test, zarp_script_test, text_len);
    if (zarp_cur_php_fname[0] == '\0' || text == nullptr || text_len == 0 || text_len > name_len)
      return 0;
    // The name's last text_len bytes hold no NUL, so strncmp gives memcmp's
    // answer; it also stops at the suffix's own NUL when a damaged record
    // gives a length beyond its text.
    return std::strncmp(zarp_cur_php_fname + (name_len - text_len), text, text_len) == 0;
  }
  if (ZARP_RECORD_FIELD(test, zarp_script_test, pattern_size) <= 0) return 0;
  return zarp::engine::pcre_matches(
      ZARP_RECORD_FIELD(test, zarp_script_test, pattern), nullptr, zarp_cur_php_fname,
      static_cast<int>(strnlen(zarp_cur_php_fname, ZARP_PATH_SIZE - 1)),
      zarp::engine::kUnanchoredOptions);
}

}  // extern "C"
