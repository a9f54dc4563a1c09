// A worker's life end to end: rules files written at the fixed paths, loaded, checked call by call.
#include <gtest/gtest.h>
#include <pcre.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/util/fixed_paths.h"
#include "tests/support/recorded_calls.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/site_sigdb.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/danger.h"
#include "zarp/dbguard.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::testing::scratch_dir;

constexpr int kHostAction = 3;  // the action the host has configured

// ---- expected results ---------------------------------------------------------

// Every field of a zarp_check_result, and what zarp_result_action gives for it.
struct verdict {
  int detected = 0;
  int recognizer = 0;
  int rule_id = 0;
  const char *rule_name = nullptr;
  const char *recognizer_name = nullptr;
  int rule_class = zarp_rule_class_ordinary;
  int action = 0;
};

// zarp_result_action looks only at the recognizer and the id: an empty record
// passes the action through, and the host reads detected first.
const verdict kNothing{.action = kHostAction};
const verdict kLogRecord{.detected = 1,
                         .recognizer = zarp_recognizer_log,
                         .recognizer_name = "Log recognizer",
                         .action = kHostAction};

verdict common(int id, const char *name, int rule_class = zarp_rule_class_ordinary) {
  return {.detected = 1,
          .recognizer = zarp_recognizer_common,
          .rule_id = id,
          .rule_name = name,
          .recognizer_name = "Common recognizer",
          .rule_class = rule_class,
          .action = kHostAction};
}

verdict internal(int id, const char *name, int rule_class = zarp_rule_class_ordinary) {
  return {.detected = 1,
          .recognizer = zarp_recognizer_internal,
          .rule_id = id,
          .rule_name = name,
          .recognizer_name = "Internal recognizer",
          .rule_class = rule_class,
          .action = 0};
}

void expect_verdict(const zarp_check_result &r, const verdict &v) {
  EXPECT_EQ(r.detected, v.detected);
  EXPECT_EQ(r.recognizer, v.recognizer);
  EXPECT_EQ(r.rule_id, v.rule_id);
  EXPECT_EQ(r.reserved, 0);
  if (v.rule_name == nullptr)
    EXPECT_EQ(r.rule_name, nullptr);
  else
    EXPECT_STREQ(r.rule_name, v.rule_name);
  if (v.recognizer_name == nullptr)
    EXPECT_EQ(r.recognizer_name, nullptr);
  else
    EXPECT_STREQ(r.recognizer_name, v.recognizer_name);
  EXPECT_EQ(r.rule_class, v.rule_class);
  EXPECT_EQ(zarp_result_action(&r, kHostAction), v.action);
}

// A result record filled with junk, so that a clearing entry must overwrite all of it.
zarp_check_result junk_result() {
  zarp_check_result r;
  std::memset(&r, 0xA5, sizeof r);
  return r;
}

// ---- files at the fixed paths -------------------------------------------------

std::string sha256_hex(const std::string &text) {
  char out[65] = {};
  zarp_make_sha256_ex(text.data(), text.size(), out);
  return out;
}

// Creates every directory leading to path (the last component is a file name).
void make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

