// Default recognizer: the rule-match steps by rule kind, file-evidence modes, marking and the
// false-positive index, and the per-script rule sets.
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/engine/engine_test_support.h"
#include "lib/rules/script_rules.h"
#include "lib/util/failing_alloc.h"
#include "lib/util/fixed_paths.h"
#include "tests/support/allocation_sweep.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "zarp/danger.h"
#include "zarp/diag.h"
#include "zarp/engine.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::engine::testing::compile;
using zarp::engine::testing::compiled;
using zarp::engine::testing::odd_storage;
using zarp::engine::testing::set_params;
using zarp::engine::testing::set_script;
using zarp::testing::scratch_dir;

// The default index built in load() and the autorules list written in ScriptRecognizer::SetUp()
// spell this path out again, so a change here has to be made there too.
constexpr char kScript[] = "/site/s.php";
// Given to each loaded region as its one false-positive path. No file is created below it; the
// tests only build parameter and script names from it.
constexpr char kFpDir[] = "/nonexistent-fp/dir";

using names = std::vector<std::string>;

rb::regex re(const char *source) { return rb::regex{.source = source}; }

// A pattern that every subject passes (anchored, it matches the empty start).
rb::regex any() { return re(""); }

// ---- running one rule --------------------------------------------------------

struct run_result {
  int matched;
  std::string subject;  // the subject after the call
};

// Works on a private copy because a match may upper-case the first byte in place. The caller's
// string stays as it was, and the changed copy is handed back for comparison.
run_result run(const zarp_rule *rule, const std::string &subject, const char *func) {
  std::string s = subject;
  const int matched = zarp_default_recognizer_rule_match(rule, s.data(), s.size(), func);
  return {matched, s};
}

// Runs the rule as built and a copy of it at an odd address (its function map
// copied to an odd address too, as a region from the rules tool may place
// them); both must give the same answer and leave the same subject.
run_result run_everywhere(const zarp_rule *rule, const std::string &subject, const char *func) {
  const run_result aligned = run(rule, subject, func);
  // Must outlive the second run, since both the moved rule and its moved function map lie in it.
  odd_storage storage(1024);
  zarp_rule copy;
  // The copy is shallow: patterns, strings and the next link still point into the original region,
  // and only the function map is moved as well.
  std::memcpy(&copy, rule, sizeof copy);
  // A rule without a function map keeps its null pointer. The map is copied after the aligned run,
  // so it carries whatever that run's lookup left in its ref field.
  if (copy.func_names != nullptr) copy.func_names = storage.put(3, *copy.func_names);
  const run_result odd = run(storage.put(41, copy), subject, func);
  EXPECT_EQ(odd.matched, aligned.matched) << "rule at an odd address, subject " << subject;
  EXPECT_EQ(odd.subject, aligned.subject) << "rule at an odd address";
  return aligned;
}

// ---- a loaded rules region with one request context ----------------------

class DefaultRecognizer : public ::testing::Test {
 protected:
  // The marker directory has to exist before mark() writes into it. Only /site/evil.php is marked,
  // so any other path used in these tests counts as unmarked unless a test marks it.
  void SetUp() override {
    ASSERT_EQ(::mkdir(scratch_.file("markers").c_str(), 0755), 0);
    markers_ = scratch_.file("markers");
    zarp_set_malware_directory_config(markers_.c_str());
    mark("/site/evil.php");
    set_script("t1", kScript);
  }
  // These globals are process-wide and point into image_, into markers_ or at locals of a test
  // body. They are cleared here, while the fixture still exists, so that no later test follows a
  // pointer to something already gone.
  void TearDown() override {
    zarp::engine::testing::clear_request();
    zarp_set_malware_directory_config(nullptr);
    zarp_exclude_pattern = nullptr;
    zarp_global_root = nullptr;
    zarp_default_index = nullptr;
    zarp_fp_targets = nullptr;
    zarp_cur_wl_ids = nullptr;
    zarp_wl_api_ver = 3;
  }

  // Marks path as dangerous: a marker entry named after its digest.
  void mark(const std::string &path) {
    // Room for the 64 hex digits of a SHA-256 digest and the terminating zero.
    char name[65] = {};
    zarp_make_sha256_ex(path.data(), path.size(), name);
    scratch_.write(std::string("markers/") + name, "");
  }

  // Loads a region holding rule (and every other rule given) with a default
  // index that accepts "fp-subject" (any case) for the script, and the
  // false-positive path kFpDir. Returns the first rule.
  const zarp_rule *load(const rb::rule_desc &rule, std::vector<rb::rule_desc> more = {}) {
    // The rule under test goes in first, so it becomes root->rules, and the others follow through
    // its next links. Loading again replaces image_, so a rule from an earlier load() must not be
    // used after the next one.
    rb::rules_region_desc d;
    d.rules.push_back(rule);
    for (rb::rule_desc &r : more) d.rules.push_back(std::move(r));
    // Matching in any case matters here: marking turns "fp-subject" into "Fp-subject" before the
    // index is asked, and the index still has to accept it.
    d.default_index = {
        .entries = {{"/site/s.php", {{.id = 900, .mode = "P", .pattern = re("(?i)fp-subject")}}}}};
    d.fp_targets = {kFpDir};
    image_ = rb::build_image(d);
    EXPECT_TRUE(image_) << image_.error();
    if (!image_) return nullptr;
    // The index and the path set are members of the root inside the image, so all three globals
    // stay valid just as long as image_ does.
    auto *root = static_cast<zarp_global_data *>(
        brp_get_pointer_with_number(image_.data(), zarp_rules_root_number));
    zarp_global_root = root;
    zarp_default_index = &root->default_index;
    zarp_fp_targets = &root->fp_targets;
    return root->rules;
  }

  // The answer for one rule, checked at an odd address too.
  int match(const rb::rule_desc &rule, const std::vector<std::string> &params, const char *func,
            const std::string &subject = "subject") {
    // Each call builds a new region, so nothing a former case left behind, such as a remembered
    // function lookup, reaches the next one.
    const zarp_rule *r = load(rule);
    // No case expects -1, so a region that cannot be built fails the comparison instead of passing
    // as "no match".
    if (r == nullptr) return -1;
    set_params(params);
    return run_everywhere(r, subject, func).matched;
  }

