// Check chain: results, per-call and request-start checks, timing ids and the RCE log mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/engine/engine_test_support.h"
#include "lib/rules/script_rules.h"
#include "lib/util/fixed_paths.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/diag.h"
#include "zarp/engine.h"
#include "zarp/pd_database.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::engine::testing::clear_request;
using zarp::engine::testing::set_script;

// A request-start rule that fires whenever it is tried (no script test, no
// false-positive index lookup).
rb::rule_desc rinit_rule(uint32_t id, uint32_t action = 0, uint32_t kind = 0, int32_t level = 0) {
  rb::rule_desc r;
  r.id = id;
  r.name = "rule-" + std::to_string(id);
  r.action = action;
  r.kind = kind;
  r.level = level;
  r.flags = zarp_rule_flag_rinit;
  r.no_fp_check = 1;
  return r;
}

// Every rule the timing table holds.
std::set<uint32_t> timed_ids() {
  std::set<uint32_t> ids;
  int cursor = 0;
  while (const zarp_counter_item *item = zarp_counter_saver_iterate(&cursor))
    ids.insert(item->rule_id);
  return ids;
}

class CheckChain : public ::testing::Test {
 protected:
  void SetUp() override {
    zarp_pd_database_deinit();
    zarp_reset_logger_rce();
    zarp_counter_saver_set_active(1, 1);
    zarp_counter_saver_reset();
    set_script("", "/srv/www/a.php");
  }
  void TearDown() override {
    zarp_pd_database_deinit();
    zarp_pd_set_v2_database_paths(zarp_path_pd_db_primary, zarp_path_pd_db_secondary);
    zarp_reset_logger_rce();
    zarp_counter_saver_reset();
    zarp_counter_saver_set_active(0, 0);
    zarp_global_root = nullptr;
    zarp_default_index = nullptr;
    zarp_fp_targets = nullptr;
    clear_request();
  }

  void use(const rb::rules_region_desc &d) {
    image_ = rb::build_image(d);
    ASSERT_TRUE(image_) << image_.error();
    root_ = static_cast<zarp_global_data *>(
        brp_get_pointer_with_number(image_.data(), zarp_rules_root_number));
    zarp_global_root = root_;
    zarp_default_index = &root_->default_index;
    zarp_fp_targets = &root_->fp_targets;
  }

  // The candidate paths are kept by reference, so they live in the fixture
  // and go back to the fixed ones in TearDown.
  void map_sigdb(const rb::sigdb_description &d) {
    pd_primary_ = dir_.path() + "/.rules.v2";
    pd_secondary_ = dir_.path() + "/absent";
    std::string error;
    ASSERT_EQ(rb::write_sigdb(pd_primary_, d, &error), 0) << error;
    zarp_pd_set_v2_database_paths(pd_primary_.c_str(), pd_secondary_.c_str());
    ASSERT_EQ(zarp_pd_database_init(), 1);
  }

  zarp_check_result rinit(int log_clean, int min_level, int group_key,
                          const char *target = nullptr) {
    zarp_check_result r;
    std::memset(&r, 0xA5, sizeof r);  // every clearing entry must overwrite it all
    zarp_check_chain_rinit(&r, log_clean, min_level, group_key, target);
    return r;
  }

  zarp::testing::scratch_dir dir_;
  std::string pd_primary_, pd_secondary_;
  rb::region_image image_;
  zarp_global_data *root_ = nullptr;
};

// ---- result record and action --------------------------------------------------

TEST_F(CheckChain, NothingLoadedGivesAnEmptyOrLogRecord) {
  zarp_check_result r = rinit(0, 0, 'E');
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.recognizer, 0);
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.rule_name, nullptr);
  EXPECT_EQ(r.recognizer_name, nullptr);
  EXPECT_EQ(r.rule_class, 0);

  zarp_set_logger_rce();  // log mode does not turn a log record internal
  r = rinit(1, 0, 'E');
  EXPECT_EQ(r.detected, 1);
  EXPECT_EQ(r.recognizer, zarp_recognizer_log);
  EXPECT_STREQ(r.recognizer_name, "Log recognizer");
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_EQ(r.rule_name, nullptr);
  EXPECT_EQ(r.rule_class, 0);
  EXPECT_EQ(r.reserved, 0);
}

