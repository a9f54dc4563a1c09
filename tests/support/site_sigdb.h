// The signature database of the test site the engine scenarios and the soak
// run against: code evaluation with a confirmed payload rule, includes of
// marked files, mail sockets, black-listed hosts, writes into excluded paths
// and scripts in uploads at request start.
#ifndef ZARP_TESTS_SUPPORT_SITE_SIGDB_H
#define ZARP_TESTS_SUPPORT_SITE_SIGDB_H

#include <cstdint>

#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/engine.h"

namespace zarp::testing {

// Word 0 of a bitset mask with bit b set.
inline constexpr uint64_t bit(int b) { return uint64_t{1} << b; }

// The databases of site_sigdb(), by index.
enum : int {
  kValueDb = 0,   // subject text of code evaluation
  kDomainDb = 1,  // black-listed host names
  kScriptDb = 2,  // script names at request start
};

// One rule of a function entry, tested against the call's bitset by mask.
inline zarp::rulesbuild::sigdb_rule pd_rule(uint32_t id, const char *name, uint64_t mask,
                                            int action = 0, int level = 0,
                                            zarp::rulesbuild::sigdb_keys keys = {.key = 0,
                                                                                 .all_keys = 1}) {
  return {.id = id, .action = action, .level = level, .keys = keys, .name = name, .mask = {mask}};
}

// Bits 1, 8, 9 and 12 start set (the ones that exclusions and heuristics only clear).
inline zarp::rulesbuild::sigdb_description site_sigdb() {
  zarp::rulesbuild::sigdb_description d;
  d.db_signature = 77;
  d.bitset_words = 1;
  d.first_confirm_id = 40;
  d.bitset_template = {bit(1) | bit(8) | bit(9) | bit(12)};
  d.databases = {
      // Match id 40 needs confirmation that the text itself begins with eval.
      {{"base64_decode\\s*\\(", 20, 0}, {"eval", 40, 0}, {"LightnCandy", 22, 0}},
      {{"^evil\\.example$", 2, 0}},
      {{"/uploads/[^/]+\\.php$", 30, 0}},
  };
  d.domain_db = kDomainDb;
  d.confirms = {zarp::rulesbuild::sigdb_confirm{
      .bit = 21, .pattern = "\\s*eval\\s*\\(", .options = 0, .match_limit = {}}};
  d.functions = {
      {.name = "eval",
       .code = 'e',
       .flags = 0x4,
       .value_db = kValueDb,
       // Code of the template engine: decoding there is no payload, and the
       // per-script rules are not consulted.
       .exclusions = {{.bit = 20, .mask = {bit(22)}}},
       .rules = {pd_rule(5001, "eval-encoded-payload", bit(20) | bit(21), 0, 1)}},
      {.name = "include",
       .code = 'i',
       .flags = 0x2000 | 0x4000,
       .exclusions = {},
       .rules = {pd_rule(90001, "include-marked-file", bit(14))}},
      {.name = "fsockopen",
       .code = 's',
       .flags = 0x800,
       .exclusions = {},
       .rules = {pd_rule(6001, "smtp-socket", bit(11), 4)}},
      {.name = "file_get_contents",
       .code = 'g',
       .flags = 0x400,
       .exclusions = {},
       .rules = {pd_rule(7001, "blacklisted-domain", bit(10))}},
  };
  // A read-only open keeps bit 12 clear; a write into an excluded path
  // matches both rules and the first in the list wins.
  d.fopen_entry = zarp::rulesbuild::sigdb_function{
      .name = "fopen",
      .code = 'f',
      .flags = 0x1000 | 0x4000,
      .exclusions = {},
      .rules = {pd_rule(8001, "fopen-excluded-path", bit(14), 1),
                pd_rule(ZARP_RULE_ID_NO_ACTION, "fopen-write", bit(12))}};
  d.rinit_entry = zarp::rulesbuild::sigdb_function{
      .name = "rinit",
      .flags = 0x10,
      .script_db = kScriptDb,
      .exclusions = {},
      .rules = {pd_rule(3001, "script-in-uploads", bit(30), 0, 0, {.key = 'R', .all_keys = 0})}};
  return d;
}

}  // namespace zarp::testing

#endif  // ZARP_TESTS_SUPPORT_SITE_SIGDB_H
