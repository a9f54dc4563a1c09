// False-positive index test: do the false-positive rules stored for the
// current script's path accept a subject text as harmless.
//
// An index maps path names (a reverse-ordered set) to chains of rules. A test
// costs at most three binary searches over the names (prefixed script name,
// a suffix of the script name, the wildcard name "***") and one walk of the
// chain each finds, running each rule's anchored pattern once. The index and
// its rules are read in place at any alignment; nothing is allocated.
#include <cstdint>
#include <cstring>

#include "lib/engine/pcre_match.h"
#include "lib/engine/record_fields.h"
#include "zarp/engine.h"
#include "zarp/request.h"
#include "zarp/rev_set.h"
#include "zarp/rules.h"

namespace {

// ---- private helpers -------------------------------------------------------

using zarp::engine::load_at;

constexpr char kWildcardName[] = "***";
constexpr uint32_t kWildcardLen = sizeof kWildcardName - 1;

// A damaged region could link a chain into a cycle; no stored chain comes
// near this many rules, so a walk that reaches it stops as if at the end.
constexpr int kMaxChainRules = 1 << 16;

// The index's fields that a lookup needs.
struct index_view {
  const zarp_rev_ordered_set *names;
  const void *chains;  // array of count rule pointers, any alignment
  int32_t count;
};

index_view view_of(const zarp_suffix_index *index) {
  return {ZARP_RECORD_ADDRESS(index, zarp_suffix_index, names),
          ZARP_RECORD_FIELD(index, zarp_suffix_index, chains),
          ZARP_RECORD_FIELD(index, zarp_suffix_index, count)};
}

// Chain of name number i, or null when i is not a name with a chain. Names
// beyond count have no chain slot.
const zarp_rule *chain_at(const index_view &v, int i) {
  if (i < 0 || i >= v.count || v.chains == nullptr) return nullptr;
  return load_at<const zarp_rule *>(v.chains, size_t(i) * sizeof(zarp_rule *));
}

const zarp_rule *exact_chain(const index_view &v, const char *name, size_t len) {
  return chain_at(v, zarp_rev_ordered_find(v.names, name, static_cast<uint32_t>(len)));
}

const zarp_rule *suffix_chain(const index_view &v, const char *name, size_t len) {
  return chain_at(v, zarp_rev_ordered_find_partial(v.names, name, static_cast<uint32_t>(len)));
}

}  // namespace

// ---- public functions ------------------------------------------------------

extern "C" {

int zarp_fp_rules_match(const zarp_rule *chain, const char *subject, int len, int mode_a) {
  const zarp_rule *r = chain;
  for (int walked = 0; r != nullptr && walked < kMaxChainRules;
       ++walked, r = ZARP_RECORD_FIELD(r, zarp_rule, next)) {
    const char *mode = ZARP_RECORD_FIELD(r, zarp_rule, mode);
    if (mode == nullptr) continue;
    if (mode[0] == 'A') {
      // An empty-subject rule: it accepts only the present, empty subject,
      // and only when the caller lets such rules take part.
      if (mode_a != 0 && subject != nullptr && subject[0] == '\0') return mode_a;
      continue;
    }
    if (ZARP_RECORD_FIELD(r, zarp_rule, pattern_size) <= 0) continue;
    if (zarp::engine::pcre_matches(ZARP_RECORD_FIELD(r, zarp_rule, pattern),
                                   ZARP_RECORD_FIELD(r, zarp_rule, pattern_extra), subject, len,
                                   zarp::engine::kAnchoredOptions))
      return 1;
  }
  return 0;
}

int zarp_check_fp_inner(const char *subject, int len, int use_wildcard,
                        const zarp_suffix_index *index) {
  if (index == nullptr) return 0;
  const index_view v = view_of(index);
  if (v.count <= 0) return 0;
  const size_t script_len = strnlen(zarp_cur_php_fname, ZARP_PATH_SIZE - 1);
  const size_t prefixed_len = strnlen(zarp_cur_php_fname_prefixed, ZARP_PATH_SIZE - 1);

  // The tenant's own entry for the script. When it has rules, a suffix entry
  // of the script name may still accept the subject, but the wildcard may not.
  if (prefixed_len > 0) {
    if (const zarp_rule *own = exact_chain(v, zarp_cur_php_fname_prefixed, prefixed_len)) {
      if (zarp_fp_rules_match(own, subject, len, 1) != 0) return 1;
      const zarp_rule *by_suffix = suffix_chain(v, zarp_cur_php_fname, script_len);
      return by_suffix != nullptr && zarp_fp_rules_match(by_suffix, subject, len, 1) != 0;
    }
  }
  if (const zarp_rule *by_suffix = suffix_chain(v, zarp_cur_php_fname, script_len))
    return zarp_fp_rules_match(by_suffix, subject, len, 1) != 0;
  if (use_wildcard != 0) {
    // Rules for every script never accept a value for merely being empty.
    if (const zarp_rule *wild = suffix_chain(v, kWildcardName, kWildcardLen))
      return zarp_fp_rules_match(wild, subject, len, 0) != 0;
  }
  return 0;
}

int zarp_check_fp(const char *subject, int len, int use_wildcard) {
  return zarp_check_fp_inner(subject, len, use_wildcard, zarp_default_index);
}

}  // extern "C"
