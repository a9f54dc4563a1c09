// Bringing the compiled PCRE patterns of a loaded rules region into the
// host's byte order, in place.
#ifndef ZARP_RULES_PATTERN_BYTE_ORDER_H
#define ZARP_RULES_PATTERN_BYTE_ORDER_H

#include "zarp/rules.h"

namespace zarp {

// Passes every listed pattern of root (a root record inside region, whole) to
// pcre_pattern_to_host_byte_order with its pcre_extra and no tables: the
// param_patterns; each rule of rules with its main pattern, its three
// parameter tests of kind 2 and the main patterns of the chains of its own
// index; then the main patterns of the chains of default_index. Only
// patterns with pattern_size > 0 are passed; script tests and per-script
// rules never are. A pointer that leaves the region ends its list or chain,
// and a pattern or pcre_extra that does not lie inside it is skipped, so a
// damaged region is never read or written outside itself.
void patterns_to_host_order(void *region, zarp_global_data *root);

}  // namespace zarp

#endif