  scratch_dir scratch_{"default_recognizer"};
  // Kept as a member so that the pointer handed to the malware directory setting stays valid until
  // TearDown() clears it.
  std::string markers_;
  // Backs the rule, the default index and the path set that the globals refer to.
  rb::region_image image_;
};

// ---- usable rule, whitelist, subject test ---------------------------------

TEST_F(DefaultRecognizer, SubjectTestByMatchMode) {
  // Mode 0, the default, tests the pattern, mode 1 the prefix, and other values the first byte:
  // mode 77 with 'x' gives the same answer as mode 2. An absent or empty prefix or pattern fails
  // instead of matching everything. An empty subject counts as having first byte 0, so it fails
  // for 'x' but passes a rule whose first_char is left at 0. With no_fp_check = 1 the index has no
  // say, so the answer shows the subject test alone.
  struct Case {
    const char *what;
    rb::rule_desc rule;
    std::string subject;
    int expected;
  } cases[] = {
      {"pattern matches", {.id = 1, .pattern = re("ab"), .no_fp_check = 1}, "abc", 1},
      {"pattern is anchored", {.id = 1, .pattern = re("ab"), .no_fp_check = 1}, "xab", 0},
      {"pattern mode without pattern", {.id = 1, .no_fp_check = 1}, "abc", 0},
      {"pattern size 0", {.id = 1, .pattern = rb::regex{.source = "", .size_field = 0}}, "a", 0},
      {"prefix", {.id = 1, .no_fp_check = 1, .prefix = "ab", .match_mode = 1}, "abc", 1},
      {"prefix equal to the subject",
       {.id = 1, .no_fp_check = 1, .prefix = "ab", .match_mode = 1},
       "ab",
       1},
      {"prefix longer than the subject",
       {.id = 1, .no_fp_check = 1, .prefix = "abc", .match_mode = 1},
       "ab",
       0},
      {"prefix elsewhere", {.id = 1, .no_fp_check = 1, .prefix = "ab", .match_mode = 1}, "xab", 0},
      {"prefix mode ignores the pattern",
       {.id = 1, .pattern = re("zz"), .no_fp_check = 1, .prefix = "ab", .match_mode = 1},
       "abc",
       1},
      {"prefix absent", {.id = 1, .no_fp_check = 1, .match_mode = 1}, "abc", 0},
      {"prefix empty", {.id = 1, .no_fp_check = 1, .prefix = "", .match_mode = 1}, "abc", 0},
      {"first byte", {.id = 1, .no_fp_check = 1, .first_char = 'x', .match_mode = 2}, "xyz", 1},
      {"first byte differs",
       {.id = 1, .no_fp_check = 1, .first_char = 'x', .match_mode = 2},
       "yx",
       0},
      {"empty subject, first byte x",
       {.id = 1, .no_fp_check = 1, .first_char = 'x', .match_mode = 2},
       "",
       0},
      {"empty subject, first byte 0", {.id = 1, .no_fp_check = 1, .match_mode = 2}, "", 1},
      {"any other mode tests the first byte",
       {.id = 1, .no_fp_check = 1, .first_char = 'x', .match_mode = 77},
       "x",
       1},
  };
  for (const Case &c : cases) EXPECT_EQ(match(c.rule, {}, "f", c.subject), c.expected) << c.what;
}

// Only subject_len bytes take part, not the whole text. (Digits: a match's
// marking leaves the text as it is.)
TEST_F(DefaultRecognizer, SubjectLengthBoundsTheTest) {
  // The $ makes the length visible: with 3 bytes the subject is "123" and ends after the 3, while
  // with 4 bytes the 4 stands in the way. The second rule shows the same for prefixes, as "123"
  // does not fit into 2 bytes.
  const zarp_rule *pattern = load({.id = 1, .pattern = re("123$"), .no_fp_check = 1},
                                  {{.id = 2, .no_fp_check = 1, .prefix = "123", .match_mode = 1}});
  ASSERT_NE(pattern, nullptr);
  const zarp_rule *prefix = pattern->next;
  char text[] = "1234";
  EXPECT_EQ(zarp_default_recognizer_rule_match(pattern, text, 3, "f"), 1);
  EXPECT_EQ(zarp_default_recognizer_rule_match(pattern, text, 4, "f"), 0);
  EXPECT_EQ(zarp_default_recognizer_rule_match(prefix, text, 2, "f"), 0);
  EXPECT_EQ(zarp_default_recognizer_rule_match(prefix, text, 3, "f"), 1);
  // A null rule or a null subject is answered with no match, even though the length given is 3.
  EXPECT_EQ(zarp_default_recognizer_rule_match(nullptr, text, 3, "f"), 0);
  EXPECT_EQ(zarp_default_recognizer_rule_match(prefix, nullptr, 3, "f"), 0);
}