TEST_F(CheckChain, ResultAction) {
  struct {
    int recognizer;
    int rule_id;
    int action;
  } const cases[] = {
      {zarp_recognizer_common, 7, 3},
      {zarp_recognizer_internal, 7, 0},
      {zarp_recognizer_common, ZARP_RULE_ID_NO_ACTION, 0},
      {zarp_recognizer_log, 0, 3},
  };
  for (const auto &c : cases) {
    zarp_check_result r{};
    r.recognizer = c.recognizer;
    r.rule_id = c.rule_id;
    EXPECT_EQ(zarp_result_action(&r, 3), c.action) << c.recognizer << " " << c.rule_id;
  }
  EXPECT_EQ(zarp_result_action(nullptr, 3), 0);
}

// Each rule in a group of its own (group id = position + 1), so one group key
// selects one rule.
TEST_F(CheckChain, FiredRuleRecordedWithRecognizerAndClass) {
  struct {
    uint32_t id, action, kind;
    int recognizer, rule_class, action_result;
  } const cases[] = {
      {7, 0, 0, zarp_recognizer_common, zarp_rule_class_ordinary, 3},
      {7, 1, 0, zarp_recognizer_common, zarp_rule_class_special, 3},
      {80000, 4, 0, zarp_recognizer_common, zarp_rule_class_special, 3},
      {79999, 0, 0, zarp_recognizer_common, zarp_rule_class_ordinary, 3},
      {119999, 0, 0, zarp_recognizer_common, zarp_rule_class_special, 3},
      {120000, 0, 0, zarp_recognizer_internal, zarp_rule_class_ordinary, 0},
      {ZARP_RULE_ID_NO_ACTION, 0, 0, zarp_recognizer_internal, zarp_rule_class_ordinary, 0},
      {0x80000000u, 0, 0, zarp_recognizer_common, zarp_rule_class_ordinary, 3},  // negative id
      {7, 4, 2, zarp_recognizer_common, zarp_rule_class_ordinary, 3},
      {90000, 4, 2, zarp_recognizer_common, zarp_rule_class_special, 3},
      {90000, 1, 2, zarp_recognizer_common, zarp_rule_class_file_evidence, 3},
      {7, 0, 1, zarp_recognizer_common, zarp_rule_class_ordinary, 3},
  };
  rb::rules_region_desc d;
  for (size_t i = 0; i < std::size(cases); ++i) {
    d.rules.push_back(rinit_rule(cases[i].id, cases[i].action, cases[i].kind));
    d.groups.push_back({.id = uint32_t(i + 1), .members = {i}});
  }
  use(d);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    zarp_check_result r = rinit(1, 0, int(i + 1));
    EXPECT_EQ(r.detected, 1);
    EXPECT_EQ(r.rule_id, int(c.id));
    EXPECT_EQ(r.recognizer, c.recognizer);
    EXPECT_STREQ(r.recognizer_name, c.recognizer == zarp_recognizer_internal ? "Internal recognizer"
                                                                             : "Common recognizer");
    EXPECT_STREQ(r.rule_name, ("rule-" + std::to_string(c.id)).c_str());
    EXPECT_EQ(r.rule_class, c.rule_class);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(zarp_result_action(&r, 3), c.action_result);
  }
  // In log mode every fired rule is internal, and the action never applies.
  zarp_set_logger_rce();
  zarp_check_result r = rinit(0, 0, 1);
  EXPECT_EQ(r.rule_id, 7);
  EXPECT_EQ(r.recognizer, zarp_recognizer_internal);
  EXPECT_STREQ(r.recognizer_name, "Internal recognizer");
  EXPECT_EQ(zarp_result_action(&r, 3), 0);
}

