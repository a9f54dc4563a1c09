// The request-start check: the signature database's request-start function
// when a signature database is mapped, else the request-start rules of the
// rules region's rule groups.
//
// The signature half is one match_rules call. The fallback walk tries only
// rules flagged for request start and at the asked level; each costs a script
// test, a false-positive path test (one realpath) and at most one
// false-positive index lookup. Nothing is allocated.
#include <cstddef>
#include <cstdint>

#include "lib/engine/check_result.h"
#include "lib/engine/record_fields.h"
#include "lib/engine/rule_groups.h"
#include "lib/rules/pd_check.h"
#include "zarp/diag.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/rules.h"

namespace {

// ---- constants ---------------------------------------------------------------

// Timing id of the request-start signature check.
constexpr uint32_t kRinitTimingId = 301;

// ---- private helpers -----------------------------------------------------------

// The false-positive index a request-start rule is checked against: its own
// when it holds chains, else the root's default index.
const zarp_suffix_index *fp_index_of(const zarp_rule *rule) {
  const zarp_suffix_index *own = ZARP_RECORD_ADDRESS(rule, zarp_rule, index);
  if (ZARP_RECORD_FIELD(own, zarp_suffix_index, count) > 0) return own;
  return ZARP_RECORD_ADDRESS(zarp_global_root, zarp_global_data, default_index);
}

// A request-start rule fires when the script passes its script test, the
// target is not on a known false-positive path, and the false-positive index
// (unless the rule skips it) does not accept the empty subject.
bool rinit_rule_fires(const zarp_rule *rule, const char *target_path) {
  if (zarp_precheck_script_ext(rule) == 0) return false;
  if (zarp_target_detection_by_map_reverse(target_path, zarp_fp_targets) != 0) return false;
  if (ZARP_RECORD_FIELD(rule, zarp_rule, no_fp_check) == 1) return true;
  return zarp_check_fp_inner("", 0, 0, fp_index_of(rule)) == 0;
}

}  // namespace

// ---- public functions ----------------------------------------------------------

extern "C" {

int zarp_pd_database_check_rinit(zarp_check_result *result, int min_level, int group_key,
                                 char *subject, uint64_t subject_len) {
  if (zarp_pd_db == nullptr) return 0;
  const zarp_pd_func *entry = zarp::pd_func_at(
      zarp::engine::load_at<uint64_t>(zarp_pd_db, offsetof(zarp_pd_header, rinit_entry)));
  if (entry == nullptr) return 1;
  uint64_t start = 0;
  zarp_counter_saver_savetimer(&start);
  const zarp_pd_rule *fired =
      match_rules(entry, subject, subject_len, min_level, group_key, nullptr);
  zarp_counter_saver_add_rule(kRinitTimingId, start);
  if (fired != nullptr && result != nullptr) zarp::engine::record_pd_rule(result, fired);
  return 1;
}

void zarp_check_chain_rinit(zarp_check_result *result, int log_clean, int min_level, int group_key,
                            const char *target_path) {
  if (result == nullptr) return;
  zarp::engine::clear_result(result);
  char empty[1] = {'\0'};
  if (zarp_pd_database_check_rinit(result, min_level, group_key, empty, 0) == 0) {
    const zarp_rule *fired = zarp::engine::first_group_rule(
        group_key,
        [min_level](const zarp_rule *r) {
          return zarp::engine::is_rinit_rule(r) && zarp::engine::rule_level(r) >= min_level;
        },
        [target_path](const zarp_rule *r) { return rinit_rule_fires(r, target_path); });
    if (fired != nullptr) zarp::engine::record_rule(result, fired);
  }
  zarp::engine::finish_result(result, log_clean);
}

}  // extern "C"