void write_text(const std::string &path, const std::string &text) {
  make_parents(path);
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The administrator's exclusion pattern as its compiler stores it.
void write_exclude_pattern(const char *source) {
  const char *err = nullptr;
  int off = 0;
  pcre *re = pcre_compile(source, 0, &err, &off, nullptr);
  ASSERT_NE(re, nullptr) << source;
  size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
  write_text(zarp_path_exclude_compiled, std::string(reinterpret_cast<const char *>(re), size));
  pcre_free(re);
  // The loader reloads only a file whose time moved forward; every scenario moves it on.
  static time_t stamp = 1000000;
  const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ++stamp;
  ASSERT_EQ(::utimensat(AT_FDCWD, zarp_path_exclude_compiled, times, 0), 0);
}

// Entries of the mapped signature database by function name (fopen_entry as "fopen").
std::map<std::string, const zarp_pd_func *> g_entries;

void collect_entry(const char *name, const char *, int, int, const zarp_pd_func *entry) {
  if (name != nullptr) g_entries[name] = entry;
}

// ---- the worker ---------------------------------------------------------------

// The site: scripts live under site_ (a scratch directory), danger markers in
// markers_. Each scenario writes its rules files, then runs start(), requests
// and calls; TearDown ends the worker as the host does.
class WorkerLife : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_dir::remove_tree(zarp_path_opts_dir);
    ::unlink(zarp_path_exclude_compiled);
    write_text(zarp_path_rules_lock, "");
    ::mkdir((site_.path() + "/markers").c_str(), 0755);
    ::mkdir((site_.path() + "/www").c_str(), 0755);
    markers_ = site_.path() + "/markers";
    www_ = site_.path() + "/www";
  }
  void TearDown() override {
    zarp_free_global_copy();
    zarp_free_exclude_list();
    zarp_db_markers_shutdown();
    zarp_set_malware_directory_config(nullptr);
    zarp_set_cur_php_fname(nullptr, nullptr, 1);
    zarp_set_tenant(nullptr);
    zarp_free_func_params_new();
    zarp_reset_logger_rce();
    g_entries.clear();
    scratch_dir::remove_tree(zarp_path_opts_dir);
    ::unlink(zarp_path_exclude_compiled);
  }

  // Process start: markers, malware directory, exclusion list, rules database.
  void start(const char *app_id = nullptr) {
    zarp_db_markers_startup(nullptr);
    zarp_set_malware_directory_config(markers_.c_str());
    zarp_load_exclude_list(nullptr);
    const zarp_copy_options options{.rules_path = nullptr, .app_id = app_id};
    ASSERT_EQ(zarp_make_global_copy(&options), zarp_copy_loaded);
    g_entries.clear();
    zarp_pd_database_func_foreach(collect_entry);
  }

  // Request start for a script of the site: the request-start check.
  zarp_check_result request(const std::string &script, int log_clean = 0, int min_level = 0,
                            int group_key = 0) {
    zarp_set_cur_php_fname(script.c_str(), nullptr, 0);
    zarp_check_result r = junk_result();
    zarp_check_chain_rinit(&r, log_clean, min_level, group_key, script.c_str());
    return r;
  }

  static void params(const std::vector<std::string> &values) {
    zarp_free_func_params_new();
    for (const std::string &v : values) zarp_add_func_param_new(v.c_str(), v.size(), nullptr);
  }

  // One hooked call through the signature database's entry for func.
  static zarp_check_result pd_call(const char *func, const std::vector<std::string> &values,
                                   std::string subject = "", int log_clean = 0, int min_level = 0,
                                   int group_key = 0) {
    params(values);
    const auto it = g_entries.find(func);
    EXPECT_NE(it, g_entries.end()) << func;
    zarp_check_result r = junk_result();
    zarp_pd_database_check(&r, it == g_entries.end() ? nullptr : it->second, subject.data(),
                           subject.size(), log_clean, min_level, group_key);
    return r;
  }

  // One hooked call through the rules region's chain.
  static zarp_check_result chain_call(const char *func, const std::vector<std::string> &values,
                                      std::string subject, int log_clean = 0, int min_level = 0,
                                      int group_key = 0) {
    params(values);
    zarp_check_result r = junk_result();
    zarp_check_chain(nullptr, &r, log_clean, func, subject.data(), subject.size(), min_level,
                     group_key);
    return r;
  }

  void mark(const std::string &path) { write_text(markers_ + "/" + sha256_hex(path), ""); }

  scratch_dir site_{"site"};
  std::string markers_;
  std::string www_;
};

// ---- signature database --------------------------------------------------------

using zarp::testing::site_sigdb;

void write_site_sigdb() {
  std::string error;
  make_parents(zarp_path_pd_db_secondary);
  ASSERT_EQ(rb::write_sigdb(zarp_path_pd_db_secondary, site_sigdb(), &error), 0) << error;
}

TEST_F(WorkerLife, SignatureDatabaseCatchesEvalOfEncodedPayload) {
  write_site_sigdb();
  start();
  ASSERT_EQ(zarp_get_database_version(), 1);
  EXPECT_EQ(zarp_get_current_db_sig(), 77);
  expect_verdict(request(www_ + "/index.php"), kNothing);

  const std::string payload = "eval(base64_decode('ZXZhbCgkX1BPU1RbJ3gnXSk7'));";
  expect_verdict(pd_call("eval", {payload}, payload), common(5001, "eval-encoded-payload"));
  // The same text inside a string: the eval match is not confirmed at offset 0.
  const std::string quoted = "echo 'eval'; base64_decode('eA==');";
  expect_verdict(pd_call("eval", {quoted}, quoted), kNothing);
  expect_verdict(pd_call("eval", {quoted}, quoted, 1), kLogRecord);
  // Level filter: the rule is level 1.
  expect_verdict(pd_call("eval", {payload}, payload, 0, 2), kNothing);
  // RCE log mode turns the verdict internal.
  zarp_set_logger_rce();
  expect_verdict(pd_call("eval", {payload}, payload), internal(5001, "eval-encoded-payload"));
}