// ---- request-start walk over the rule groups ----------------------------------

TEST_F(CheckChain, RinitWalkSelectsGroupsAndRules) {
  rb::rules_region_desc d;
  rb::rule_desc per_call = rinit_rule(11);
  per_call.flags = 0;                     // not a request-start rule
  d.rules = {per_call,                    // 0
             rinit_rule(12, 0, 0, 5),     // 1: level 5
             rinit_rule(13, 0, 0, 7),     // 2: level 7
             rinit_rule(14)};             // 3
  d.groups = {{.id = 0, .members = {3}},  // id 0: only through always
              {.id = 'E', .members = {0, 1, 2}},
              {.id = 'F', .always = 1, .members = {2}}};
  use(d);
  struct {
    int min_level, group_key, rule_id;
  } const cases[] = {
      {0, 'E', 12},   // the per-call rule is passed over
      {6, 'E', 13},   // level 5 is below 6; then 13 fires in group 'E'
      {0, 0, 13},     // key 0: only the always group, never group id 0
      {0, -1, 13},    // a negative key selects no id
      {0, 'X', 13},   // unknown key: the always group
      {-5, 'E', 12},  // a negative level asks for everything
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_level << " " << c.group_key);
    EXPECT_EQ(rinit(0, c.min_level, c.group_key).rule_id, c.rule_id);
  }
  // Only the rules tried are timed: with key 'E' and level 0 that is 12 alone.
  zarp_counter_saver_reset();
  rinit(0, 0, 'E');
  EXPECT_EQ(timed_ids(), std::set<uint32_t>{12});
}

TEST_F(CheckChain, RinitRuleNeedsScriptTargetAndFpIndex) {
  rb::rules_region_desc d;
  rb::rule_desc scripted = rinit_rule(21);
  scripted.script_test = {.kind = zarp_test_text, .text = std::string("/b.php")};
  rb::rule_desc indexed = rinit_rule(22);
  indexed.no_fp_check = 0;  // checked against the root's default index
  rb::rule_desc own_index = rinit_rule(23);
  own_index.no_fp_check = 0;  // checked against its own index, which accepts nothing here
  rb::rule_desc empty_fp;
  empty_fp.id = 900;
  empty_fp.mode = "A";
  own_index.index.entries = {{"other.php", {empty_fp}}};
  d.rules = {scripted, indexed, own_index};
  d.groups = {
      {.id = 'S', .members = {0}}, {.id = 'I', .members = {1}}, {.id = 'O', .members = {2}}};
  d.default_index.entries = {{"a.php", {empty_fp}}};
  d.fp_targets = {"/known/fp.php"};
  use(d);

  EXPECT_EQ(rinit(0, 0, 'S').rule_id, 0);  // script a.php does not end with /b.php
  set_script("", "/srv/www/b.php");
  EXPECT_EQ(rinit(0, 0, 'S').rule_id, 21);
  EXPECT_EQ(rinit(0, 0, 'S', "/known/fp.php").rule_id, 0);  // target on a false-positive path
  EXPECT_EQ(rinit(0, 0, 'S', "/other/x.php").rule_id, 21);

  // The default index has an empty-subject rule for a.php: it accepts the
  // request start there, and nowhere else.
  EXPECT_EQ(rinit(0, 0, 'I').rule_id, 22);
  set_script("", "/srv/www/a.php");
  EXPECT_EQ(rinit(0, 0, 'I').rule_id, 0);
  EXPECT_EQ(rinit(0, 0, 'O').rule_id, 23);  // its own index is used, not the default
}

