// The per-call check chain: the rules region's rule groups through the
// default recognizer, or signature matching over the signature database, then
// the per-script rules; the first rule that fires fills the result.
//
// Rules are passed over by level and request-start flag before any matching
// work; every rule tried, and each signature check, is timed. Nothing is
// allocated.
#include <cstddef>
#include <cstdint>

#include "lib/engine/check_result.h"
#include "lib/engine/record_fields.h"
#include "lib/engine/rule_groups.h"
#include "lib/rules/pd_check.h"
#include "zarp/diag.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

// ---- constants ---------------------------------------------------------------

// Signature checks are timed under this plus the function's code byte.
constexpr int kCallTimingBase = 400;

// Bit of the match bitset that asks for the per-script rules.
constexpr uint64_t kScriptRulesBit = uint64_t{1} << 1;

// Mask bits of the parameter-related evidence steps: a rule resting on one of
// them marks the most recent code of the operation queue.
constexpr uint64_t kParamEvidenceBits = 0x7de8;

}  // namespace

// ---- public functions ----------------------------------------------------------

extern "C" {

void zarp_check_chain(void * /*context*/, zarp_check_result *result, int log_clean,
                      const char *func_name, char *subject, uint64_t subject_len, int min_level,
                      int group_key) {
  if (result == nullptr) return;
  zarp::engine::clear_result(result);
  const zarp_rule *fired = zarp::engine::first_group_rule(
      group_key,
      [min_level](const zarp_rule *r) {
        return !zarp::engine::is_rinit_rule(r) && zarp::engine::rule_level(r) >= min_level;
      },
      [&](const zarp_rule *r) {
        return zarp_default_recognizer_rule_match(r, subject, subject_len, func_name) != 0;
      });
  if (fired == nullptr) fired = zarp_script_default_recognizer(func_name, subject, subject_len);
  if (fired != nullptr) zarp::engine::record_rule(result, fired);
  zarp::engine::finish_result(result, log_clean);
}

void zarp_pd_database_check(zarp_check_result *result, const zarp_pd_func *entry, char *subject,
                            uint64_t subject_len, int log_clean, int min_level, int group_key) {
  if (result == nullptr) return;
  zarp::engine::clear_result(result);
  uint64_t bits0 = 0;
  // An entry is only read while its database is mapped.
  const bool readable = entry != nullptr && zarp_pd_db != nullptr;
  const auto code = static_cast<int8_t>(
      readable ? zarp::pd_func_field<uint8_t>(entry, offsetof(zarp_pd_func, code)) : 0);
  uint64_t start = 0;
  zarp_counter_saver_savetimer(&start);
  const zarp_pd_rule *fired =
      match_rules(entry, subject, subject_len, min_level, group_key, &bits0);
  zarp_counter_saver_add_rule(static_cast<uint32_t>(kCallTimingBase + code), start);
  if (fired != nullptr) {
    if ((zarp::engine::pd_rule_mask_word0(fired) & kParamEvidenceBits) != 0) {
      zarp_queue_buffer_uppercase_last();
    }
    zarp::engine::record_pd_rule(result, fired);
  } else if ((bits0 & kScriptRulesBit) != 0) {
    const char *name =
        zarp::pd_text(zarp::pd_func_field<uint64_t>(entry, offsetof(zarp_pd_func, name)));
    const zarp_rule *rule = zarp_script_default_recognizer(name, subject, subject_len);
    if (rule != nullptr) zarp::engine::record_rule(result, rule);
  }
  zarp::engine::finish_result(result, log_clean);
}

}  // extern "C"