TEST_F(WorkerLife, WhitelistedSignatureRuleDoesNotFire) {
  write_site_sigdb();
  const std::string listed = www_ + "/admin/editor.php";
  // The entry without a name exempts the fetch rule for every script.
  const rb::whitelist_entry entries[] = {{listed, {5001}}, {"", {7001}}};
  make_parents(zarp_path_rules_whitelist);
  ASSERT_EQ(rb::write_whitelist(zarp_path_rules_whitelist, entries, 4), 0);
  start();
  const std::string payload = "eval(base64_decode('eA=='));";
  for (const std::string &script : {listed, www_ + "/index.php"}) {
    SCOPED_TRACE(script);
    expect_verdict(request(script), kNothing);
    expect_verdict(pd_call("eval", {payload}, payload),
                   script == listed ? kNothing : common(5001, "eval-encoded-payload"));
    expect_verdict(pd_call("file_get_contents", {"http://evil.example/"}), kNothing);
    expect_verdict(pd_call("fsockopen", {"mx.example.org", "25"}), common(6001, "smtp-socket"));
  }
}

TEST_F(WorkerLife, ReloadBetweenRequestsOfTheSameScript) {
  write_site_sigdb();
  const std::string listed = www_ + "/admin/editor.php";
  const rb::whitelist_entry before[] = {{listed, {5001}}};
  make_parents(zarp_path_rules_whitelist);
  ASSERT_EQ(rb::write_whitelist(zarp_path_rules_whitelist, before, 4), 0);
  start();
  const std::string payload = "eval(base64_decode('eA=='));";
  expect_verdict(request(listed), kNothing);
  expect_verdict(pd_call("eval", {payload}, payload), kNothing);

  // The administrator drops the exemption and adds another script; the worker reloads.
  const rb::whitelist_entry after[] = {{www_ + "/other.php", {1, 2, 3, 4, 5, 6, 7, 8}}};
  ASSERT_EQ(rb::write_whitelist(zarp_path_rules_whitelist, after, 4), 0);
  zarp_free_global_copy();
  start();
  expect_verdict(request(listed), kNothing);  // the next request runs the same script
  expect_verdict(pd_call("eval", {payload}, payload), common(5001, "eval-encoded-payload"));
}

TEST_F(WorkerLife, IncludeOfDangerMarkedFileAlsoThroughLink) {
  write_site_sigdb();
  const std::string bad = www_ + "/wp-content/uploads/x.php";
  write_text(bad, "<?php ?>");
  mark(bad);
  ASSERT_EQ(::symlink(bad.c_str(), (www_ + "/harmless.php").c_str()), 0);
  write_text(www_ + "/lib.php", "<?php ?>");
  // A tenant's file is marked under its name inside the tenant's view.
  write_text(www_ + "/jailed.php", "<?php ?>");
  mark("/t1" + www_ + "/jailed.php");
  start("t1");
  expect_verdict(request(www_ + "/index.php"), kNothing);
  const verdict marked = common(90001, "include-marked-file", zarp_rule_class_file_evidence);
  expect_verdict(pd_call("include", {bad}), marked);
  expect_verdict(pd_call("include", {www_ + "/harmless.php"}), marked);
  expect_verdict(pd_call("include", {"harmless.php"}), marked);  // relative to the script
  expect_verdict(pd_call("include", {www_ + "/jailed.php"}), marked);
  expect_verdict(pd_call("include", {www_ + "/lib.php"}), kNothing);

  // The request's operation queue: a rule resting on parameter evidence marks
  // the call's code; one resting on the subject alone does not.
  zarp_queue_buffer_init(0);
  zarp_queue_buffer_add('i');
  expect_verdict(pd_call("include", {www_ + "/lib.php"}), kNothing);
  EXPECT_STREQ(zarp_queue_buffer_string(), "i|");
  expect_verdict(pd_call("include", {bad}), marked);
  EXPECT_STREQ(zarp_queue_buffer_string(), "I|");
  zarp_queue_buffer_add('e');
  const std::string payload = "eval(base64_decode('eA=='));";
  expect_verdict(pd_call("eval", {payload}, payload), common(5001, "eval-encoded-payload"));
  EXPECT_STREQ(zarp_queue_buffer_string(), "e|I|");
  zarp_queue_buffer_init(0);
}