TEST_F(CheckChain, LoopingChainsEnd) {
  rb::rules_region_desc d;
  d.rules = {rinit_rule(31, 0, 0, 9), rinit_rule(32, 0, 0, 9)};
  d.groups = {{.id = 'A', .always = 1, .members = {0}}, {.id = 'B', .always = 1, .members = {1}}};
  use(d);
  // Group 'A''s member links back to itself, and group 'B' back to 'A'.
  zarp_rule_group *a = root_->groups;
  a->members->next = a->members;
  a->next->next = a;
  EXPECT_EQ(rinit(1, 10, 0).recognizer, zarp_recognizer_log);
  EXPECT_EQ(rinit(0, 0, 0).rule_id, 31);
}

// ---- signature database at request start ----------------------------------------

rb::sigdb_rule pd_rule(uint32_t id, int action, uint64_t mask0) {
  rb::sigdb_rule r;
  r.id = id;
  r.action = action;
  r.keys = rb::sigdb_keys{0, 1};
  r.name = "pd-" + std::to_string(id);
  r.mask = {mask0};
  return r;
}

TEST_F(CheckChain, SignatureDatabaseDecidesRequestStart) {
  // Rule groups that would fire if walked.
  rb::rules_region_desc d;
  d.rules = {rinit_rule(41)};
  d.groups = {{.id = 'E', .always = 1, .members = {0}}};
  use(d);

  rb::sigdb_description db;
  db.bitset_template = {uint64_t{1} << 14};
  map_sigdb(db);  // no request-start function
  zarp_check_result r = rinit(0, 0, 'E');
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_EQ(timed_ids(), std::set<uint32_t>{});

  rb::sigdb_function f;
  f.name = "rinit";
  f.rules = {pd_rule(50, 0, uint64_t{1} << 13)};  // needs a bit that is never set
  db.rinit_entry = f;
  map_sigdb(db);
  EXPECT_EQ(rinit(0, 0, 'E').detected, 0);  // nothing fires, still no group walk
  db.rinit_entry->rules.push_back(pd_rule(51, 1, uint64_t{1} << 14));  // file evidence, action 1
  map_sigdb(db);
  zarp_counter_saver_reset();
  r = rinit(0, 0, 'E');
  EXPECT_EQ(r.rule_id, 51);
  EXPECT_STREQ(r.rule_name, "pd-51");
  EXPECT_EQ(r.rule_class, zarp_rule_class_file_evidence);
  EXPECT_EQ(r.recognizer, zarp_recognizer_common);
  EXPECT_EQ(timed_ids(), std::set<uint32_t>{301});

  // The signature half alone neither clears the result nor finishes it.
  zarp_check_result kept{};
  kept.reserved = 9;
  EXPECT_EQ(zarp_pd_database_check_rinit(&kept, 0, 'E', const_cast<char *>(""), 0), 1);
  EXPECT_EQ(kept.rule_id, 51);
  EXPECT_EQ(kept.reserved, 9);
  db.rinit_entry->rules = {pd_rule(52, 4, uint64_t{1} << 14)};  // action 4: no file class
  map_sigdb(db);
  EXPECT_EQ(zarp_pd_database_check_rinit(&kept, 0, 'E', const_cast<char *>(""), 0), 1);
  EXPECT_EQ(kept.rule_id, 52);
  EXPECT_EQ(kept.rule_class, zarp_rule_class_ordinary);

  zarp_pd_database_deinit();
  EXPECT_EQ(zarp_pd_database_check_rinit(&kept, 0, 'E', const_cast<char *>(""), 0), 0);
  EXPECT_EQ(rinit(0, 0, 'E').rule_id, 41);  // no signature database: the groups decide
}

// ---- databases loaded from their files -------------------------------------------

