// Default recognizer: does one rule of a rules region match the hooked call,
// and which per-script rule of the current script matches it first.
//
// A rule is tested cheapest part first: its whitelist entry, the subject test
// (one anchored PCRE run, one prefix comparison or one byte) and the called
// function's name (one map lookup), then the script test and loops
// over at most ten stored parameters (prefix and suffix comparisons, one PCRE
// run or one reverse-set search each), then file-system work (danger markers,
// real paths of false-positive targets) and last the false-positive index. A
// per-script lookup costs three memo comparisons once a request's script is
// known, plus the walk of at most three rule chains. Rules are read in place
// at any alignment; nothing is allocated, and the subject is changed in its
// first byte at most.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/engine/call_params.h"
#include "lib/engine/check_result.h"
#include "lib/engine/pcre_match.h"
#include "lib/engine/record_fields.h"
#include "zarp/danger.h"
#include "zarp/diag.h"
#include "zarp/engine.h"
#include "zarp/map.h"
#include "zarp/request.h"
#include "zarp/rev_set.h"
#include "zarp/rules.h"

namespace {

// ---- records ---------------------------------------------------------------

// Parameters shorter than this are not looked up in a rule's suffix set.
constexpr int kMinSetTargetLen = 5;

// File-evidence modes of a parameter rule's flags; the first bit set among
// them, in this order, decides.
constexpr int32_t kEvidenceFpParam = 2;           // a false-positive target clears the call
constexpr int32_t kEvidenceFpParamAndScript = 1;  // ... only with the script on such a path
constexpr int32_t kEvidenceFpParamOrReadOpen = 4;

// A read-only file open: a function name beginning with these bytes, and a
// second parameter "r" or "rb".
constexpr char kOpenName[] = "fopen";
constexpr size_t kOpenNameLen = sizeof kOpenName - 1;

// The key of the rule set that applies to every script, last of the three.
constexpr char kAnyScriptKey[] = "*";
constexpr int kScriptKeys = 3;

// ---- private helpers -------------------------------------------------------

#define RULE_FIELD(rule, member) ZARP_RECORD_FIELD(rule, zarp_rule, member)

// PCRE takes an int length; a longer text is tested over its first INT_MAX
// bytes rather than over a length cut to some smaller, wrapped value.
int pcre_length(uint64_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

bool subject_passes(const zarp_rule *rule, const char *subject, uint64_t subject_len) {
  const uint32_t mode = RULE_FIELD(rule, match_mode);
  if (mode == zarp_match_pattern)
    return zarp::engine::pcre_matches(RULE_FIELD(rule, pattern), RULE_FIELD(rule, pattern_extra),
                                      subject, pcre_length(subject_len),
                                      zarp::engine::kAnchoredOptions);
  if (mode == zarp_match_prefix) {
    const char *prefix = RULE_FIELD(rule, prefix);
    const uint64_t prefix_len = RULE_FIELD(rule, prefix_len);
    // strncmp stops at the prefix's NUL, so a damaged length reads no further
    // than the stored text.
    return prefix != nullptr && prefix_len != 0 && prefix_len <= subject_len &&
           std::strncmp(subject, prefix, prefix_len) == 0;
  }
  return subject[0] == RULE_FIELD(rule, first_char);
}

// The called function is a key of the rule's function map. The map object
// remembers the lookup's answer in its ref field, as every map lookup does;
// the object may lie at any address, so ref is stored with memcpy.
bool func_name_listed(const zarp_rule *rule, const char *func_name) {
  zarp_ptr_map *names = RULE_FIELD(rule, func_names);
  if (func_name == nullptr || names == nullptr) return false;
  void *value = map_get_(ZARP_RECORD_ADDRESS(names, zarp_ptr_map, base), func_name);
  std::memcpy(reinterpret_cast<unsigned char *>(names) + offsetof(zarp_ptr_map, ref), &value,
              sizeof value);
  return value != nullptr;
}

// Some parameter of at least kMinSetTargetLen bytes ends with a member of the
// rule's suffix set.
bool param_in_arg_set(const zarp_rule *rule) {
  const zarp_rev_ordered_set *set = ZARP_RECORD_ADDRESS(rule, zarp_rule, arg_set);
  const int n = zarp::engine::param_total();
  for (int i = 0; i < n; ++i) {
    const int len = zarp::engine::param_len(i);
    if (len < kMinSetTargetLen) continue;
    if (zarp_rev_ordered_find_partial(set, zarp::engine::param_text(i),
                                      static_cast<uint32_t>(len)) >= 0)
      return true;
  }
  return false;
}

// Some parameter names a file marked as dangerous; needs the malware
// directory and the script name.
bool param_marked_as_danger() {
  if (zarp_malware_dir_config == nullptr || zarp_cur_php_fname[0] == '\0') return false;
  const int n = zarp::engine::param_total();
  for (int i = 0; i < n; ++i) {
    if (zarp::engine::param_len(i) < 1) continue;
    if (zarp_check_if_file_marked_as_danger(zarp::engine::param_text(i), zarp_cur_php_fname,
                                            zarp_malware_dir_fd, zarp_cur_tenant) != 0)
      return true;
  }
  return false;
}

// Rule kinds 1 and 2: the function map, the file evidence (danger markers,
// and for kind 2 the exclusion list), then the suffix set.
bool marker_rule_matches(const zarp_rule *rule, const char *func_name, bool with_exclusion) {
  if (RULE_FIELD(rule, has_func_names) != 0 && !func_name_listed(rule, func_name)) return false;
  if (!param_marked_as_danger() && !(with_exclusion && zarp_check_exclude_list() != 0))
    return false;
  return RULE_FIELD(rule, use_arg_set) == 0 || param_in_arg_set(rule);
}

// Some parameter is at least suffix_len bytes long and ends with suffix.
bool param_ends_with(const char *suffix, uint64_t suffix_len) {
  const int n = zarp::engine::param_total();
  for (int i = 0; i < n; ++i) {
    const int len = zarp::engine::param_len(i);
    if (static_cast<uint64_t>(len) < suffix_len) continue;
    // Stored values hold no NUL, so strncmp compares all suffix_len bytes of
    // an intact suffix and stops at the end of one whose length was damaged.
    if (std::strncmp(zarp::engine::param_text(i) + (len - suffix_len), suffix, suffix_len) == 0)
      return true;
  }
  return false;
}

// The rule's parameter test: the first parameter alone when the rule has
// file-evidence flags, else any parameter.
bool param_test_passes(const zarp_rule *rule, int32_t flags) {
  const zarp_value_test *test = ZARP_RECORD_ADDRESS(rule, zarp_rule, param_test);
  const uint32_t kind = ZARP_RECORD_FIELD(test, zarp_value_test, kind);
  if (kind != zarp_test_text && kind != zarp_test_pattern) return true;
  const int n = flags > 0 ? (zarp::engine::param_total() > 0 ? 1 : 0) : zarp::engine::param_total();
  for (int i = 0; i < n; ++i)
    if (zarp_precheck_param_fop(test, i) != 0) return true;
  return false;
}

bool is_read_only_open(const char *func_name) {
  if (func_name == nullptr || std::strncmp(func_name, kOpenName, kOpenNameLen) != 0) return false;
  if (zarp::engine::param_total() < 2) return false;
  const char *mode = zarp::engine::param_text(1);
  const int len = zarp::engine::param_len(1);
  return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// The file-evidence mode of flags (> 0): false when the call's files clear it.
bool evidence_mode_passes(int32_t flags, const char *func_name) {
  if ((flags & kEvidenceFpParam) != 0)
    return zarp_target_fpa_postivie_detection_by_map_reverse() == 0;
  if ((flags & kEvidenceFpParamAndScript) != 0) {
    if (is_read_only_open(func_name)) return false;
    if (zarp_target_fpa_postivie_detection_by_map_reverse() == 0) return true;
    return zarp_cur_php_fname[0] != '\0' &&
           zarp_target_detection_by_map_reverse(zarp_cur_php_fname, zarp_fp_targets) == 0;
  }
  if ((flags & kEvidenceFpParamOrReadOpen) != 0)
    return !is_read_only_open(func_name) &&
           zarp_target_fpa_postivie_detection_by_map_reverse() == 0;
  return false;
}

// Upper-cases the subject's first byte in place, as a mark for the checks
// that follow. An unchanged byte is not written, so a constant empty subject
// stays untouched.
void mark_subject(char *subject) {
  const int upper = std::toupper(static_cast<unsigned char>(subject[0]));
  if (upper != static_cast<unsigned char>(subject[0])) subject[0] = static_cast<char>(upper);
}

bool param_rule_matches(const zarp_rule *rule, char *subject, uint64_t subject_len,
                        const char *func_name) {
  if (RULE_FIELD(rule, mail_check) == 1) return zarp_check_mail_heuristic(func_name) != 0;
  // The function name before the script and parameter patterns: every test
  // here only tests, so the order leaves the result as it is, and a rule for
  // all scripts meets every hooked call, mostly calls of functions it does
  // not name.
  if (RULE_FIELD(rule, has_func_names) != 0 && !func_name_listed(rule, func_name)) return false;
  if (zarp_precheck_script_ext(rule) == 0) return false;

  const char *suffix = RULE_FIELD(rule, value_suffix);
  const uint64_t suffix_len = RULE_FIELD(rule, value_suffix_len);
  if (suffix != nullptr && suffix_len != 0 && !param_ends_with(suffix, suffix_len)) return false;

  const int32_t flags = RULE_FIELD(rule, flags);
  if (!param_test_passes(rule, flags)) return false;
  if (zarp_precheck_param_fop(ZARP_RECORD_ADDRESS(rule, zarp_rule, param0_test), 0) == 0 ||
      zarp_precheck_param_fop(ZARP_RECORD_ADDRESS(rule, zarp_rule, param1_test), 1) == 0)
    return false;
  const uint32_t use_arg_set = RULE_FIELD(rule, use_arg_set);
  if (use_arg_set != 0 && !param_in_arg_set(rule)) return false;
  if (flags > 0 && !evidence_mode_passes(flags, func_name)) return false;

  const uint32_t no_fp_check = RULE_FIELD(rule, no_fp_check);
  if (use_arg_set != 0 || no_fp_check != 0) mark_subject(subject);
  if (no_fp_check == 1) return true;

  const zarp_suffix_index *own = ZARP_RECORD_ADDRESS(rule, zarp_rule, index);
  const zarp_suffix_index *index =
      ZARP_RECORD_FIELD(own, zarp_suffix_index, count) > 0 ? own : zarp_default_index;
  return zarp_check_fp_inner(subject, pcre_length(subject_len), 0, index) == 0;
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_default_recognizer_rule_match(const zarp_rule *rule, char *subject, uint64_t subject_len,
                                       const char *func_name) {
  if (rule == nullptr || subject == nullptr) return 0;
  if (RULE_FIELD(rule, match_mode) == zarp_match_pattern && RULE_FIELD(rule, pattern_size) <= 0)
    return 0;
  if (zarp_is_file_white_listed(RULE_FIELD(rule, id)) != 0) return 0;
  if (!subject_passes(rule, subject, subject_len)) return 0;
  switch (RULE_FIELD(rule, kind)) {
    case zarp_rule_kind_marker:
      return marker_rule_matches(rule, func_name, false);
    case zarp_rule_kind_marker_or_exclusion:
      return marker_rule_matches(rule, func_name, true);
    default:
      return param_rule_matches(rule, subject, subject_len, func_name);
  }
}

const zarp_rule *zarp_script_default_recognizer(const char *func_name, char *subject,
                                                uint64_t subject_len) {
  // The host's script pointer identifies the script to the per-kind memo;
  // with no current script it is null and no key yields rules.
  const void *identity = zarp_cur_php_fname_raw;
  const char *const keys[kScriptKeys] = {zarp_cur_php_fname_prefixed, zarp_cur_php_fname,
                                         kAnyScriptKey};
  for (int kind = 0; kind < kScriptKeys; ++kind) {
    if (keys[kind][0] == '\0') continue;
    const zarp_script_rules *set = zarp_get_script_rules(keys[kind], identity, kind);
    if (set == nullptr) continue;
    // A damaged set could link its chain into a loop: the walk stops once a
    // rule comes round again, as at the chain's end.
    zarp::engine::chain_guard guard;
    for (const zarp_rule *rule = set->rules; rule != nullptr && !guard.revisits(rule);
         rule = RULE_FIELD(rule, next)) {
      uint64_t start = 0;
      zarp_counter_saver_savetimer(&start);
      const int matched = zarp_default_recognizer_rule_match(rule, subject, subject_len, func_name);
      zarp_counter_saver_add_rule(RULE_FIELD(rule, id), start);
      if (matched != 0) return rule;
    }
  }
  return nullptr;
}

}  // extern "C"
