// False-positive rules and index: chain walks, the order of the three lookups, damaged indexes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/engine/engine_test_support.h"
#include "tools/rulesbuild/region_builder.h"
#include "zarp/engine.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::engine::testing::compile;
using zarp::engine::testing::compiled;
using zarp::engine::testing::odd_storage;
using zarp::engine::testing::set_script;

// ---- chains of hand-made rules at odd addresses ----------------------------

// A chain of rules, each copied to an odd offset of one storage and linked by
// next in order, as a rules tool's region may lay them out.
class oddly_placed_chain {
 public:
  // Room for ten rules at the spacing used by add(): the tenth starts at 1 + 9 * 471 = 4240 of
  // 4800 bytes. put() does not check bounds, so a longer chain needs more storage.
  oddly_placed_chain() : storage_(8 * 600) {}
  // Appends a rule. The walk only asks whether pattern_size is above zero, so the default of 1
  // stands for any real size, and a null pattern forces 0 to make the rule count as having none.
  void add(const char *mode, const void *pattern, int32_t pattern_size = 1) {
    zarp_rule r{};
    r.id = static_cast<uint32_t>(count_ + 1);
    r.mode = mode;
    r.pattern = const_cast<void *>(pattern);
    r.pattern_size = pattern ? pattern_size : 0;
    // Rules start at 1, 472, 943 and so on; a record must fit in 471 bytes or it would overwrite
    // the one before it when the next is placed.
    zarp_rule *placed = storage_.put(1 + count_ * 471, r);
    // The link goes into the copy already in storage, and by memcpy because that copy may be
    // misaligned, where a plain pointer store is undefined behaviour.
    if (last_ != nullptr)
      std::memcpy(&reinterpret_cast<unsigned char *>(last_)[offsetof(zarp_rule, next)], &placed,
                  sizeof placed);
    // Stays null when nothing is added, which is how the empty chain row passes a null chain.
    if (first_ == nullptr) first_ = placed;
    last_ = placed;
    ++count_;
  }
  // Links the last rule back to the first.
  void close_loop() {
    // Needs at least one rule, since last_ is null before the first add().
    std::memcpy(&reinterpret_cast<unsigned char *>(last_)[offsetof(zarp_rule, next)], &first_,
                sizeof first_);
  }
  const zarp_rule *first() const { return first_; }

 private:
  odd_storage storage_;
  zarp_rule *first_ = nullptr;
  zarp_rule *last_ = nullptr;
  size_t count_ = 0;
};

// Each row gets a fresh chain, so links never carry over from one row to the next.
TEST(FpRulesMatch, FirstApplyingRuleDecides) {
  compiled ab = compile("ab");
  compiled empty_ok = compile("x*");
  struct Case {
    const char *what;
    // Holds bare pointers; the compiled patterns above own them and must outlive the table.
    std::vector<std::pair<const char *, const void *>> rules;  // mode, pattern
    const char *subject;
    // Given apart from the subject because it need not be its length: "abc" with 1 shows the
    // pattern only "a", so "ab" fails.
    int len;
    // An accepting empty-subject rule returns this value itself, while a pattern returns 1. Rows
    // with 7 or 3 therefore show which kind of rule answered.
    int mode_a;
    int expected;
  } cases[] = {
      {"empty chain", {}, "ab", 2, 1, 0},
      {"pattern matches at the start", {{"P", ab.get()}}, "abc", 3, 1, 1},
      {"pattern is anchored", {{"P", ab.get()}}, "xab", 3, 1, 0},
      {"only len bytes are matched", {{"P", ab.get()}}, "abc", 1, 1, 0},
      {"empty-subject rule gives mode_a", {{"A", nullptr}}, "", 0, 7, 7},
      {"empty-subject rule needs an empty subject", {{"A", nullptr}}, "x", 1, 1, 0},
      {"empty-subject rule off with mode_a 0", {{"A", nullptr}}, "", 0, 0, 0},
      {"empty-subject rule needs a subject", {{"A", nullptr}}, nullptr, 0, 1, 0},
      {"A rule with a pattern is still an empty-subject rule", {{"Axx", ab.get()}}, "ab", 2, 1, 0},
      {"rule without mode is passed over", {{nullptr, ab.get()}, {"P", nullptr}}, "ab", 2, 1, 0},
      {"rule without pattern is passed over", {{"P", nullptr}, {"P", ab.get()}}, "ab", 2, 1, 1},
      {"empty-subject rule before a pattern", {{"A", nullptr}, {"P", empty_ok.get()}}, "", 0, 3, 3},
      {"pattern matching the empty text", {{"A", nullptr}, {"P", empty_ok.get()}}, "", 0, 0, 1},
      {"negative length is no match", {{"P", empty_ok.get()}}, "", -1, 1, 0},
  };
  for (const Case &c : cases) {
    oddly_placed_chain chain;
    for (const auto &[mode, pattern] : c.rules) chain.add(mode, pattern);
    EXPECT_EQ(zarp_fp_rules_match(chain.first(), c.subject, c.len, c.mode_a), c.expected) << c.what;
  }
}