TEST_F(CheckChain, RequestStartOverLoadedDatabases) {
  const std::string opts = zarp_path_opts_dir;
  zarp::testing::scratch_dir::remove_tree(opts);
  for (size_t at = opts.find('/', 1); at != std::string::npos; at = opts.find('/', at + 1))
    mkdir(opts.substr(0, at).c_str(), 0755);
  std::ofstream(zarp_path_rules_lock).put('\n');
  zarp_pd_set_v2_database_paths(zarp_path_pd_db_primary, zarp_path_pd_db_secondary);

  rb::rules_region_desc d;
  d.rules = {rinit_rule(41)};
  d.groups = {{.id = 'E', .members = {0}}};
  std::string error;
  ASSERT_EQ(rb::write_plain_dump(d, zarp_path_rules_secondary, &error), 0) << error;
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  EXPECT_EQ(zarp_database_version, 0);
  EXPECT_EQ(rinit(0, 0, 'E').rule_id, 41);
  zarp_free_global_copy();

  // The signature database is preferred; its request start needs no groups.
  rb::sigdb_description db;
  db.bitset_template = {0};
  rb::sigdb_function f;
  f.name = "rinit";
  f.rules = {pd_rule(51, 0, 0)};
  db.rinit_entry = f;
  ASSERT_EQ(rb::write_sigdb(zarp_path_pd_db_secondary, db, &error), 0) << error;
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  EXPECT_EQ(zarp_database_version, 1);
  EXPECT_EQ(rinit(0, 0, 'E').rule_id, 51);
  zarp_free_global_copy();

  EXPECT_EQ(rinit(0, 0, 'E').detected, 0);  // nothing loaded any more
  zarp::testing::scratch_dir::remove_tree(opts);
}

// ---- per-call check over the rules region ----------------------------------------

// A per-call rule that fires on a subject beginning with prefix.
rb::rule_desc prefix_rule(uint32_t id, const char *prefix, int32_t level = 0) {
  rb::rule_desc r;
  r.id = id;
  r.name = "rule-" + std::to_string(id);
  r.match_mode = zarp_match_prefix;
  r.prefix = prefix;
  r.level = level;
  r.no_fp_check = 1;
  return r;
}

// Writes the autorules list {"*": "all"} and the rule set "all" at the fixed
// per-script rules directory, and loads the list.
void use_script_rules(const rb::script_rules_desc &set) {
  const std::string dir = zarp_path_script_rules_dir;
  zarp::release_autorules();
  zarp::testing::scratch_dir::remove_tree(dir);
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    mkdir(dir.substr(0, at).c_str(), 0755);
  std::string error;
  rb::autorules_desc list;
  list.entries = {{"*", std::string("all")}};
  ASSERT_EQ(rb::write_plain_dump(list, dir + "autorules.slist", &error), 0) << error;
  ASSERT_EQ(rb::write_plain_dump(set, dir + "all.srule", &error), 0) << error;
  zarp_load_script_rules();
  ASSERT_NE(zarp_autorules, nullptr);
}

void drop_script_rules() {
  zarp::release_autorules();
  zarp::testing::scratch_dir::remove_tree(zarp_path_script_rules_dir);
}

class CheckChainPerCall : public CheckChain {
 protected:
  void TearDown() override {
    drop_script_rules();
    CheckChain::TearDown();
  }
  zarp_check_result chain(const char *text, int log_clean, int min_level, int group_key) {
    subject_ = text;
    zarp_check_result r;
    std::memset(&r, 0xA5, sizeof r);
    zarp_check_chain(nullptr, &r, log_clean, "eval", subject_.data(), subject_.size(), min_level,
                     group_key);
    return r;
  }
  std::string subject_;
};

