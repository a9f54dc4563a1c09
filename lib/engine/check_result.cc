// The check result: how a fired rule is recorded, how every clearing entry
// finishes its record, and whether the host's action applies to it.
//
// Rules-region rules are read in place at any alignment, signature rules by
// copying their fields out of the mapping. Each step is a few field copies.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/engine/check_result.h"
#include "lib/engine/record_fields.h"
#include "lib/rules/pd_check.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/rules.h"

namespace {

// ---- constants ---------------------------------------------------------------

constexpr const char *kCommonName = "Common recognizer";
constexpr const char *kInternalName = "Internal recognizer";
constexpr const char *kLogName = "Log recognizer";

// Ids of the special range, and the largest id reported as common.
constexpr uint32_t kSpecialFirst = 80000;
constexpr uint32_t kSpecialLast = 119999;
constexpr int32_t kLastCommonId = 119999;

constexpr uint32_t kActionSpecial = 1;
constexpr uint32_t kActionNoFileClass = 4;

// Bit of signature mask word 0: a parameter names a danger-marked file or
// matches the exclusion list.
constexpr uint64_t kFileEvidenceBit = uint64_t{1} << 14;

// ---- private helpers -----------------------------------------------------------

int rule_class(uint32_t action, uint32_t id, bool file_evidence) {
  if (action != kActionNoFileClass && file_evidence) return zarp_rule_class_file_evidence;
  if (action == kActionSpecial || (id >= kSpecialFirst && id <= kSpecialLast)) {
    return zarp_rule_class_special;
  }
  return zarp_rule_class_ordinary;
}

void record(zarp_check_result *result, uint32_t id, const char *name, int klass) {
  result->rule_class = klass;
  result->rule_id = static_cast<int>(id);
  result->detected = 1;
  result->recognizer = zarp_recognizer_common;
  result->rule_name = name;
  result->recognizer_name = kCommonName;
}

// Offset of p from the mapping's start.
uint64_t pd_ref(const void *p) {
  return static_cast<uint64_t>(static_cast<const uint8_t *>(p) - zarp_pd_db);
}

}  // namespace

// ---- internal functions --------------------------------------------------------

namespace zarp::engine {

void clear_result(zarp_check_result *result) { std::memset(result, 0, sizeof *result); }

void record_rule(zarp_check_result *result, const zarp_rule *rule) {
  const uint32_t id = ZARP_RECORD_FIELD(rule, zarp_rule, id);
  const uint32_t action = ZARP_RECORD_FIELD(rule, zarp_rule, action);
  const bool file_evidence =
      ZARP_RECORD_FIELD(rule, zarp_rule, kind) == zarp_rule_kind_marker_or_exclusion;
  record(result, id, ZARP_RECORD_FIELD(rule, zarp_rule, name),
         rule_class(action, id, file_evidence));
}

uint64_t pd_rule_mask_word0(const zarp_pd_rule *rule) {
  if (zarp_pd_db == nullptr || rule == nullptr) return 0;
  const int words = load_at<int>(zarp_pd_db, offsetof(zarp_pd_header, bitset_words));
  if (words < 1) return 0;
  return pd_load_field<uint64_t>(pd_ref(rule), sizeof(zarp_pd_rule));
}

void record_pd_rule(zarp_check_result *result, const zarp_pd_rule *rule) {
  const uint64_t ref = pd_ref(rule);
  const uint32_t id = pd_load_field<uint32_t>(ref, offsetof(zarp_pd_rule, id));
  const auto action =
      static_cast<uint32_t>(pd_load_field<int>(ref, offsetof(zarp_pd_rule, action)));
  const bool file_evidence = (pd_rule_mask_word0(rule) & kFileEvidenceBit) != 0;
  const char *name = pd_text(pd_load_field<uint64_t>(ref, offsetof(zarp_pd_rule, name)));
  record(result, id, name, rule_class(action, id, file_evidence));
}

void finish_result(zarp_check_result *result, int log_clean) {
  if (result->rule_id > kLastCommonId ||
      (result->detected == 1 && zarp_is_rce_logger_log_mode() == 1)) {
    result->recognizer = zarp_recognizer_internal;
    result->recognizer_name = kInternalName;
  }
  if (log_clean == 0) return;
  result->reserved = 0;
  if (result->detected == 1) return;
  result->detected = 1;
  result->recognizer = zarp_recognizer_log;
  result->rule_id = 0;
  result->recognizer_name = kLogName;
}

}  // namespace zarp::engine

// ---- public functions ----------------------------------------------------------

extern "C" {

int zarp_result_action(const zarp_check_result *result, int action) {
  if (result == nullptr) return 0;  // no verdict, nothing to act on
  if (result->recognizer == zarp_recognizer_internal || result->rule_id == ZARP_RULE_ID_NO_ACTION) {
    return 0;
  }
  return action;
}

}  // extern "C"
