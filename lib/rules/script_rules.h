// Per-script rules, the part the rules loader's teardown uses.
#ifndef ZARP_RULES_SCRIPT_RULES_H
#define ZARP_RULES_SCRIPT_RULES_H

namespace zarp {

// Resets the rule-set cache (zarp_reset_script_rules), then releases the
// autorules region with its release function and clears zarp_autorules_region,
// zarp_autorules_release and zarp_autorules. Safe to call when nothing is
// loaded; afterwards zarp_get_script_rules answers null until the next
// zarp_load_script_rules.
void release_autorules();

}  // namespace zarp

#endif
