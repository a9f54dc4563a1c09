// Rules files for replays (a small signature database and a small rules
// region written with the rules builder at the library's fixed paths) and a
// helper that runs the replay over a trace held in a string. Used by the
// tests, the benchmark and the fuzz target.
#ifndef ZARP_TOOLS_REPLAY_TEST_SUPPORT_H
#define ZARP_TOOLS_REPLAY_TEST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/util/fixed_paths.h"
#include "tools/replay/replay_app.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "tools/rulesbuild/whitelist_writer.h"

namespace zarp::replay::testing {

namespace rb = zarp::rulesbuild;

// ---- files at the fixed paths ---------------------------------------------------------

// Creates every directory leading to path (the last component is a file name).
inline void make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

// Removes every rules file the fixtures write (and the ones a loader prefers).
inline void remove_rules_files() {
  for (const char *path :
       {zarp_path_pd_db_primary, zarp_path_pd_db_secondary, zarp_path_rules_primary,
        zarp_path_rulesdump_primary, zarp_path_rules_secondary, zarp_path_rulesdump_secondary,
        zarp_path_rules_whitelist, zarp_path_exclude_compiled})
    ::unlink(path);
}

inline void write_lock_file() {
  make_parents(zarp_path_rules_lock);
  if (FILE *f = std::fopen(zarp_path_rules_lock, "a")) std::fclose(f);
}

constexpr uint64_t bit(int b) { return uint64_t{1} << b; }

inline rb::sigdb_rule pd_rule(uint32_t id, const char *name, uint64_t mask,
                              rb::sigdb_keys keys = {.key = 0, .all_keys = 1}) {
  return {.id = id, .action = 0, .level = 0, .keys = keys, .name = name, .mask = {mask}};
}

// A signature database for a small site: encoded payloads in evaluated code
// (rule 5001), fetches from a black-listed host (7001), scripts in the
// uploads directory at request start under key 'R' (3001).
inline rb::sigdb_description site_sigdb() {
  rb::sigdb_description d;
  d.db_signature = 77;
  d.bitset_words = 1;
  d.first_confirm_id = 40;  // every match id here is final
  d.bitset_template = {bit(1) | bit(8) | bit(9) | bit(12)};
  d.databases = {
      {{"base64_decode\\s*\\(", 20, 0}, {"gzinflate\\s*\\(", 20, 0}},
      {{"^evil\\.example$", 2, 0}},
      {{"/uploads/[^/]+\\.php$", 30, 0}},
  };
  d.domain_db = 1;
  d.functions = {
      {.name = "eval",
       .code = 'e',
       .flags = 0x4,
       .value_db = 0,
       .exclusions = {},
       .rules = {pd_rule(5001, "eval-encoded-payload", bit(20))}},
      {.name = "file_get_contents",
       .code = 'g',
       .flags = 0x400,
       .exclusions = {},
       .rules = {pd_rule(7001, "blacklisted-domain", bit(10))}},
  };
  d.rinit_entry = rb::sigdb_function{
      .name = "rinit",
      .flags = 0x10,
      .script_db = 2,
      .exclusions = {},
      .rules = {pd_rule(3001, "script-in-uploads", bit(30), {.key = 'R', .all_keys = 0})}};
  return d;
}

inline rb::rule_desc region_rule(uint32_t id, const char *name, const char *pattern) {
  rb::rule_desc r;
  r.id = id;
  r.name = name;
  r.pattern = rb::regex{.source = pattern};
  return r;
}

// A rules region for the same site: group 'E' holds code evaluation (101) and
// system calls (102); one request-start rule for the uploads directory (104).
// The function dictionary asks for the parameter pre-check of fetches
// (patterns and domains) and of eval (patterns).
inline rb::rules_region_desc site_region() {
  rb::rules_region_desc d;
  d.db_signature = 55;
  d.func_dict = {{.name = "file_get_contents", .info = {'E', 'g', '6'}},
                 {.name = "eval", .info = {'E', 'e', '4'}}};
  d.domain_black_list = {"evil.example"};
  d.param_patterns = {{.pattern = rb::regex{.source = ".*gzinflate\\s*\\("}, .rce_log_mode = 0}};
  d.rules.push_back(region_rule(101, "eval-call", ".*eval\\s*\\("));
  d.rules.push_back(region_rule(102, "system-call", ".*system\\s*\\("));
  rb::rule_desc rinit = region_rule(104, "uploads-script", ".*");
  rinit.flags = zarp_rule_flag_rinit;
  rinit.script_test = {.kind = zarp_test_text, .text = std::string("/uploads/shell.php")};
  rinit.no_fp_check = 1;
  d.rules.push_back(rinit);
  d.groups = {{.id = 'E', .members = {0, 1, 2}}};
  return d;
}

// Writes the signature database at its secondary fixed path; "" or the error.
inline std::string write_site_sigdb() {
  std::string error;
  make_parents(zarp_path_pd_db_secondary);
  write_lock_file();
  return rb::write_sigdb(zarp_path_pd_db_secondary, site_sigdb(), &error) == 0 ? "" : error;
}

// Writes the rules region's plain and mapped dumps at the secondary fixed paths.
inline std::string write_site_region() {
  std::string error;
  make_parents(zarp_path_rules_secondary);
  write_lock_file();
  return rb::write_dumps(site_region(), zarp_path_rules_secondary, zarp_path_rulesdump_secondary,
                         &error) == 0
             ? ""
             : error;
}

// ---- running the replay over a string ---------------------------------------------------

struct replay_output {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> out_lines() const { return split(out); }
  std::vector<std::string> err_lines() const { return split(err); }
  static std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
      const size_t nl = text.find('\n', from);
      lines.push_back(text.substr(from, nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    return lines;
  }
};

inline replay_output run_trace(const std::string &trace, const app_options &options = {}) {
  replay_output result;
  std::string input = trace.empty() ? std::string("\n") : trace;  // fmemopen needs a byte
  FILE *in = fmemopen(input.data(), input.size(), "r");
  char *out_buf = nullptr;
  char *err_buf = nullptr;
  size_t out_len = 0;
  size_t err_len = 0;
  FILE *out = open_memstream(&out_buf, &out_len);
  FILE *err = open_memstream(&err_buf, &err_len);
  if (in == nullptr || out == nullptr || err == nullptr) std::abort();
  result.status = run_replay(options, in, 0, out, err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  result.out.assign(out_buf, out_len);
  result.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return result;
}

}  // namespace zarp::replay::testing

#endif