TEST(FpRulesMatch, PatternSizeZeroIsNoPattern) {
  compiled ab = compile("ab");
  oddly_placed_chain chain;
  // The pattern would match "ab"; only the size of 0 makes the walk skip it.
  chain.add("P", ab.get(), 0);
  EXPECT_EQ(zarp_fp_rules_match(chain.first(), "ab", 2, 1), 0);
}

TEST(FpRulesMatch, ALoopedChainEnds) {
  compiled ab = compile("ab");
  oddly_placed_chain chain;
  chain.add("P", ab.get());
  chain.add("A", nullptr);
  chain.close_loop();
  // Neither rule accepts "zz": the pattern fails and the A rule wants an empty subject. The walk
  // circles until its cap of 65536 rules and then reports no match.
  EXPECT_EQ(zarp_fp_rules_match(chain.first(), "zz", 2, 1), 0);
  // The first rule accepts at once, so a loop further on does not hide a match.
  EXPECT_EQ(zarp_fp_rules_match(chain.first(), "ab", 2, 1), 1);
}

// ---- the index of a built rules region -------------------------------------

rb::rule_desc pattern_rule(uint32_t id, const char *source) {
  return {.id = id, .mode = "P", .pattern = rb::regex{.source = source}};
}
rb::rule_desc empty_rule(uint32_t id) { return {.id = id, .mode = "A"}; }

// Each pattern text names the chain it belongs to, so the subject of a lookup tells which chain
// answered. Names with an empty rule list are in the index but count as having no chain, which
// lets the lookup go on to its next step.
rb::rules_region_desc fp_rules() {
  rb::rules_region_desc d;
  d.default_index = {.entries = {
                         {"/t1/var/www/a.php", {empty_rule(1), pattern_rule(2, "own")}},
                         {"a.php", {pattern_rule(3, "suffix")}},
                         {"/t1/var/www/c.php", {}},
                         {"c.php", {pattern_rule(4, "cee")}},
                         {"d.php", {}},
                         {"/t1/srv/e.php", {pattern_rule(7, "own")}},
                         {"***", {empty_rule(5), pattern_rule(6, "wild")}},
                     }};
  return d;
}

// Builds the region anew for each test and points the engine's globals into it. image_ owns the
// bytes, so root_ and both globals are valid only while it lives; TearDown clears the globals
// before the member is destroyed.
class FpIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = rb::build_image(fp_rules());
    ASSERT_TRUE(image_) << image_.error();
    root_ = static_cast<zarp_global_data *>(
        brp_get_pointer_with_number(image_.data(), zarp_rules_root_number));
    zarp_global_root = root_;
    // zarp_check_fp reads this global, while zarp_check_fp_inner takes the index as an argument.
    zarp_default_index = &root_->default_index;
  }
  void TearDown() override {
    zarp::engine::testing::clear_request();
    zarp_global_root = nullptr;
    zarp_default_index = nullptr;
  }
  rb::region_image image_;
  zarp_global_data *root_ = nullptr;
};

// One lookup and its result, shared by the test on the built index and the one on the misaligned
// copy, so both must agree row by row.
struct LookupCase {
  const char *what;
  const char *tenant;
  const char *script;
  const char *subject;
  int use_wildcard;
  int expected;
};