TEST_F(CheckChainPerCall, GroupRulesThenScriptRules) {
  rb::rules_region_desc d;
  rb::rule_desc start = prefix_rule(60, "ev");
  start.flags = zarp_rule_flag_rinit;  // never tried per call
  d.rules = {start, prefix_rule(61, "ev", 3), prefix_rule(62, "ex")};
  d.groups = {{.id = 'E', .members = {0, 1}}, {.id = 'X', .always = 1, .members = {2}}};
  use(d);
  use_script_rules({.rules = {prefix_rule(70, "zz")}});

  zarp_check_result r = chain("eval(1)", 0, 0, 'E');
  EXPECT_EQ(r.rule_id, 61);
  EXPECT_STREQ(r.rule_name, "rule-61");
  EXPECT_EQ(r.recognizer, zarp_recognizer_common);
  EXPECT_EQ(subject_, "Eval(1)");  // the rule marks the subject
  EXPECT_EQ(timed_ids(), std::set<uint32_t>{61});

  EXPECT_EQ(chain("eval(1)", 1, 4, 'E').recognizer, zarp_recognizer_log);  // level 3 < 4
  EXPECT_EQ(chain("exec", 0, 0, 0).rule_id, 62);                           // the always group
  r = chain("zzz", 0, 0, 'E');  // no group rule: the per-script rules
  EXPECT_EQ(r.rule_id, 70);
  EXPECT_STREQ(r.rule_name, "rule-70");
  EXPECT_TRUE(timed_ids().count(70));
  r = chain("none", 0, 0, 'E');
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.recognizer_name, nullptr);
}

TEST_F(CheckChainPerCall, NoRulesLoaded) {
  zarp_check_result r = chain("eval(1)", 0, 0, 'E');
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.rule_id, 0);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.rule_name, nullptr);
  r = chain("eval(1)", 1, 0, 'E');
  EXPECT_EQ(r.recognizer, zarp_recognizer_log);
}

// ---- per-call check over the signature database -----------------------------------

class PdCheck : public CheckChainPerCall {
 protected:
  void SetUp() override {
    CheckChainPerCall::SetUp();
    zarp_queue_buffer_init(0);
    zarp_queue_buffer_add('f');
  }
  // The mapped database's function named name.
  static const zarp_pd_func *entry(const char *name) {
    static std::string wanted;
    static const zarp_pd_func *found;
    wanted = name;
    found = nullptr;
    zarp_pd_database_func_foreach([](const char *n, const char *, int, int, const zarp_pd_func *e) {
      if (n != nullptr && wanted == n) found = e;
    });
    return found;
  }
  zarp_check_result check(const char *func, const char *text, int log_clean = 0) {
    subject_ = text;
    zarp_check_result r;
    std::memset(&r, 0xA5, sizeof r);
    zarp_pd_database_check(&r, entry(func), subject_.data(), subject_.size(), log_clean, 0, 'E');
    return r;
  }
};

constexpr uint64_t bit(int b) { return uint64_t{1} << b; }

rb::sigdb_function pd_function(const char *name, uint8_t code, std::vector<rb::sigdb_rule> rules) {
  rb::sigdb_function f;
  f.name = name;
  f.code = code;
  f.rules = std::move(rules);
  return f;
}