TEST_F(WorkerLife, MailThroughSocketToSmtpPort) {
  write_site_sigdb();
  start();
  expect_verdict(request(www_ + "/contact.php"), kNothing);
  struct {
    std::vector<std::string> params;
    bool fires;
  } const cases[] = {
      {{"mx.example.org", "25"}, true},
      {{"mx.example.org", "587", "", ""}, true},
      {{"mx.example.org", "443"}, false},
      {{"mx.example.org"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.params.size() > 1 ? c.params[1] : "no port");
    // action 4: special by neither action nor id.
    expect_verdict(pd_call("fsockopen", c.params),
                   c.fires ? common(6001, "smtp-socket") : kNothing);
  }
}

TEST_F(WorkerLife, OpenOfPathOnTheExclusionList) {
  write_site_sigdb();
  // Paths are compared as resolved: a link into the site's cache directory is
  // excluded, a path that only passes through it is not.
  write_text(www_ + "/cache/f.txt", "x");
  write_text(www_ + "/x.txt", "x");
  ASSERT_EQ(::symlink((www_ + "/cache/f.txt").c_str(), (www_ + "/link.txt").c_str()), 0);
  write_exclude_pattern(("/home/[^/]+/public_html/cache/|^" + www_ + "/cache/").c_str());
  start();
  expect_verdict(request(www_ + "/index.php"), kNothing);
  expect_verdict(pd_call("fopen", {www_ + "/link.txt", "r"}),
                 common(8001, "fopen-excluded-path", zarp_rule_class_file_evidence));
  expect_verdict(pd_call("fopen", {www_ + "/cache/../x.txt", "r"}), kNothing);
  const verdict excluded = common(8001, "fopen-excluded-path", zarp_rule_class_file_evidence);
  expect_verdict(pd_call("fopen", {"/home/ann/public_html/cache/x.php", "r"}), excluded);
  expect_verdict(pd_call("fopen", {"/home/ann/public_html/cache/x.php", "w"}), excluded);
  // A write open elsewhere: the internal special rule, for which no action applies.
  expect_verdict(pd_call("fopen", {"/home/ann/public_html/x.txt", "w"}),
                 internal(ZARP_RULE_ID_NO_ACTION, "fopen-write"));
  expect_verdict(pd_call("fopen", {"/home/ann/public_html/x.txt", "rb"}), kNothing);
  // The option off: the exclusion list is not consulted.
  zarp_set_exclude_list_opt(0);
  expect_verdict(pd_call("fopen", {"/home/ann/public_html/cache/x.php", "r"}), kNothing);
  zarp_set_exclude_list_opt(1);
}

TEST_F(WorkerLife, ParameterNamingBlacklistedDomain) {
  write_site_sigdb();
  start();
  expect_verdict(request(www_ + "/fetch.php"), kNothing);
  struct {
    const char *url;
    bool fires;
  } const cases[] = {
      {"http://www.evil.example/payload.txt", true},
      {"https://evil.example:8443/x", true},
      {"https://www.mediawiki.org/w/api.php", false},
      {"http://notevil.example/", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    expect_verdict(pd_call("file_get_contents", {c.url}),
                   c.fires ? common(7001, "blacklisted-domain") : kNothing);
  }
}

TEST_F(WorkerLife, HostileRequestsStayWithinTheirLimits) {
  write_site_sigdb();
  write_exclude_pattern("/home/[^/]+/public_html/cache/");
  start();
  expect_verdict(request(www_ + "/index.php"), kNothing);
  const std::string evil = "http://evil.example/";
  // Only the first ten parameters are read.
  std::vector<std::string> many(11, "https://www.mediawiki.org/");
  many[10] = evil;
  expect_verdict(pd_call("file_get_contents", many), kNothing);
  many[9] = evil;
  expect_verdict(pd_call("file_get_contents", many), common(7001, "blacklisted-domain"));
  // A host name longer than the host buffer, and a parameter past the kept length.
  expect_verdict(
      pd_call("file_get_contents", {"http://" + std::string(400, 'a') + ".evil.example/"}),
      kNothing);
  expect_verdict(pd_call("include", {std::string(5000, '/')}), kNothing);
  // A payload at the end of a large subject is still found.
  const std::string big = "eval(" + std::string(1 << 20, ' ') + "base64_decode('eA=='));";
  expect_verdict(pd_call("eval", {"x"}, big), common(5001, "eval-encoded-payload"));
  // Nothing stored at all: an open without a read-only mode is still a possible write.
  for (const char *func : {"eval", "include", "fsockopen", "file_get_contents", "fopen"}) {
    SCOPED_TRACE(func);
    const verdict v = std::strcmp(func, "fopen") == 0
                          ? internal(ZARP_RULE_ID_NO_ACTION, "fopen-write")
                          : kNothing;
    expect_verdict(pd_call(func, {}), v);
    expect_verdict(pd_call(func, {"", ""}), v);
  }
}

TEST_F(WorkerLife, RequestStartOnSignatureDatabase) {
  write_site_sigdb();
  start();
  const std::string upload = www_ + "/wp-content/uploads/shell.php";
  expect_verdict(request(upload, 0, 0, 'R'), common(3001, "script-in-uploads"));
  expect_verdict(request(upload, 0, 0, 'E'), kNothing);  // another group key
  expect_verdict(request(upload, 1, 0, 0), kLogRecord);  // key 0 never selects
  expect_verdict(request(www_ + "/index.php", 1, 0, 'R'), kLogRecord);
}

// ---- rules region ---------------------------------------------------------------

rb::rule_desc region_rule(uint32_t id, const char *name, const char *pattern, int32_t level = 0) {
  rb::rule_desc r;
  r.id = id;
  r.name = name;
  r.pattern = rb::regex{.source = pattern};
  r.level = level;
  return r;
}

rb::rule_desc first_byte_rule(uint32_t id, const char *name, char c) {
  return {.id = id, .name = name, .no_fp_check = 1, .first_char = c, .match_mode = 2};
}

// Group 'E': code evaluation (checked against the false-positive index) and a
// level 2 rule; group 'I': includes of danger-marked files; one request-start rule.
rb::rules_region_desc site_region() {
  rb::rules_region_desc d;
  d.db_signature = 55;
  // Parameter pre-check: flags 6 (patterns and domains) and 4 (patterns).
  d.func_dict = {{.name = "file_get_contents", .info = {'E', 'g', '6'}},
                 {.name = "eval", .info = {'E', 'e', '4'}}};
  d.domain_black_list = {"evil.example"};
  d.param_patterns = {
      {.pattern = rb::regex{.source = ".*base64_decode\\s*\\("}, .rce_log_mode = 1}};
  d.rules.push_back(region_rule(101, "eval-call", ".*eval\\s*\\(", 1));
  d.rules.push_back(region_rule(102, "system-call", ".*system\\s*\\(", 2));
  rb::rule_desc marked = region_rule(103, "include-marked", ".*");
  marked.kind = zarp_rule_kind_marker;
  marked.func_names = std::vector<std::string>{"include", "require_once"};
  d.rules.push_back(marked);
  rb::rule_desc rinit = region_rule(104, "uploads-script", ".*");
  rinit.flags = zarp_rule_flag_rinit;
  rinit.script_test = {.kind = zarp_test_text, .text = std::string("/uploads/shell.php")};
  rinit.no_fp_check = 1;
  d.rules.push_back(rinit);
  d.groups = {{.id = 'E', .members = {0, 1, 3}}, {.id = 'I', .members = {2}}};
  // Evaluation in the template engine's script is known to be harmless.
  rb::rule_desc fp;
  fp.mode = "P";
  fp.pattern = rb::regex{.source = ".*LightnCandy"};
  d.default_index.entries.push_back({.name = "/includes/TemplateParser.php", .chain = {fp}});
  return d;
}

class RegionLife : public WorkerLife {
 protected:
  void write_region() {
    std::string error;
    make_parents(zarp_path_rules_secondary);
    ASSERT_EQ(rb::write_dumps(site_region(), zarp_path_rules_secondary,
                              zarp_path_rulesdump_secondary, &error),
              0)
        << error;
    const std::string dir = zarp_path_script_rules_dir;
    make_parents(dir + "x");
    ASSERT_EQ(rb::write_plain_dump(
                  rb::autorules_desc{{{"/t1" + script_, "own"}, {script_, "site"}, {"*", "all"}}},
                  dir + "autorules.slist", &error),
              0)
        << error;
    ASSERT_EQ(rb::write_plain_dump(rb::script_rules_desc{{first_byte_rule(201, "own-x", 'x')}},
                                   dir + "own.srule", &error),
              0);
    ASSERT_EQ(rb::write_plain_dump(rb::script_rules_desc{{first_byte_rule(202, "site-y", 'y')}},
                                   dir + "site.srule", &error),
              0);
    ASSERT_EQ(rb::write_plain_dump(rb::script_rules_desc{{first_byte_rule(203, "all-z", 'z')}},
                                   dir + "all.srule", &error),
              0);
  }
  std::string script_ = "/var/www/site/s.php";
};

TEST_F(RegionLife, GroupsScriptRulesAndFalsePositives) {
  write_region();
  const rb::whitelist_entry entries[] = {{"/var/www/site/wl.php", {101}}};
  const std::string wl = std::string(zarp_path_applications_dir) + "t1_rules_whitelist";
  make_parents(wl);
  ASSERT_EQ(rb::write_whitelist(wl, entries, 3), 0);
  start("t1");
  ASSERT_EQ(zarp_get_database_version(), 0);
  EXPECT_EQ(zarp_get_current_db_sig(), 55);
  EXPECT_STREQ(zarp_get_cur_tenant(), "t1");

  expect_verdict(request(script_, 0, 0, 'E'), kNothing);
  struct {
    const char *subject;
    int min_level;
    int group_key;
    verdict v;
  } const cases[] = {
      {"eval($x);", 0, 'E', common(101, "eval-call")},
      {"system('id');", 0, 'E', common(102, "system-call")},
      {"system('id');", 3, 'E', kNothing},           // level filter
      {"eval($x);", 0, 'I', kNothing},               // group not selected
      {"x-subject", 0, 'E', common(201, "own-x")},   // prefixed script name
      {"y-subject", 0, 'E', common(202, "site-y")},  // script name
      {"z-subject", 0, 'E', common(203, "all-z")},   // every script
      {"q-subject", 0, 'E', kNothing},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subject);
    expect_verdict(chain_call("strlen", {"abc"}, c.subject, 0, c.min_level, c.group_key), c.v);
  }

  // The whitelisted script: rule 101 is passed over, and no script rule fits.
  expect_verdict(request("/var/www/site/wl.php"), kNothing);
  expect_verdict(chain_call("eval", {}, "eval($x);", 0, 0, 'E'), kNothing);
  expect_verdict(chain_call("eval", {}, "eval($x);", 1, 0, 'E'), kLogRecord);
  // A known false positive for the template engine's script.
  expect_verdict(request("/usr/share/mediawiki/includes/TemplateParser.php"), kNothing);
  expect_verdict(chain_call("eval", {}, "eval(use \\LightnCandy\\SafeString);", 0, 0, 'E'),
                 kNothing);
  expect_verdict(chain_call("eval", {}, "eval($_POST['c']);", 0, 0, 'E'), common(101, "eval-call"));
}

TEST_F(RegionLife, RequestStartAndMarkedIncludeOnRulesRegion) {
  write_region();
  const std::string bad = www_ + "/evil.php";
  write_text(bad, "<?php ?>");
  mark(bad);
  ASSERT_EQ(::symlink(bad.c_str(), (www_ + "/nice.php").c_str()), 0);
  start("t1");
  expect_verdict(request("/var/www/site/uploads/shell.php", 0, 0, 'E'),
                 common(104, "uploads-script"));
  expect_verdict(request("/var/www/site/uploads/shell.php", 0, 0, 'I'), kNothing);
  expect_verdict(request(www_ + "/index.php", 1, 0, 'E'), kLogRecord);
  for (const std::string &p : {bad, www_ + "/nice.php"}) {
    SCOPED_TRACE(p);
    expect_verdict(chain_call("include", {p}, "x", 0, 0, 'I'), common(103, "include-marked"));
  }
  expect_verdict(chain_call("include", {www_ + "/index.php"}, "x", 0, 0, 'I'), kNothing);
  expect_verdict(chain_call("fopen", {bad, "r"}, "x", 0, 0, 'I'),
                 kNothing);  // not a listed function
}

TEST_F(RegionLife, ScriptRulesBehindSignaturesAndReloadToRegion) {
  write_region();
  write_site_sigdb();
  start("t1");
  ASSERT_EQ(zarp_get_database_version(), 1);
  expect_verdict(request(script_), kNothing);
  struct {
    const char *subject;
    verdict v;
  } const cases[] = {
      {"x-subject", common(201, "own-x")},  // no signature: the script's own rules
      {"z-subject", common(203, "all-z")},
      {"x-subject LightnCandy", kNothing},  // the exclusion record cleared bit 1
      {"eval(base64_decode('eA==')); // LightnCandy", kNothing},
      {"eval(base64_decode('eA=='));", common(5001, "eval-encoded-payload")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.subject);
    expect_verdict(pd_call("eval", {c.subject}, c.subject), c.v);
  }

  // The signature database goes away: the next load takes the rules region.
  ASSERT_EQ(::unlink(zarp_path_pd_db_secondary), 0);
  zarp_free_global_copy();
  EXPECT_EQ(zarp_pd_db, nullptr);
  start("t1");
  ASSERT_EQ(zarp_get_database_version(), 0);
  EXPECT_TRUE(g_entries.empty());
  expect_verdict(request(script_), kNothing);
  expect_verdict(chain_call("eval", {}, "eval($x);", 0, 0, 'E'), common(101, "eval-call"));
  expect_verdict(chain_call("eval", {}, "x-subject", 0, 0, 'E'), common(201, "own-x"));
  expect_verdict(request("/var/www/site/uploads/shell.php", 0, 0, 'E'),
                 common(104, "uploads-script"));
}

TEST_F(RegionLife, ReloadPicksUpChangedScriptRules) {
  write_region();
  start("t1");
  expect_verdict(request(script_), kNothing);
  expect_verdict(chain_call("f", {}, "x-subject", 0, 0, 'E'), common(201, "own-x"));

  // The script's rule set is rebuilt; the next load must not answer from the old one.
  std::string error;
  ASSERT_EQ(rb::write_plain_dump(rb::script_rules_desc{{first_byte_rule(211, "own-x2", 'x')}},
                                 std::string(zarp_path_script_rules_dir) + "own.srule", &error),
            0)
      << error;
  zarp_free_global_copy();
  start("t1");
  expect_verdict(request(script_), kNothing);
  expect_verdict(chain_call("f", {}, "x-subject", 0, 0, 'E'), common(211, "own-x2"));
}

void set_mtime(const char *path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0) << path;
}

