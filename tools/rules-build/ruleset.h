// The ruleset as a rules author writes it, read from YAML (or JSON) into plain
// records, and checked as a whole: ids, references between parts, limits of
// the file formats, and (on request) every pattern compiled by PCRE and by
// Hyperscan. Problems are collected, not thrown: each names the file, the line,
// the rule and what is wrong, in the form
//
//   rules/shell.yaml:12: rule 2001: unknown key "paterns"
//
// so that one run reports every problem it can find. docs/ruleset.md is the
// author's description of the schema.
#ifndef ZARP_TOOLS_RULES_BUILD_RULESET_H
#define ZARP_TOOLS_RULES_BUILD_RULESET_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarp::rules_build {

// ---- records -------------------------------------------------------------------

struct source_pos {
  std::string file;
  int line = 0;  // 1-based; 0 when unknown
};

// What a signature pattern is scanned over.
enum class scan_target { subject, params, param0, param1, script };

// Heuristic evidence a signature rule may require (each has a fixed bit).
enum class evidence {
  mail,                 // the call sends mail or connects to a mail port
  danger_file,          // a parameter names a file marked as dangerous
  file_evidence,        // ... or a parameter's real path is on the exclusion list
  blacklisted_domain,   // a parameter's host name is on the domain blacklist
  not_read_only_open,   // the file-open call, with a mode other than "r"/"rb"
  excluded_param,       // a parameter matches the path exclusions
  no_excluded_param,    // no parameter matches the path exclusions
  script_not_excluded,  // the script name does not match the path exclusions
};

// One Hyperscan pattern, optionally confirmed by an anchored PCRE pattern run
// over the whole scanned text.
struct sig_match {
  scan_target in = scan_target::subject;
  std::string hs;
  bool caseless = false;
  std::optional<std::string> confirm;
  source_pos pos;
};

struct sig_rule {
  uint32_t id = 0;
  std::string name;
  int32_t level = 0;
  int32_t action = 0;
  std::vector<std::string> functions;
  bool request_start = false;
  std::optional<char> group;  // none: the rule applies for every group key
  std::vector<sig_match> match;
  std::vector<evidence> requires_evidence;
  source_pos pos;
};

// Evidence that, when all present, switches the listed signature rules off
// for the call (and with them the per-script rules).
struct sig_exclusion {
  std::string name;
  std::vector<std::string> functions;
  bool request_start = false;
  std::vector<sig_match> match;
  std::vector<evidence> requires_evidence;
  std::vector<uint32_t> disables;
  source_pos pos;
};

// A text test of a rules-region rule.
struct text_test {
  enum kind_t { none, prefix, suffix, pattern, first_char } kind = none;
  std::string text;
  bool caseless = false;
  source_pos pos;
};

enum class fp_path_mode : int32_t {
  none = 0,                  // no false-positive path test
  params_unless_script = 1,  // not a read-only open; params on a known path only with such a script
  params = 2,                // no parameter names a known false-positive path
  write_params = 4,          // not a read-only open, and no parameter on a known path
};

// A rule of the rules region (group rules and per-script rules).
struct region_rule {
  uint32_t id = 0;
  std::string name;
  int32_t level = 0;
  uint32_t action = 0;
  std::vector<char> groups;
  std::vector<std::string> functions;  // empty: every function
  text_test subject;                   // prefix, pattern or first_char
  uint32_t kind = 0;                   // 0 parameter rule, 1 file marker, 2 marker or exclusion
  bool mail_check = false;
  text_test script;  // suffix or pattern
  std::string param_suffix;
  text_test params;  // prefix or pattern
  text_test param0;  // prefix or pattern
  text_test param1;  // prefix or pattern
  std::vector<std::string> arg_suffixes;
  fp_path_mode fp_paths = fp_path_mode::none;
  bool request_start = false;
  uint32_t no_fp_check = 0;  // 0 index decides, 1 final, 2 mark then index
  std::string fp_index;      // empty: the default index
  source_pos pos;
};

struct fp_rule {
  bool empty_subject = false;  // applies to an empty subject
  std::string pattern;
  bool caseless = false;
  source_pos pos;
};

struct fp_entry {
  std::string script;
  std::vector<fp_rule> rules;
  source_pos pos;
};

