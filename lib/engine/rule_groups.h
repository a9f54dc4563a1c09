// The walk over the rules region's rule groups that both check-chain entries
// share: the groups that take part for a group key, their members in order,
// each rule tried timed under its id, stopping at the first that fires.
//
// Groups and members are chains read from a file, so each walk stops where a
// chain comes round again. Before any rules database is loaded there are no
// groups. Nothing is allocated.
#ifndef ZARP_LIB_ENGINE_RULE_GROUPS_H
#define ZARP_LIB_ENGINE_RULE_GROUPS_H

#include <cstdint>

#include "lib/engine/check_result.h"
#include "lib/engine/record_fields.h"
#include "zarp/diag.h"
#include "zarp/rules.h"

namespace zarp::engine {

// 1 when the group (any alignment) takes part for group_key: its id equals a
// positive key, or it runs for every key.
inline bool group_takes_part(const zarp_rule_group *group, int group_key) {
  if (ZARP_RECORD_FIELD(group, zarp_rule_group, always) != 0) return true;
  return group_key > 0 &&
         ZARP_RECORD_FIELD(group, zarp_rule_group, id) == static_cast<uint32_t>(group_key);
}

// The first rule of the taking-part groups for which wanted(rule) holds and
// then, timed under the rule's id, fires(rule) does; null when none.
template <typename Wanted, typename Fires>
const zarp_rule *first_group_rule(int group_key, Wanted wanted, Fires fires) {
  if (zarp_global_root == nullptr) return nullptr;
  // Timing is switched only by the host between checks, so one test serves
  // the whole walk.
  const bool timed = zarp_counter_saver_is_active() != 0;
  chain_guard groups;
  for (const zarp_rule_group *g = ZARP_RECORD_FIELD(zarp_global_root, zarp_global_data, groups);
       g != nullptr && !groups.revisits(g); g = ZARP_RECORD_FIELD(g, zarp_rule_group, next)) {
    if (!group_takes_part(g, group_key)) continue;
    chain_guard members;
    for (const zarp_rule_ref *m = ZARP_RECORD_FIELD(g, zarp_rule_group, members);
         m != nullptr && !members.revisits(m); m = ZARP_RECORD_FIELD(m, zarp_rule_ref, next)) {
      const zarp_rule *rule = ZARP_RECORD_FIELD(m, zarp_rule_ref, rule);
      if (rule == nullptr || !wanted(rule)) continue;
      if (!timed) {
        if (fires(rule)) return rule;
        continue;
      }
      uint64_t start = 0;
      zarp_counter_saver_savetimer(&start);
      const bool fired = fires(rule);
      zarp_counter_saver_add_rule(ZARP_RECORD_FIELD(rule, zarp_rule, id), start);
      if (fired) return rule;
    }
  }
  return nullptr;
}

// The rule's level and request-start flag, the two tests made before any
// matching work.
inline int32_t rule_level(const zarp_rule *rule) {
  return ZARP_RECORD_FIELD(rule, zarp_rule, level);
}
inline bool is_rinit_rule(const zarp_rule *rule) {
  return (ZARP_RECORD_FIELD(rule, zarp_rule, flags) & zarp_rule_flag_rinit) != 0;
}

}  // namespace zarp::engine

#endif