// PCRE takes an int length: a longer subject is tested over its first
// INT_MAX bytes, not over a length wrapped to a negative or smaller number.
TEST_F(DefaultRecognizer, SubjectLongerThanPcreTakes) {
  // Mode 2 marks the subject and then asks the index too, so the over-long length passes through
  // both the rule's pattern and the index.
  const zarp_rule *r = load({.id = 1, .pattern = re("ab"), .no_fp_check = 2});
  ASSERT_NE(r, nullptr);
  // 2147483649 bytes, two more than INT_MAX. Cast to a 32-bit int it would become -2147483647.
  const size_t len = (size_t{1} << 31) + 1;  // as an int: negative
  // MAP_NORESERVE allows a mapping of 2 GiB without reserving swap for it. The extra byte leaves a
  // zero after the subject's end.
  void *area = ::mmap(nullptr, len + 1, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char *subject = static_cast<char *>(area);
  std::memcpy(subject, "ab", 2);  // untouched pages read as zero bytes
  EXPECT_EQ(zarp_default_recognizer_rule_match(r, subject, len, "f"), 1);
  // Marking writes through the caller's pointer, so the first byte of the mapping itself changes.
  EXPECT_EQ(subject[0], 'A');
  ::munmap(area, len + 1);
}

TEST_F(DefaultRecognizer, WhitelistedRuleNeverMatches) {
  const rb::rule_desc rule{.id = 7, .pattern = any(), .no_fp_check = 1};
  // The entries not listed are zero. With {9, 7} rule 7 is found in the second slot; with {9, 6}
  // it is not listed and matches; with {0, 6} the zero in the first slot exempts the script
  // although 7 is missing.
  uint32_t ids[ZARP_WL_V3_IDS] = {9, 7};
  // The global points at this local array, so the edits below take effect without setting it
  // again. TearDown() drops the pointer.
  zarp_cur_wl_ids = ids;
  EXPECT_EQ(match(rule, {}, "f"), 0);
  ids[1] = 6;
  EXPECT_EQ(match(rule, {}, "f"), 1);
  ids[0] = 0;  // the script is exempt from every rule
  EXPECT_EQ(match(rule, {}, "f"), 0);
}

// ---- file-marker rules ------------------------------------------------------

TEST_F(DefaultRecognizer, FileMarkerRules) {
  // The exclusion global borrows this compiled pattern, so the object has to stay alive for as
  // long as rules are matched.
  compiled excluded = compile("excluded");
  zarp_exclude_pattern = excluded.get();
  // Both kinds look for a marked parameter. Kind 2 also accepts a parameter that the exclusion
  // pattern finds, which is why /site/excluded.php gives 0 for kind 1 and 1 for kind 2 without any
  // marker.
  const rb::rule_desc kind1{.id = 1, .pattern = any(), .kind = 1};
  const rb::rule_desc kind2{.id = 1, .pattern = any(), .kind = 2};
  // Takes the rule by value, so each variant starts from an unchanged base rule.
  auto with = [](rb::rule_desc r, auto edit) {
    edit(r);
    return r;
  };
  const rb::rule_desc limited =
      with(kind2, [](rb::rule_desc &r) { r.func_names = names{"include"}; });
  // A suffix set is an added condition: one parameter has to be marked and one, not necessarily
  // the same, has to end with a member of the set.
  const rb::rule_desc by_suffix = with(kind1, [](rb::rule_desc &r) { r.arg_set = names{".sh"}; });
  // A relative name is resolved against the script's directory: "evil.php" called from /site/s.php
  // becomes the marked /site/evil.php. A rule that asks for a function map but has none fails,
  // whereas a map that is not asked for is ignored. For the suffix set ".sh", the four bytes of
  // "a.sh" are too short to be looked up, while the five of "ab.sh" are enough.
  struct Case {
    const char *what;
    rb::rule_desc rule;
    std::vector<std::string> params;
    const char *func;
    int expected;
  } cases[] = {
      {"marked parameter", kind1, {"/site/evil.php"}, "include", 1},
      {"marked parameter, relative to the script", kind1, {"x", "evil.php"}, "include", 1},
      {"nothing marked", kind1, {"/site/clean.php"}, "include", 0},
      {"kind 1 ignores the exclusion list", kind1, {"/site/excluded.php"}, "include", 0},
      {"kind 2: marked parameter", kind2, {"/site/evil.php"}, "include", 1},
      {"kind 2: excluded parameter", kind2, {"/site/excluded.php"}, "include", 1},
      {"kind 2: neither", kind2, {"/site/clean.php"}, "include", 0},
      {"no parameters", kind2, {}, "include", 0},
      {"listed function", limited, {"/site/evil.php"}, "include", 1},
      {"function not listed", limited, {"/site/evil.php"}, "require", 0},
      {"no function name", limited, {"/site/evil.php"}, nullptr, 0},
      {"map asked for but absent",
       with(kind2, [](rb::rule_desc &r) { r.has_func_names = 1; }),
       {"/site/evil.php"},
       "include",
       0},
      {"map present but not asked for",
       with(limited, [](rb::rule_desc &r) { r.has_func_names = 0; }),
       {"/site/evil.php"},
       "x",
       1},
      {"suffix set: no member ends a parameter", by_suffix, {"/site/evil.php"}, "include", 0},
      {"suffix set: short parameters are not looked up",
       by_suffix,
       {"/site/evil.php", "a.sh"},
       "include",
       0},
      {"suffix set: member ends a parameter", by_suffix, {"/site/evil.php", "ab.sh"}, "include", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(match(c.rule, c.params, c.func), c.expected) << c.what;
}

TEST_F(DefaultRecognizer, FileMarkersNeedMalwareDirectoryAndScript) {
  const rb::rule_desc kind1{.id = 1, .pattern = any(), .kind = 1};
  // Shows that the rule matches with both conditions met, so that each 0 below comes from the one
  // condition taken away.
  EXPECT_EQ(match(kind1, {"/site/evil.php"}, "include"), 1);
  set_script("t1", nullptr);
  EXPECT_EQ(match(kind1, {"/site/evil.php"}, "include"), 0) << "no script";
  // The script is put back before the directory is removed, so that only one of the two is missing
  // at a time.
  set_script("t1", kScript);
  zarp_set_malware_directory_config(nullptr);
  EXPECT_EQ(match(kind1, {"/site/evil.php"}, "include"), 0) << "no malware directory";
}

// Marker rules end at their own tests: no marking, no false-positive index.
TEST_F(DefaultRecognizer, FileMarkerRulesNeitherMarkNorConsultTheIndex) {
  // Mode 2 and the suffix set would each turn the subject into "Fp-subject" in a parameter rule,
  // and the default index would then reject the match. An answer of 1 with the subject unchanged
  // shows that neither step ran.
  const zarp_rule *r =
      load({.id = 1, .pattern = any(), .no_fp_check = 2, .kind = 1, .arg_set = names{".php"}});
  ASSERT_NE(r, nullptr);
  set_params({"/site/evil.php"});
  const run_result got = run_everywhere(r, "fp-subject", "include");
  EXPECT_EQ(got.matched, 1);
  EXPECT_EQ(got.subject, "fp-subject");
}

// ---- parameter rules --------------------------------------------------------

TEST_F(DefaultRecognizer, ParameterRuleSteps) {
  // An empty pattern and mode 1 let the subject pass and keep the index out, so each case below
  // turns only on the test that it adds.
  const rb::rule_desc base{.id = 1, .pattern = any(), .no_fp_check = 1};
  auto with = [&base](auto edit) {
    rb::rule_desc r = base;
    edit(r);
    return r;
  };
  // Every other test here is set to fail: the script does not end with ".inc", no parameter ends
  // with "never", and flags 8 alone clears every call. A match therefore shows that a rule with
  // mail_check = 1 is decided by the mail heuristic only.
  const rb::rule_desc mail = with([](rb::rule_desc &r) {
    r.mail_check = 1;
    r.script_test = {.kind = 1, .text = ".inc"};  // would fail
    r.value_suffix = "never";
    r.flags = 8;
  });
  const rb::rule_desc prefix_test =
      with([](rb::rule_desc &r) { r.param_test = {.kind = 1, .text = "http:"}; });
  const rb::rule_desc prefix_first = with([](rb::rule_desc &r) {
    r.param_test = {.kind = 1, .text = "http:"};
    r.flags = 2;
  });
  // Kind 1 means a suffix for script_test but a prefix for the parameter tests. Kind 2 is a
  // pattern that may match anywhere in the parameter, and a test of kind 3 is passed over. A test
  // that needs a parameter fails when there is none, while an empty value suffix asks for nothing.
  // In the short suffix-set case even ".php" itself fails, being only four bytes long.
  struct Case {
    const char *what;
    rb::rule_desc rule;
    std::vector<std::string> params;
    const char *func;
    int expected;
  } cases[] = {
      {"no further tests", base, {}, "f", 1},
      {"mail heuristic alone decides", mail, {}, "mail", 1},
      {"mail heuristic: not mail", mail, {"smtp.example", "80"}, "fsockopen", 0},
      {"mail heuristic: mail port", mail, {"smtp.example", "25"}, "fsockopen", 1},
      {"mail heuristic: no function name", mail, {}, nullptr, 0},
      {"mail_check other than 1 is no mail rule",
       with([](rb::rule_desc &r) { r.mail_check = 2; }),
       {},
       "strlen",
       1},
      {"script ends with the text",
       with([](rb::rule_desc &r) { r.script_test = {.kind = 1, .text = ".php"}; }),
       {},
       "f",
       1},
      {"script does not end with the text",
       with([](rb::rule_desc &r) { r.script_test = {.kind = 1, .text = ".inc"}; }),
       {},
       "f",
       0},
      {"value suffix ends some parameter",
       with([](rb::rule_desc &r) { r.value_suffix = ".php"; }),
       {"a", "/x/y.php"},
       "f",
       1},
      {"value suffix longer than the parameters",
       with([](rb::rule_desc &r) { r.value_suffix = ".php"; }),
       {"php"},
       "f",
       0},
      {"value suffix without parameters",
       with([](rb::rule_desc &r) { r.value_suffix = ".php"; }),
       {},
       "f",
       0},
      {"empty value suffix is no test",
       with([](rb::rule_desc &r) { r.value_suffix = ""; }),
       {},
       "f",
       1},
      {"parameter prefix: any parameter", prefix_test, {"x", "http://e"}, "f", 1},
      {"parameter prefix: none", prefix_test, {"x", "ftp://e"}, "f", 0},
      {"parameter prefix: no parameters", prefix_test, {}, "f", 0},
      {"parameter prefix with flags: first parameter only",
       prefix_first,
       {"x", "http://e"},
       "f",
       0},
      {"parameter prefix with flags: first parameter", prefix_first, {"http://e", "x"}, "f", 1},
      {"parameter pattern, unanchored",
       with([](rb::rule_desc &r) { r.param_test = {.kind = 2, .pattern = re("evil")}; }),
       {"an evil one"},
       "f",
       1},
      {"parameter pattern fails",
       with([](rb::rule_desc &r) { r.param_test = {.kind = 2, .pattern = re("evil")}; }),
       {"good"},
       "f",
       0},
      {"parameter test of another kind is none",
       with([](rb::rule_desc &r) { r.param_test = {.kind = 3, .text = "zz"}; }),
       {},
       "f",
       1},
      {"first-parameter test",
       with([](rb::rule_desc &r) { r.param0_test = {.kind = 1, .text = "a"}; }),
       {"abc"},
       "f",
       1},
      {"first-parameter test fails",
       with([](rb::rule_desc &r) { r.param0_test = {.kind = 1, .text = "a"}; }),
       {"x", "abc"},
       "f",
       0},
      {"second-parameter test",
       with([](rb::rule_desc &r) { r.param1_test = {.kind = 1, .text = "b"}; }),
       {"x", "bc"},
       "f",
       1},
      {"second parameter missing",
       with([](rb::rule_desc &r) { r.param1_test = {.kind = 1, .text = "b"}; }),
       {"bc"},
       "f",
       0},
      {"listed function",
       with([](rb::rule_desc &r) {
         r.func_names = names{"eval", "system"};
       }),
       {},
       "system",
       1},
      {"function not listed",
       with([](rb::rule_desc &r) { r.func_names = names{"eval"}; }),
       {},
       "system",
       0},
      {"function map without a name",
       with([](rb::rule_desc &r) { r.func_names = names{"eval"}; }),
       {},
       nullptr,
       0},
      {"suffix set",
       with([](rb::rule_desc &r) { r.arg_set = names{".php"}; }),
       {"x", "/x/y.php"},
       "f",
       1},
      {"suffix set: short parameter",
       with([](rb::rule_desc &r) { r.arg_set = names{".php"}; }),
       {"y.ph", ".php"},
       "f",
       0},
      {"suffix set: no parameters",
       with([](rb::rule_desc &r) { r.arg_set = names{".php"}; }),
       {},
       "f",
       0},
  };
  for (const Case &c : cases) EXPECT_EQ(match(c.rule, c.params, c.func), c.expected) << c.what;
}

// The function map remembers its last lookup in its ref field.
TEST_F(DefaultRecognizer, FunctionMapRemembersTheLookup) {
  const zarp_rule *r =
      load({.id = 1, .pattern = any(), .no_fp_check = 1, .func_names = names{"eval"}});
  ASSERT_NE(r, nullptr);
  // Matching writes into the loaded region: after a hit, ref holds the address that a direct
  // lookup in the same map returns.
  EXPECT_EQ(run(r, "s", "eval").matched, 1);
  EXPECT_EQ(r->func_names->ref, map_get_(&r->func_names->base, "eval"));
  EXPECT_NE(r->func_names->ref, nullptr);
  EXPECT_EQ(run(r, "s", "exec").matched, 0);
  // A miss sets ref back to null, so the pointer from the earlier hit does not linger.
  EXPECT_EQ(r->func_names->ref, nullptr);
}

// Each file-evidence mode against five calls: a plain one, a read-only open,
// a writing open, a parameter on a false-positive path, and the same with the
// script on such a path too. Bit 1 decides before bit 0, bit 0 before bit 2.
TEST_F(DefaultRecognizer, FileEvidenceModes) {
  const std::string fp_param = std::string(kFpDir) + "/a.txt";
  const std::string fp_script = std::string(kFpDir) + "/s.php";
  // The script is part of the call because some modes treat a false-positive parameter differently
  // according to where the script lies.
  struct Call {
    const char *func;
    std::vector<std::string> params;
    std::string script;
  } calls[] = {
      {"file_put_contents", {"/site/x.txt"}, kScript},
      {"fopen", {"/site/x.txt", "rb"}, kScript},
      {"fopen", {"/site/x.txt", "r+"}, kScript},
      {"include", {fp_param}, kScript},
      {"include", {fp_param}, fp_script},
  };
  // A 0 means the call was cleared. Bit 1 (2) clears any parameter on a false-positive path and
  // ignores how files are opened. Bit 0 (1) clears read-only opens, and such a parameter only if
  // the script is on such a path too. Bit 2 (4) clears both without looking at the script. So 3
  // and 6 answer like 2, 5 like 1, and 12 like 4.
  struct Case {
    int32_t flags;
    int expected[5];
  } cases[] = {
      {0, {1, 1, 1, 1, 1}},  // no file evidence asked for
      {8, {0, 0, 0, 0, 0}},  // request-start bit alone: no mode
      {2, {1, 1, 1, 0, 0}},  {1, {1, 0, 1, 1, 0}},  {4, {1, 0, 1, 0, 0}},
      {3, {1, 1, 1, 0, 0}},  {5, {1, 0, 1, 1, 0}},  {6, {1, 1, 1, 0, 0}},
      {12, {1, 0, 1, 0, 0}}, {-1, {1, 1, 1, 1, 1}},  // negative: no mode
  };
  for (const Case &c : cases) {
    for (size_t i = 0; i < std::size(calls); ++i) {
      // Set anew for each call because match() does not touch the script. The default index is
      // keyed by script as well, but mode 1 keeps it out of the answer.
      set_script("t1", calls[i].script.c_str());
      EXPECT_EQ(match({.id = 1, .pattern = any(), .no_fp_check = 1, .flags = c.flags},
                      calls[i].params, calls[i].func),
                c.expected[i])
          << "flags " << c.flags << ", call " << i;
    }
  }
}

TEST_F(DefaultRecognizer, ReadOnlyOpens) {
  // Only the exact modes "r" and "rb" count as read-only, and only for fopen and fopen64. "rt",
  // "rb+", a missing mode, the cut name "fope" and a null name are all treated as no read-only
  // open, so the rule still matches.
  struct Case {
    const char *func;
    std::vector<std::string> params;
    int expected;  // under flag bit 2, with no false-positive path
  } cases[] = {
      {"fopen", {"/site/x", "r"}, 0},   {"fopen", {"/site/x", "rb"}, 0},
      {"fopen64", {"/site/x", "r"}, 0}, {"fopen", {"/site/x", "rt"}, 1},
      {"fopen", {"/site/x", "rb+"}, 1}, {"fopen", {"/site/x", "w"}, 1},
      {"fopen", {"/site/x"}, 1},        {"fope", {"/site/x", "r"}, 1},
      {"file", {"/site/x", "r"}, 1},    {nullptr, {"/site/x", "r"}, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(match({.id = 1, .pattern = any(), .no_fp_check = 1, .flags = 4}, c.params, c.func),
              c.expected)
        << (c.func ? c.func : "(null)") << " " << (c.params.size() > 1 ? c.params[1] : "");
}

// With bit 0, a parameter on a false-positive path clears the call only when
// the script is on one too; an unknown script counts as on one.
TEST_F(DefaultRecognizer, FalsePositivePathWithoutScript) {
  // With the script known to be /site/s.php the same call matches, as the fourth column for flags
  // 1 in FileEvidenceModes shows.
  set_script("t1", nullptr);
  EXPECT_EQ(match({.id = 1, .pattern = any(), .no_fp_check = 1, .flags = 1},
                  {std::string(kFpDir) + "/a.txt"}, "include"),
            0);
}

// ---- marking and the false-positive index ------------------------------------

TEST_F(DefaultRecognizer, MarkingAndFalsePositiveIndex) {
  // The key "s.php" has no directory, yet it applies to /site/s.php. The pattern is
  // case-sensitive, unlike the one in the default index, so it accepts "own-subject" but not the
  // marked "Own-subject".
  const rb::index_desc own{
      .entries = {{"s.php", {{.id = 901, .mode = "P", .pattern = re("own-subject")}}}}};
  // By no_fp_check, 0 leaves the subject alone and asks the index, 1 marks and skips the index,
  // and 2 marks and then asks. A suffix set causes marking even in mode 0. The rule's own index,
  // if there is one, is asked instead of the default one. Marking comes after the other tests, so
  // a rule stopped by its value suffix leaves "abc" unchanged, and it comes before the index,
  // which therefore sees the changed byte.
  struct Case {
    const char *what;
    rb::rule_desc rule;
    std::string subject;
    int expected;
    // The subject expected after the call. It can differ from the input even when the answer is 0,
    // because a rejection by the index does not undo the marking.
    std::string after;
  } cases[] = {
      {"default index accepts: no match",
       {.id = 1, .pattern = any()},
       "fp-subject",
       0,
       "fp-subject"},
      {"default index does not accept", {.id = 1, .pattern = any()}, "other", 1, "other"},
      {"own index replaces the default one",
       {.id = 1, .pattern = any(), .index = own},
       "fp-subject",
       1,
       "fp-subject"},
      {"own index accepts",
       {.id = 1, .pattern = any(), .index = own},
       "own-subject",
       0,
       "own-subject"},
      {"mode 1: marked, matched without the index",
       {.id = 1, .pattern = any(), .no_fp_check = 1},
       "fp-subject",
       1,
       "Fp-subject"},
      {"mode 2: marked, the index still decides",
       {.id = 1, .pattern = any(), .no_fp_check = 2},
       "fp-subject",
       0,
       "Fp-subject"},
      {"mode 2: marked and matched",
       {.id = 1, .pattern = any(), .no_fp_check = 2},
       "other",
       1,
       "Other"},
      {"mode 2: the index sees the marked subject",
       {.id = 1, .pattern = any(), .no_fp_check = 2, .index = own},
       "own-subject",
       1,
       "Own-subject"},
      {"suffix set marks too",
       {.id = 1, .pattern = any(), .arg_set = names{".php"}},
       "fp-subject",
       0,
       "Fp-subject"},
      {"only the first byte", {.id = 1, .pattern = any(), .no_fp_check = 1}, "abc", 1, "Abc"},
      {"a byte without upper case", {.id = 1, .pattern = any(), .no_fp_check = 1}, "1bc", 1, "1bc"},
      {"empty subject", {.id = 1, .pattern = any(), .no_fp_check = 1}, "", 1, ""},
      {"a non-ASCII byte (C locale)",
       {.id = 1, .pattern = any(), .no_fp_check = 1},
       "\xe9t\xe9",
       1,
       "\xe9t\xe9"},
      {"a rule failing before the marking step does not mark",
       {.id = 1, .pattern = any(), .no_fp_check = 1, .value_suffix = "zz"},
       "abc",
       0,
       "abc"},
  };
  for (const Case &c : cases) {
    const zarp_rule *r = load(c.rule);
    ASSERT_NE(r, nullptr) << c.what;
    // The parameter satisfies the suffix set ".php" and fails the value suffix "zz". The other
    // rules in the table have no parameter test.
    set_params({"/site/y.php"});
    const run_result got = run_everywhere(r, c.subject, "f");
    EXPECT_EQ(got.matched, c.expected) << c.what;
    EXPECT_EQ(got.subject, c.after) << c.what;
  }
}

// A global, because the allocation hook is a plain function and has nowhere else to keep its
// count. Each test sets it to zero just before installing the hook.
int g_allocations = 0;
void count_allocation(size_t) { ++g_allocations; }

// Every step, file evidence and the index included, runs without the heap.
TEST_F(DefaultRecognizer, NoAllocationOnTheCheckPath) {
  compiled excluded = compile("excluded");
  zarp_exclude_pattern = excluded.get();
  // The first rule passes through the exclusion pattern, the second through every parameter step.
  // With flags 1 the false-positive parameter does not clear the call, since the script is not on
  // such a path, and the index does not accept "Subject".
  const zarp_rule *marker = load({.id = 1,
                                  .pattern = any(),
                                  .func_names = names{"include"},
                                  .kind = 2,
                                  .arg_set = names{".php"}},
                                 {{.id = 2,
                                   .pattern = re("s"),
                                   .no_fp_check = 2,
                                   .param_test = {.kind = 2, .pattern = re("site")},
                                   .value_suffix = ".php",
                                   .script_test = {.kind = 1, .text = ".php"},
                                   .func_names = names{"include"},
                                   .arg_set = names{".php"},
                                   .flags = 1}});
  ASSERT_NE(marker, nullptr);
  const zarp_rule *param = marker->next;
  set_params({"/site/excluded.php", std::string(kFpDir) + "/a.php"});
  char subject[] = "subject";
  g_allocations = 0;
  {
    zarp::testing::allocation_hook_scope hook(count_allocation);
    // This rule has to run first: it does not mark, so the subject still begins with the
    // lower-case s that the second rule's pattern needs.
    EXPECT_EQ(zarp_default_recognizer_rule_match(marker, subject, 7, "include"), 1);
    EXPECT_EQ(zarp_default_recognizer_rule_match(param, subject, 7, "include"), 1);
  }
  // Checked after the hook's scope has ended, so that the test framework's own work on the results
  // is not counted.
  EXPECT_EQ(g_allocations, 0);
  EXPECT_STREQ(subject, "Subject");
}

TEST_F(DefaultRecognizer, NoIndexLoadedRejectsNothing) {
  const zarp_rule *r = load({.id = 1, .pattern = any()});
  ASSERT_NE(r, nullptr);
  // Matching once with the index loaded shows that the index is what rejects this subject. Mode 0
  // does not mark, so both runs see the same text.
  EXPECT_EQ(run(r, "fp-subject", "f").matched, 0);
  zarp_default_index = nullptr;
  EXPECT_EQ(run(r, "fp-subject", "f").matched, 1);
}

// ---- per-script rule sets ----------------------------------------------------

const std::string kDir = zarp_path_script_rules_dir;

// A rule that matches a subject beginning with c.
rb::rule_desc first_byte_rule(uint32_t id, char c) {
  // The index would be asked for such a rule, as no_fp_check stays 0, but ScriptRecognizer loads
  // no rules region and so nothing is rejected.
  return {.id = id, .first_char = c, .match_mode = 2};
}

class ScriptRecognizer : public ::testing::Test {
 protected:
  // The rules directory is a fixed path and not a scratch directory, so both the loaded list and
  // the files of an earlier run are removed first. Files have to be written before
  // zarp_load_script_rules() reads the list.
  void SetUp() override {
    zarp::release_autorules();
    scratch_dir::remove_tree(kDir);
    // Creates each parent in turn: for "/a/b/" first "/a", then "/a/b". The last directory is made
    // only because the path ends with a slash, which write() relies on too. Errors are ignored, as
    // some parents already exist.
    for (size_t at = kDir.find('/', 1); at != std::string::npos; at = kDir.find('/', at + 1))
      ::mkdir(kDir.substr(0, at).c_str(), 0755);
    // Each pair is a key and the name of a set, stored in a file of that name with ".srule" added.
    // The keys are the script name prefixed with the tenant, the script name itself, and "*" for
    // every script.
    write(rb::autorules_desc{{{"/t1/site/s.php", "own"}, {"/site/s.php", "site"}, {"*", "all"}}},
          "autorules.slist");
    // The tens digit of an id names the set: 1 for own, 2 for site, 3 for all. Some first bytes
    // occur in two sets, x in own and site, z in site and all, so the id found tells which set was
    // asked first.
    write(rb::script_rules_desc{{first_byte_rule(11, 'x'), first_byte_rule(12, 'y')}}, "own.srule");
    write(rb::script_rules_desc{{first_byte_rule(21, 'x'), first_byte_rule(22, 'z')}},
          "site.srule");
    write(rb::script_rules_desc{{first_byte_rule(31, 'w'), first_byte_rule(32, 'z')}}, "all.srule");
    zarp_load_script_rules();
    ASSERT_NE(zarp_autorules, nullptr);
    set_script("t1", kScript);
  }
  void TearDown() override {
    zarp::engine::testing::clear_request();
    zarp::release_autorules();
    scratch_dir::remove_tree(kDir);
    // The table is reset while the saver is still active, and only then is timing switched off for
    // the tests that follow.
    if (zarp_counter_saver_is_active() != 0) zarp_counter_saver_reset();
    zarp_counter_saver_set_active(0, 0);
  }

  // An assertion that fails in here leaves only this helper. The test itself goes on, and the
  // lookup that needs the file then fails as well.
  template <class Desc>
  void write(const Desc &desc, const std::string &name) {
    std::string error;
    ASSERT_EQ(rb::write_plain_dump(desc, kDir + name, &error), 0) << error;
  }

  // Id of the rule found for subject, 0 for none.
  static uint32_t found(const char *subject, const char *func = "f") {
    // The lookup takes a writable subject, so it gets a copy. The ids used in these tests are all
    // nonzero, which leaves 0 free to mean "none".
    std::string s = subject;
    const zarp_rule *r = zarp_script_default_recognizer(func, s.data(), s.size());
    return r == nullptr ? 0 : r->id;
  }

  // Ids in the rule timing table, in the order rules were first timed.
  static std::vector<uint32_t> timed() {
    std::vector<uint32_t> ids;
    // Iteration starts at 0, and each call moves the cursor on until a null item ends the table.
    int cursor = 0;
    while (const zarp_counter_item *item = zarp_counter_saver_iterate(&cursor))
      ids.push_back(item->rule_id);
    return ids;
  }
};

TEST_F(ScriptRecognizer, KeysInOrderEveryRuleTimed) {
  zarp_counter_saver_set_active(1, 1);
  struct Case {
    const char *subject;
    uint32_t expected;
    // The walk stops at the first match: "za" tries 11, 12 and 21, matches 22, and does not reach
    // rule 32, which would fit as well. "qa" fits no rule and so runs through all six.
    std::vector<uint32_t> tried;
  } cases[] = {
      {"xa", 11, {11}},
      {"ya", 12, {11, 12}},
      {"za", 22, {11, 12, 21, 22}},  // the script's set before the one for every script
      {"wa", 31, {11, 12, 21, 22, 31}},
      {"qa", 0, {11, 12, 21, 22, 31, 32}},
  };
  for (const Case &c : cases) {
    // Without a reset the table would still hold the rules timed for the previous subject.
    zarp_counter_saver_reset();
    EXPECT_EQ(found(c.subject), c.expected) << c.subject;
    EXPECT_EQ(timed(), c.tried) << c.subject;
  }
}

TEST_F(ScriptRecognizer, MemoSlotsHoldTheScriptIdentity) {
  // A subject that nothing matches forces all three keys to be looked up, which fills all three
  // slots.
  EXPECT_EQ(found("qa"), 0u);
  for (int k = 0; k < 3; ++k) {
    // Compares addresses, not text: a slot belongs to the script name pointer that was current
    // when it was filled.
    EXPECT_EQ(zarp_script_rules_memo[k].identity, zarp_cur_php_fname_raw) << k;
    EXPECT_NE(zarp_script_rules_memo[k].result, nullptr) << k;
  }
  // Another script: slot 0 and 1 are asked again and find no set.
  const std::string other = "/site/other.php";
  set_script("t1", other.c_str());
  EXPECT_EQ(found("za"), 32u);
  EXPECT_EQ(zarp_script_rules_memo[0].identity, other.c_str());
  // A key without a set is remembered as well, as ZARP_SCRIPT_RULES_NONE, which differs from the
  // null of a slot without a result.
  EXPECT_EQ(zarp_script_rules_memo[0].result, ZARP_SCRIPT_RULES_NONE);
  EXPECT_EQ(zarp_script_rules_memo[1].result, ZARP_SCRIPT_RULES_NONE);
}

TEST_F(ScriptRecognizer, EmptyKeysAreSkipped) {
  // Without a tenant there is no prefixed name: the script's set comes first.
  set_script("", kScript);
  // Only the tenant's set has a rule for y, so 0 shows that it was left out. For x the answer is
  // accordingly 21 and not 11.
  EXPECT_EQ(found("ya"), 0u);
  EXPECT_EQ(found("xa"), 21u);
  EXPECT_EQ(zarp_script_rules_memo[0].identity, nullptr);

  // An empty script name leaves only the set for every script.
  zarp::release_autorules();
  // Starts again with empty slots, because the lookups above have already filled the one for the
  // script's own key.
  zarp_load_script_rules();
  set_script("t1", "");
  // Rule 22 would come first if the script's set were still asked.
  EXPECT_EQ(found("za"), 32u);
  EXPECT_EQ(zarp_script_rules_memo[0].identity, nullptr);
  EXPECT_EQ(zarp_script_rules_memo[1].identity, nullptr);
}

TEST_F(ScriptRecognizer, NoCurrentScriptNoRules) {
  set_script("t1", nullptr);
  // A null script differs from an empty one: the empty name in EmptyKeysAreSkipped still reaches
  // the set under "*".
  EXPECT_EQ(found("wa"), 0u) << "not even the set for every script";
  for (const zarp_script_rules_memo_slot &slot : zarp_script_rules_memo)
    EXPECT_EQ(slot.identity, nullptr);
}

TEST_F(ScriptRecognizer, NoAutorulesListNoRules) {
  // With the list loaded the same subject gives rule 31; the files on disk alone have no effect.
  zarp::release_autorules();
  EXPECT_EQ(found("wa"), 0u);
}

// The function name reaches the rules; rules of a set are whitelisted by id.
TEST_F(ScriptRecognizer, FunctionNameAndWhitelist) {
  // Replaces the set for every script. No rule in the other two sets begins with e, so the lookup
  // passes them and reaches this one.
  write(
      rb::script_rules_desc{
          {{.id = 41, .func_names = names{"eval"}, .first_char = 'e', .match_mode = 2}}},
      "all.srule");
  // The list has to be released and loaded again, so that the lookup reads the new file.
  zarp::release_autorules();
  zarp_load_script_rules();
  EXPECT_EQ(found("eval", "eval"), 41u);
  EXPECT_EQ(found("eval", "exec"), 0u);
  uint32_t ids[ZARP_WL_V3_IDS] = {41};
  zarp_cur_wl_ids = ids;
  EXPECT_EQ(found("eval", "eval"), 0u);
  // Cleared here because this fixture's TearDown() does not do it and the array is a local of this
  // test.
  zarp_cur_wl_ids = nullptr;
}

// Once a request's rule sets are cached, a lookup takes no heap memory.
TEST_F(ScriptRecognizer, NoAllocationOnceCached) {
  // Timing is switched on so that its bookkeeping falls under the measurement too.
  zarp_counter_saver_set_active(1, 1);
  // Walks all three sets and all six rules, so each set is cached and each rule already timed once
  // before counting starts.
  EXPECT_EQ(found("qa"), 0u);
  char subject[] = "wa";
  g_allocations = 0;
  {
    zarp::testing::allocation_hook_scope hook(count_allocation);
    // Called directly, so that the string copy made by found() stays out of the measured stretch.
    const zarp_rule *r = zarp_script_default_recognizer("f", subject, 2);
    EXPECT_TRUE(r != nullptr && r->id == 31);
  }
  EXPECT_EQ(g_allocations, 0);
}

// The sets of a request loaded while memory fails at each allocation in turn:
// a set that could not be loaded or cached is passed over, and the rule found
// is the one the sets that were loaded give.
TEST_F(ScriptRecognizer, SetsThatCannotBeLoadedArePassedOver) {
  // A key counts as loaded only if the cache has an entry for it and that entry is a real set. A
  // missing entry, a null one and the "no set" mark all mean that the lookup had to pass the key
  // over.
  auto loaded = [](const char *key) {
    zarp_script_rules **entry = ZARP_MAP_GET(&zarp_script_rules_cache, key);
    return entry != nullptr && *entry != nullptr && *entry != ZARP_SCRIPT_RULES_NONE;
  };
  // Written by the operation under test and read by the check that follows it, both through a
  // reference.
  uint32_t got = 0;
  for (auto mode : {zarp::testing::sweep_mode::fail_rest, zarp::testing::sweep_mode::fail_one}) {
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        mode, zarp_reset_script_rules, [&] { got = found("za"); },
        [&](const zarp::testing::sweep_step &step) {
          // "za": rule 22 of the script's set, else rule 32 of the set for
          // every script; the tenant's set has neither.
          uint32_t want = loaded(kScript) ? 22 : loaded("*") ? 32 : 0;
          // The expected rule is derived from what actually reached the cache, not from the number
          // of the failing allocation, so the test still holds if loading comes to allocate more
          // or less often.
          EXPECT_EQ(got, want);
          // In a step where nothing failed, every set must have been loaded, so the script's own
          // rule has to win.
          if (!step.failed) {
            EXPECT_EQ(got, 22u);
          }
        });
    EXPECT_TRUE(r.completed);
    std::printf("per-script sets of a check: %d allocation sites\n", r.sites);
  }
}

// A damaged set whose last rule links back to the first: the walk ends.
TEST_F(ScriptRecognizer, LoopedRuleSetEnds) {
  const rb::script_rules_desc desc{{first_byte_rule(51, 'a'), first_byte_rule(52, 'b')}};
  rb::region_image image = rb::build_image(desc);
  rb::region_image shadow = rb::build_image(desc);
  ASSERT_TRUE(image && shadow);
  auto *first =
      static_cast<zarp_rule *>(brp_get_pointer_with_number(image.data(), zarp_rules_root_number));
  // A description can only list rules in a row, so the built image is edited before it is written:
  // 51 leads to 52 and 52 back to 51.
  first->next->next = first;
  ASSERT_EQ(rb::write_plain_dump(image, shadow, kDir + "all.srule"), 0);
  zarp::release_autorules();
  zarp_load_script_rules();
  // An empty script name leaves only the key "*", so the looped set is the one walked.
  set_script("t1", "");
  EXPECT_EQ(found("qq"), 0u);
  // The loop does not hide the rules themselves: the second one is still found on the first round.
  EXPECT_EQ(found("bb"), 52u);
}

// Counts how often a rule pattern is tried. It is global because PCRE's callout function here has
// no other place to keep the count.
int g_pattern_runs = 0;
int count_pattern_run(pcre_callout_block *) {
  ++g_pattern_runs;
  // Zero tells PCRE to go on matching as if there were no callout, so counting does not change any
  // result.
  return 0;
}

// A looped set is left soon after its rules come round again: each rule is
// tried a few times, not as often as a fixed cap on the walk allows.
TEST_F(ScriptRecognizer, LoopedRuleSetIsLeftSoon) {
  // The callout stands before the letters, so a try is counted even though "zz" and "yy" then fail
  // on the subject "qq".
  const rb::script_rules_desc desc{{{.id = 61, .pattern = re("(?C1)zz"), .no_fp_check = 1},
                                    {.id = 62, .pattern = re("(?C1)yy"), .no_fp_check = 1}}};
  rb::region_image image = rb::build_image(desc);
  rb::region_image shadow = rb::build_image(desc);
  ASSERT_TRUE(image && shadow);
  auto *first =
      static_cast<zarp_rule *>(brp_get_pointer_with_number(image.data(), zarp_rules_root_number));
  first->next->next = first;
  ASSERT_EQ(rb::write_plain_dump(image, shadow, kDir + "all.srule"), 0);
  zarp::release_autorules();
  zarp_load_script_rules();
  set_script("t1", "");
  g_pattern_runs = 0;
  // pcre_callout is one global hook for the whole process, so it is set for this single lookup and
  // cleared before the results are checked.
  pcre_callout = count_pattern_run;
  EXPECT_EQ(found("qq"), 0u);
  pcre_callout = nullptr;
  // Guards the upper limit below, which would hold trivially if no callout were ever reached.
  EXPECT_GT(g_pattern_runs, 0);
  // Eight runs over two rules allow four tries of each, enough to notice the repetition but far
  // from an endless walk.
  EXPECT_LE(g_pattern_runs, 8);
}

}  // namespace