struct fp_index {
  std::string name;  // "default" is the root's index
  std::vector<fp_entry> entries;
  source_pos pos;
};

struct group_def {
  char letter = 0;
  std::string name;
  bool always = false;
  source_pos pos;
};

struct function_def {
  std::string name;
  char group = 0;
  char host_byte = '0';
  bool check_patterns = false;  // parameter patterns run over its parameters
  bool check_domains = false;   // its parameters' host names are looked up
  bool second_set = false;
  bool database = false;
  source_pos pos;
};

struct param_pattern {
  std::string pattern;
  bool caseless = false;
  bool rce_log = false;
  source_pos pos;
};

// The three key kinds of per-script rules.
struct script_key {
  std::string key;  // "/tenant/path", "/path" or "*"
  source_pos pos;
};

struct script_rule_set {
  std::vector<script_key> keys;
  std::vector<region_rule> rules;
  source_pos pos;
};

struct wl_script {
  std::string script;  // empty: every script
  std::vector<uint32_t> ids;
  bool all_rules = false;
  source_pos pos;
};

struct whitelist_def {
  std::string application;  // empty: the common whitelist
  std::vector<wl_script> scripts;
  source_pos pos;
};

struct ruleset {
  int64_t db_signature = 0;
  uint32_t whitelist_version = 4;
  std::vector<group_def> groups;
  std::vector<function_def> functions;
  std::vector<sig_rule> sig_rules;
  std::vector<sig_exclusion> sig_exclusions;
  std::vector<std::string> path_exclusions;  // Hyperscan patterns
  std::vector<source_pos> path_exclusions_pos;
  std::vector<region_rule> rules;
  std::vector<script_rule_set> script_rules;
  std::vector<fp_index> fp_indexes;
  std::vector<std::string> fp_paths;
  std::vector<source_pos> fp_paths_pos;
  std::vector<std::string> domain_blacklist;
  std::vector<source_pos> domain_blacklist_pos;
  std::vector<param_pattern> param_patterns;
  std::vector<whitelist_def> whitelists;
  bool have_settings = false;
};

// ---- problems -------------------------------------------------------------------

struct problems {
  std::vector<std::string> messages;
  bool empty() const { return messages.empty(); }
  // Adds "file:line: what" ("file: what" without a line).
  void add(const source_pos &pos, std::string_view what);
};

// ---- reading and checking ---------------------------------------------------------

// Inputs larger than this are refused before parsing, and documents nested
// deeper than kMaxDepth or with more than kMaxNodes nodes (counting every use
// of an alias) before they are read: a hostile file must exhaust neither the
// stack nor the time of the checks.
inline constexpr size_t kMaxInputBytes = 16u << 20;
inline constexpr int kMaxDepth = 32;
inline constexpr long kMaxNodes = 1000000;

// Rule ids are reported to the host as signed 32-bit numbers; a larger id
// would come out negative and escape the "internal" class of ids above 119999.
inline constexpr int64_t kMaxRuleId = INT32_MAX;

// The longest application id whose whitelist file name, the id followed by
// "_rules_whitelist", fits in a file name of 255 bytes.
inline constexpr size_t kMaxApplicationId = 255 - 16;

// Parses one document (YAML or JSON) named file into rs, adding its parts to
// what earlier files gave. Problems go to *out; parts with problems are left
// out of rs.
void read_ruleset_text(std::string_view text, const std::string &file, ruleset *rs, problems *out);

// Reads a file, or every *.yaml, *.yml and *.json file of a directory in
// name order. False when a file cannot be read (the problem is in *out).
bool read_ruleset_path(const std::string &path, ruleset *rs, problems *out);

// Checks the ruleset as a whole: duplicate ids, references to missing rules,
// groups, functions and indexes, and the limits of the files. With
// compile_patterns, every PCRE and Hyperscan pattern is also compiled, and a
// pattern refused gets the compiler's own message.
void check_ruleset(const ruleset &rs, bool compile_patterns, problems *out);

// The Hyperscan flags every signature pattern is compiled with: one match per
// pattern is enough, since a match only sets its bit.
unsigned hs_flags_for(bool caseless);

}  // namespace zarp::rules_build

#endif