// The order: the prefixed name's chain, then a suffix of the script name, then
// the wildcard, each only when the step before found no chain.
const LookupCase kLookups[] = {
    {"prefixed chain accepts", "t1", "/var/www/a.php", "own", 1, 1},
    {"prefixed chain's empty-subject rule", "t1", "/var/www/a.php", "", 0, 1},
    {"suffix chain after the prefixed one", "t1", "/var/www/a.php", "suffix", 0, 1},
    {"no wildcard once the prefixed chain is found", "t1", "/var/www/a.php", "wild", 1, 0},
    {"no wildcard once the prefixed chain is found, even without a suffix chain", "t1",
     "/srv/e.php", "wild", 1, 0},
    {"without tenant the prefixed name is not tried", "", "/var/www/a.php", "own", 1, 0},
    {"suffix chain without tenant", "", "/var/www/a.php", "suffix", 1, 1},
    {"no wildcard once the suffix chain is found", "", "/var/www/a.php", "wild", 1, 0},
    {"empty prefixed chain counts as none", "t1", "/var/www/c.php", "cee", 0, 1},
    {"empty suffix chain goes on to the wildcard", "t1", "/srv/d.php", "wild", 1, 1},
    {"wildcard chain", "t1", "/srv/other.php", "wild", 1, 1},
    {"wildcard only when asked", "t1", "/srv/other.php", "wild", 0, 0},
    {"wildcard without empty-subject rules", "t1", "/srv/other.php", "", 1, 0},
    {"other tenant's prefixed name", "t2", "/var/www/a.php", "own", 1, 0},
    {"no script", "t1", nullptr, "wild", 1, 1},
};

TEST_F(FpIndex, LookupOrder) {
  for (const LookupCase &c : kLookups) {
    set_script(c.tenant, c.script);
    const int len = static_cast<int>(std::strlen(c.subject));
    EXPECT_EQ(zarp_check_fp(c.subject, len, c.use_wildcard), c.expected) << c.what;
    EXPECT_EQ(zarp_check_fp_inner(c.subject, len, c.use_wildcard, &root_->default_index),
              c.expected)
        << c.what;
  }
}

// The same index with its record and chain array at odd addresses.
TEST_F(FpIndex, IndexAtOddAddresses) {
  // The record goes to offset 5 and the chain array to 101, so the record may take up to 96 bytes
  // before the two overlap.
  odd_storage storage(512);
  const zarp_suffix_index &built = root_->default_index;
  void *chains = storage.at(101);
  // Only the pointers are copied; the rules they lead to stay in image_.
  std::memcpy(chains, built.chains, sizeof(zarp_rule *) * static_cast<size_t>(built.count));
  zarp_suffix_index copy = built;
  // This pointer is misaligned, so it must not be indexed directly; the lookup reads its entries
  // through load_at.
  copy.chains = static_cast<zarp_rule **>(chains);
  const zarp_suffix_index *odd = storage.put(5, copy);
  for (const LookupCase &c : kLookups) {
    set_script(c.tenant, c.script);
    const int len = static_cast<int>(std::strlen(c.subject));
    EXPECT_EQ(zarp_check_fp_inner(c.subject, len, c.use_wildcard, odd), c.expected) << c.what;
  }
}

TEST_F(FpIndex, AbsentOrEmptyIndexAcceptsNothing) {
  set_script("t1", "/srv/other.php");
  EXPECT_EQ(zarp_check_fp_inner("wild", 4, 1, nullptr), 0);
  // Covers the same null check by way of the global; TearDown resets it anyway.
  zarp_default_index = nullptr;
  EXPECT_EQ(zarp_check_fp("wild", 4, 1), 0);
  zarp_suffix_index empty = root_->default_index;
  // The names are still present, but a count of 0 ends the lookup before any search.
  empty.count = 0;
  EXPECT_EQ(zarp_check_fp_inner("wild", 4, 1, &empty), 0);
}

// A count below the number of names: names past it have no chain slot, and
// the array is not read beyond count entries.
TEST_F(FpIndex, NamesBeyondTheChainCountHaveNoChain) {
  const zarp_suffix_index &built = root_->default_index;
  // The number of a name in the set is also its slot in the chain array, so this is the wildcard's
  // slot.
  const int wild = zarp_rev_ordered_find(&built.names, "***", 3);
  // A negative number would mean the name was not found, and the counts below would be
  // meaningless.
  ASSERT_GE(wild, 0);
  zarp_suffix_index cut = built;
  cut.count = wild;  // the wildcard is now the first name without a slot
  set_script("t1", "/srv/other.php");
  EXPECT_EQ(zarp_check_fp_inner("wild", 4, 1, &cut), 0);
  // Slots run from 0 to count - 1. If the wildcard were number 3, a count of 3 would leave it out
  // and 4 would be the smallest count to include it.
  cut.count = wild + 1;
  EXPECT_EQ(zarp_check_fp_inner("wild", 4, 1, &cut), 1);
}

}  // namespace