// The mapped dump is used only while it is at least as new as the plain dump beside it.
TEST_F(RegionLife, StaleMappedDumpGivesWayToPlainDump) {
  write_region();
  rb::rules_region_desc rebuilt = site_region();
  rebuilt.rules[0].name = "eval-call-rebuilt";
  std::string error;
  ASSERT_EQ(rb::write_plain_dump(rebuilt, zarp_path_rules_secondary, &error), 0) << error;
  struct {
    time_t mapped;
    const char *name;
  } const cases[] = {{1999990, "eval-call-rebuilt"}, {2000000, "eval-call"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_mtime(zarp_path_rules_secondary, 2000000);
    set_mtime(zarp_path_rulesdump_secondary, c.mapped);
    start("-1");
    EXPECT_STREQ(zarp_get_cur_tenant(), "");
    expect_verdict(request(script_), kNothing);
    expect_verdict(chain_call("eval", {}, "eval($x);", 0, 0, 'E'), common(101, c.name));
    zarp_free_global_copy();
  }
}

TEST_F(RegionLife, DamagedSignatureDatabaseFallsBackToRegion) {
  write_region();
  rb::sigdb_image image;
  std::string error;
  ASSERT_EQ(rb::build_sigdb(site_sigdb(), &image, &error), 0) << error;
  for (size_t keep : {image.bytes.size() / 2, size_t{0x40}, size_t{0}}) {
    SCOPED_TRACE(keep);
    write_text(zarp_path_pd_db_secondary,
               std::string(reinterpret_cast<const char *>(image.bytes.data()), keep));
    start("t1");
    EXPECT_EQ(zarp_get_database_version(), 0);
    EXPECT_EQ(zarp_pd_db, nullptr);
    expect_verdict(request(script_), kNothing);
    expect_verdict(chain_call("eval", {}, "eval($x);", 0, 0, 'E'), common(101, "eval-call"));
    zarp_free_global_copy();
  }
}

TEST_F(RegionLife, ParameterPreCheckMarksCallsAndTurnsLogModeOn) {
  write_region();
  start("t1");
  expect_verdict(request(script_), kNothing);
  char info[zarp_func_info_size];
  EXPECT_EQ(zarp_is_function_hooked("strlen", info), nullptr);
  ASSERT_NE(zarp_is_function_hooked("file_get_contents", info), nullptr);
  const int fetch_flags = zarp_get_params_flags(info);
  EXPECT_EQ(fetch_flags, zarp_param_check_domains | zarp_param_check_patterns);
  struct {
    const char *param;
    char op;
  } const cases[] = {
      {"http://www.evil.example/x.txt", 'G'},
      {"https://www.mediawiki.org/w/api.php", 'g'},
      {"/usr/share/mediawiki/skins/MinervaNeue/skin.json", 'g'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.param);
    params({c.param});
    char op = 'g';
    zarp_param_check(&op, nullptr, fetch_flags);
    EXPECT_EQ(op, c.op);
    EXPECT_EQ(zarp_is_rce_logger_log_mode(), 0);
  }

  // A pattern hit on an eval parameter marks the call and turns log mode on:
  // the rule that then fires is reported as internal, with no action.
  ASSERT_NE(zarp_is_function_hooked("eval", info), nullptr);
  const std::string code = "base64_decode('ZXZhbCgp');";
  params({code});
  char op = 'e';
  zarp_param_check(&op, nullptr, zarp_get_params_flags(info));
  EXPECT_EQ(op, 'E');
  EXPECT_EQ(zarp_is_rce_logger_log_mode(), 1);
  expect_verdict(chain_call("eval", {code}, "eval($x);", 0, 0, 'E'), internal(101, "eval-call"));
  expect_verdict(chain_call("eval", {code}, "q", 1, 0, 'E'), kLogRecord);
}

// ---- benign calls ------------------------------------------------------------------

// Calls a wiki site made while it was installed and used (tests/data/hooked-calls-sample.tsv):
// nothing fires on either database.
using zarp::testing::recorded_call;

const std::vector<recorded_call> &recorded_calls() {
  static const std::vector<recorded_call> calls = [] {
    std::vector<recorded_call> out;
    std::ifstream in(ZARP_TEST_DATA_DIR "/hooked-calls-sample.tsv");
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string> fields = zarp::testing::tsv_fields(line);
      if (fields.size() < 3) continue;
      out.push_back({fields[0], fields[1], {fields.begin() + 2, fields.end()}});
    }
    return out;
  }();
  return calls;
}