TEST_F(PdCheck, SignatureRulesQueueMarkingAndScriptRules) {
  use_script_rules({.rules = {prefix_rule(70, "zz")}});
  rb::sigdb_description db;
  db.bitset_template = {bit(1) | bit(3) | bit(14)};
  rb::sigdb_function excluded = pd_function("excluded", 'x', {});
  excluded.exclusions = {{.bit = 40, .mask = {}}};  // applies always: clears bit 1
  db.functions = {
      pd_function("param_rule", 'e', {pd_rule(81, 0, bit(3))}),
      pd_function("plain_rule", 0xE0, {pd_rule(82, 0, bit(1))}),
      pd_function("file_rule", 'f', {pd_rule(83, 2, bit(14))}),
      pd_function("internal", 'i', {pd_rule(120001, 0, bit(1))}),
      pd_function("no_rule", 'n', {pd_rule(84, 0, bit(20))}),
      excluded,
  };
  map_sigdb(db);

  zarp_check_result r = check("param_rule", "zzz");
  EXPECT_EQ(r.rule_id, 81);
  EXPECT_STREQ(r.rule_name, "pd-81");
  EXPECT_EQ(r.rule_class, zarp_rule_class_ordinary);
  EXPECT_STREQ(zarp_queue_buffer_string(), "F|");  // parameter evidence marks the queue
  EXPECT_EQ(timed_ids(), std::set<uint32_t>{400 + 'e'});

  zarp_queue_buffer_init(0);
  zarp_queue_buffer_add('f');
  zarp_counter_saver_reset();
  r = check("plain_rule", "zzz");
  EXPECT_EQ(r.rule_id, 82);
  EXPECT_STREQ(zarp_queue_buffer_string(), "f|");
  EXPECT_EQ(timed_ids(), std::set<uint32_t>{400 - 0x20});  // the code byte is signed

  r = check("file_rule", "x");
  EXPECT_EQ(r.rule_id, 83);
  EXPECT_EQ(r.rule_class, zarp_rule_class_file_evidence);
  r = check("internal", "x");
  EXPECT_EQ(r.recognizer, zarp_recognizer_internal);
  EXPECT_STREQ(r.recognizer_name, "Internal recognizer");

  // No signature rule: bit 1 asks for the per-script rules...
  r = check("no_rule", "zzz");
  EXPECT_EQ(r.rule_id, 70);
  EXPECT_EQ(r.recognizer, zarp_recognizer_common);
  // ...unless an exclusion record cleared it.
  r = check("excluded", "zzz", 1);
  EXPECT_EQ(r.recognizer, zarp_recognizer_log);
  EXPECT_EQ(r.rule_id, 0);

  // Without a mapped database nothing fires, and an entry kept from the
  // released mapping is not read.
  const zarp_pd_func *stale = entry("no_rule");
  zarp_pd_database_deinit();
  subject_ = "zzz";
  zarp_pd_database_check(&r, stale, subject_.data(), subject_.size(), 0, 0, 'E');
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.rule_id, 0);
}

// ---- RCE-logger log mode ----------------------------------------------------------

TEST(RceLogMode, PerThread) {
  zarp_reset_logger_rce();
  EXPECT_EQ(zarp_is_rce_logger_log_mode(), 0);
  zarp_set_logger_rce();
  EXPECT_EQ(zarp_is_rce_logger_log_mode(), 1);
  int seen_at_start = -1, seen_after_set = -1;
  std::thread other([&] {
    seen_at_start = zarp_is_rce_logger_log_mode();
    zarp_set_logger_rce();
    zarp_reset_logger_rce();
    zarp_set_logger_rce();
    seen_after_set = zarp_is_rce_logger_log_mode();
  });
  zarp_reset_logger_rce();  // runs alongside the other thread
  other.join();
  EXPECT_EQ(seen_at_start, 0);
  EXPECT_EQ(seen_after_set, 1);
  EXPECT_EQ(zarp_is_rce_logger_log_mode(), 0);
}

// Threads toggle their modes at once, each in its own rhythm: every thread
// only ever sees the mode it set last, whatever the others do meanwhile.
TEST(RceLogMode, ManyThreadsAtOnceEachSeeOnlyTheirOwn) {
  constexpr int kThreads = 8, kRounds = 20000;
  zarp_set_logger_rce();
  std::atomic<int> ready{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      int expected = zarp_is_rce_logger_log_mode();  // off on a new thread
      if (expected != 0) wrong.fetch_add(1);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        if ((i / (t + 1)) % 2 == 0) {
          zarp_set_logger_rce();
          expected = 1;
        } else {
          zarp_reset_logger_rce();
          expected = 0;
        }
        if (zarp_is_rce_logger_log_mode() != expected) wrong.fetch_add(1);
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(zarp_is_rce_logger_log_mode(), 1);  // this thread's mode, untouched
  zarp_reset_logger_rce();
}

}  // namespace
