// Turning a checked ruleset into the descriptions the builder library writes:
// the signature database, the main rules region, the per-script rule sets
// with their autorules list, and the whitelists. Then writing all of them at
// once: every file is built under a temporary name beside its target, and
// only when all were built are they renamed into place, the plain rules dump
// under the exclusive lock that readers of it respect.
#ifndef ZARP_TOOLS_RULES_BUILD_COMPILE_H
#define ZARP_TOOLS_RULES_BUILD_COMPILE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/rules-build/ruleset.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "tools/rulesbuild/whitelist_writer.h"

namespace zarp::rules_build {

// ---- records -------------------------------------------------------------------

struct script_set_out {
  std::string base_name;  // files base_name + ".srule" / ".sruledump"
  rulesbuild::script_rules_desc desc;
};

struct whitelist_out {
  std::string application;  // empty: the common whitelist
  std::vector<rulesbuild::whitelist_entry> entries;
};

struct build_outputs {
  std::optional<rulesbuild::sigdb_description> sigdb;  // none without signature rules
  rulesbuild::rules_region_desc region;
  std::vector<script_set_out> script_sets;
  rulesbuild::autorules_desc autorules;
  std::vector<whitelist_out> whitelists;  // the common one always first
  uint32_t whitelist_version = 4;
};

// Where each file goes below an output directory laid out like the library's
// data directory.
inline constexpr char kRulesName[] = ".rules";
inline constexpr char kRulesDumpName[] = ".rulesdump";
inline constexpr char kSigdbName[] = ".rules.v2";
inline constexpr char kLockName[] = ".zarp-lock";
inline constexpr char kWhitelistName[] = "rules_whitelist";
inline constexpr char kApplicationsDir[] = "applications";
inline constexpr char kScriptRulesDir[] = "phpcorvane.compiled.rules";

// ---- building --------------------------------------------------------------------

// Builds the descriptions of a ruleset that check_ruleset accepted, and
// builds every image in memory once (so that a pattern the library refuses
// is reported here). False with problems in *out.
bool compile_ruleset(const ruleset &rs, build_outputs *outputs, problems *out);

// Writes every output below dir (created when missing). True when all files
// are in place; false with a problem in *out, and then no output changed and
// no temporary file is left.
bool write_outputs(const build_outputs &outputs, const std::string &dir, problems *out);

}  // namespace zarp::rules_build

#endif