// The signature database's entry for a recorded function name.
const char *entry_name(const std::string &func) {
  if (func.starts_with("include") || func.starts_with("require")) return "include";
  return func.c_str();
}

TEST_F(WorkerLife, RecordedBenignCallsFireNothingOnSignatureDatabase) {
  write_site_sigdb();
  write_exclude_pattern("/home/[^/]+/public_html/cache/");
  start();
  ASSERT_GE(recorded_calls().size(), 200u);
  for (const recorded_call &c : recorded_calls()) {
    SCOPED_TRACE(c.func + " " + c.params[0]);
    expect_verdict(request(c.script, 0, 0, 'R'), kNothing);
    // The site's own writes (temporary and cache files) meet only the internal rule
    // for opens that may write, for which no action applies.
    const bool write_open = c.func == "fopen" && c.params[1] != "r" && c.params[1] != "rb";
    expect_verdict(pd_call(entry_name(c.func), c.params, c.params[0]),
                   write_open ? internal(ZARP_RULE_ID_NO_ACTION, "fopen-write") : kNothing);
  }
}

TEST_F(RegionLife, RecordedBenignCallsFireNothingOnRulesRegion) {
  write_region();
  start("t1");
  ASSERT_GE(recorded_calls().size(), 200u);
  for (const recorded_call &c : recorded_calls()) {
    SCOPED_TRACE(c.func + " " + c.params[0]);
    expect_verdict(request(c.script, 0, 0, 'E'), kNothing);
    for (int key : {'E', 'I'})
      expect_verdict(chain_call(c.func.c_str(), c.params, c.params[0], 0, 0, key), kNothing);
  }
}

}  // namespace
