// Rules regions built from descriptions, read back in place from both dump forms.
#include "tools/rulesbuild/region_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "zarp/dump.h"
#include "zarp/map.h"
#include "zarp/region.h"
#include "zarp/rev_set.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// PCRE_ANCHORED lets a match begin at offset 0 and nowhere else, so the tests can tell a pattern
// at the start of a text from one further in. The flags are given at match time; the patterns in
// the region are compiled without them.
constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

// ---- reading as the library does -------------------------------------------

bool matches(const void *pattern, const void *extra, std::string_view text, int options) {
  // pcre_exec wants a multiple of three: 30 ints hold ten offset pairs and PCRE's workspace. It
  // returns the number of pairs set, a negative number for no match or an error, and 0 when the
  // vector is too small. A pattern with more than nine capture groups could therefore count as
  // unmatched here.
  int ovector[30];
  return pcre_exec(static_cast<const pcre *>(pattern), static_cast<const pcre_extra *>(extra),
                   text.data(), static_cast<int>(text.size()), 0, options, ovector, 30) > 0;
}

// A null head gives an empty list, so an absent chain and an empty one look alike to the caller.
// The walk ends only at a null next, so the chain must not loop.
std::vector<uint32_t> chain_ids(const zarp_rule *r) {
  std::vector<uint32_t> ids;
  for (; r != nullptr; r = r->next) ids.push_back(r->id);
  return ids;
}

// The chain of the index name that find (exact or suffix) picks for text.
const zarp_rule *chain_for(const zarp_suffix_index &index, std::string_view text, bool suffix) {
  // The set's find returns the name's position in sorted order, which is also the position of its
  // chain. Null comes back both for a name not found and for a name stored with an empty chain; a
  // test that must tell them apart calls the find function itself.
  auto len = static_cast<uint32_t>(text.size());
  int i = suffix ? zarp_rev_ordered_find_partial(&index.names, text.data(), len)
                 : zarp_rev_ordered_find(&index.names, text.data(), len);
  // The stored count can differ from the number of names, because a description may override it,
  // so it is checked before chains is indexed.
  if (i < 0 || i >= index.count) return nullptr;
  return index.chains[i];
}

// The value is read by its length, not as a C text, because an information byte may be 0. The word
// "absent" has six letters and so cannot be mistaken for a three-byte value.
std::string info_of(const zarp_ptr_map &m, const char *key) {
  const void *v = map_get_(&m.base, key);
  return v == nullptr ? "absent" : std::string(static_cast<const char *>(v), zarp_func_info_size);
}

// ---- the sample description --------------------------------------------------

rb::rule_desc fp_rule(uint32_t id, const char *mode, const char *pattern = nullptr) {
  // Fields not named here keep the defaults of rule_desc. Without a pattern argument the optional
  // stays empty, which the reader later sees as pattern_size 0.
  rb::rule_desc r{.id = id, .mode = mode};
  if (pattern != nullptr) r.pattern = rb::regex{.source = pattern};
  return r;
}

// The expected values in expect_sample_rules are written out by hand, so a change here needs the
// matching change there.
rb::rules_region_desc sample_rules() {
  rb::rules_region_desc d;
  // The second pattern gets a stored size of 0 although its image is still compiled and copied,
  // which separates the size field from the presence of the pattern.
  d.param_patterns = {
      {.pattern = rb::regex{.source = "base64_decode\\(", .study = true}, .rce_log_mode = 1},
      {.pattern = rb::regex{.source = "skipped", .size_field = 0}},
  };
  // The last two keys share their first 16 bytes, hence their hash and bucket.
  d.func_dict = {{"eval", {'E', 'h', '2'}},
                 {"system", {'S', 0, '0'}},
                 {"file_put_contents_a", {'F', 1, '1'}},
                 {"file_put_contents_b", {'F', 2, '3'}}};
  d.domain_black_list = {"evil.example", "bad.example"};
  // The order matters: groups refer to these rules by position, not by id. The first rule fills
  // most of the fields, while the other two leave many out to show what absent parts become. The
  // second sets has_func_names without giving any names, so the flag and the map disagree on
  // purpose.
  d.rules = {
      {.id = 101,
       .name = "eval injection",
       .pattern = rb::regex{.source = "eval\\s*\\(", .study = true},
       .no_fp_check = 2,
       .param_test = {.kind = zarp_test_text, .text = "<?php"},
       .param0_test = {.kind = zarp_test_pattern, .pattern = rb::regex{.source = "^/tmp/"}},
       .value_suffix = ".php",
       .script_test = {.kind = zarp_test_pattern, .pattern = rb::regex{.source = "wp-admin"}},
       .level = 3,
       .func_names = std::vector<std::string>{"eval", "assert"},
       .action = 2,
       .arg_set = std::vector<std::string>{".php", ".phtml", ".inc"},
       .index = {.entries = {{"/var/www/a/index.php",
                              {fp_rule(9001, "P", "safe"), fp_rule(9002, "A")}},
                             {"upload.php", {fp_rule(9003, "P", "ok")}}}},
       .flags = zarp_rule_flag_rinit | 1},
      {.id = 102,
       .script_test = {.kind = zarp_test_text, .text = "/index.php"},
       .has_func_names = 1,
       .kind = zarp_rule_kind_marker,
       .prefix = "<?php",
       .match_mode = zarp_match_prefix},
      {.id = 103,
       .mail_check = 1,
       .kind = zarp_rule_kind_marker_or_exclusion,
       .first_char = 'x',
       .match_mode = 2},
  };
  // Positions 0 and 2 are the rules with ids 101 and 103, and position 1 is rule 102. The second
  // group has no name, which must be stored as a null pointer.
  d.groups = {{.id = 'E', .name = "eval group", .members = {0, 2}},
              {.id = 'F', .always = 1, .members = {1}}};
  d.group_names = {{"E", "Code execution"}, {"F", "Files"}};
  d.func_dict2 = {{"exec", {'X', 0, '0'}}};
  // The name "/empty.php" has no rules, so its set member exists while its chain pointer is null.
  d.default_index = {.entries = {{"***", {fp_rule(9100, "A"), fp_rule(9101, "P", "harmless")}},
                                 {"/empty.php", {}}}};
  // All eight bytes differ, so a swapped, shifted or truncated value would show.
  d.db_signature = 0x1122334455667788u;
  d.fp_targets = {"/wp-content/cache", "/tmp/sessions"};
  // A nonzero fill can be told from the zeroed buffer that the build starts with.
  d.reserved_fill = 0xA5;
  return d;
}

// Walks a region built from sample_rules() from pointer number 0, as the
// loader, the recognizer and the checks do.
void expect_sample_rules(void *region) {
  // Runs unchanged on a fresh image, a restored plain dump and a mapped dump, so it may rely on
  // nothing but the region's address. A failed ASSERT leaves this function only; the caller goes
  // on.
  const auto base = reinterpret_cast<uintptr_t>(region);
  const uint64_t size = brp_get_region_size(region);
  // Tests where a pointer starts, not where its object ends. Null fails too, since it lies below
  // base. A pointer left aimed at the builder's heap or at another copy of the region would be
  // caught here.
  auto inside = [&](const void *p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= base && a < base + size;
  };
  auto *root =
      static_cast<zarp_global_data *>(brp_get_pointer_with_number(region, zarp_rules_root_number));
  ASSERT_TRUE(inside(root));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(root) % 8, 0u);
  EXPECT_EQ(root->db_signature, 0x1122334455667788u);
  EXPECT_EQ(root->reserved72[0], 0xA5);
  EXPECT_EQ(root->reserved312[2047], 0xA5);
  // The sample fills the unread areas with 0xA5, so these zeros also show that the fill does not
  // spill into the whitelist map.
  EXPECT_EQ(root->whitelist.base.nnodes, 0u);
  EXPECT_EQ(root->whitelist.base.buckets, nullptr);

  // Parameter patterns: the first studied, the second present with size 0.
  const zarp_param_pattern *pp = root->param_patterns;
  ASSERT_TRUE(inside(pp));
  EXPECT_GT(pp->pattern_size, 0);
  EXPECT_EQ(pp->rce_log_mode, 1u);
  ASSERT_TRUE(inside(pp->pattern_extra));
  // Both steps must stay in the region: the pcre_extra record and the study block it points to. A
  // copied record with its old study_data would point back at memory PCRE allocated during the
  // build.
  EXPECT_TRUE(inside(static_cast<const pcre_extra *>(pp->pattern_extra)->study_data));
  // A return of 0 means that PCRE accepts the image as a compiled pattern. The null third argument
  // selects PCRE's built-in character tables. The call stores that choice in the pattern, so the
  // region must be writable, also when it is mapped.
  EXPECT_EQ(pcre_pattern_to_host_byte_order(static_cast<pcre *>(pp->pattern),
                                            static_cast<pcre_extra *>(pp->pattern_extra), nullptr),
            0);
  EXPECT_TRUE(matches(pp->pattern, pp->pattern_extra, "base64_decode($x)", kAnchored));
  // The leading space moves the text to offset 1, so only the anchoring makes this fail.
  EXPECT_FALSE(matches(pp->pattern, pp->pattern_extra, " base64_decode(", kAnchored));
  pp = pp->next;
  ASSERT_TRUE(inside(pp));
  EXPECT_EQ(pp->pattern_size, 0);
  EXPECT_TRUE(inside(pp->pattern));
  EXPECT_EQ(pp->pattern_extra, nullptr);
  EXPECT_EQ(pp->next, nullptr);

  // Maps.
  EXPECT_EQ(info_of(root->func_dict, "eval"), "Eh2");
  // The literal is split because "\00" would be read as a single octal escape, and the length 3 is
  // given because the text would otherwise end at its NUL byte.
  EXPECT_EQ(info_of(root->func_dict, "system"), std::string("S\0"
                                                            "0",
                                                            3));
  // Split for a similar reason: a hex escape takes every hex digit that follows, so "\x011" would
  // not be the byte 1 followed by the character '1'.
  EXPECT_EQ(info_of(root->func_dict, "file_put_contents_a"),
            "F\x01"
            "1");
  EXPECT_EQ(info_of(root->func_dict, "file_put_contents_b"),
            "F\x02"
            "3");
  // This 18-character name shares its first 16 bytes with two stored keys, so it lands in their
  // bucket. The lookup must compare whole keys to reject it.
  EXPECT_EQ(info_of(root->func_dict, "file_put_contents_"), "absent");
  EXPECT_EQ(root->func_dict.base.nbuckets, 4u);
  EXPECT_EQ(root->func_dict.base.nnodes, 4u);
  EXPECT_NE(map_get_(&root->domain_black_list.base, "bad.example"), nullptr);
  EXPECT_EQ(map_get_(&root->domain_black_list.base, "good.example"), nullptr);
  // The display name lies in the map node itself, so the value's address is the text. In the
  // autorules map the value is a pointer that must be loaded first.
  EXPECT_STREQ(static_cast<const char *>(map_get_(&root->group_names.base, "E")), "Code execution");
  EXPECT_STREQ(static_cast<const char *>(map_get_(&root->group_names.base, "F")), "Files");
  EXPECT_EQ(info_of(root->func_dict2, "exec"), std::string("X\0"
                                                           "0",
                                                           3));
  // The two dictionaries are separate maps: "eval" is a key of func_dict alone.
  EXPECT_EQ(info_of(root->func_dict2, "eval"), "absent");

  // The rules list and the first rule's every test.
  EXPECT_THAT(chain_ids(root->rules), ElementsAre(101, 102, 103));
  const zarp_rule *r = root->rules;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);
  EXPECT_STREQ(r->name, "eval injection");
  EXPECT_GT(r->pattern_size, 0);
  EXPECT_TRUE(inside(r->pattern_extra));
  // The space before the bracket is taken by \s*. In the next text the same call starts at offset
  // 2, which the anchored match refuses.
  EXPECT_TRUE(matches(r->pattern, r->pattern_extra, "eval (1)", kAnchored));
  EXPECT_FALSE(matches(r->pattern, r->pattern_extra, "x eval(1)", kAnchored));
  EXPECT_EQ(r->no_fp_check, 2u);
  EXPECT_EQ(r->param_test.kind, uint32_t{zarp_test_text});
  EXPECT_EQ(std::string(r->param_test.text, static_cast<size_t>(r->param_test.text_len)), "<?php");
  EXPECT_EQ(r->param0_test.kind, uint32_t{zarp_test_pattern});
  EXPECT_GT(r->param0_test.pattern_size, 0);
  EXPECT_TRUE(matches(r->param0_test.pattern, nullptr, "/tmp/x.php", PCRE_NO_START_OPTIMIZE));
  // The text holds "/tmp/" in the middle, so it is the pattern's own ^ that rejects it. These two
  // calls leave out PCRE_ANCHORED for that reason.
  EXPECT_FALSE(matches(r->param0_test.pattern, nullptr, "/var/tmp/x", PCRE_NO_START_OPTIMIZE));
  EXPECT_EQ(r->param1_test.kind, 0u);
  EXPECT_EQ(r->param1_test.pattern, nullptr);
  EXPECT_STREQ(r->value_suffix, ".php");
  // The length leaves out the closing NUL: ".php" counts 4.
  EXPECT_EQ(r->value_suffix_len, 4u);
  EXPECT_EQ(r->script_test.kind, uint32_t{zarp_test_pattern});
  EXPECT_GT(r->script_test.pattern_size, 0);
  EXPECT_TRUE(
      matches(r->script_test.pattern, nullptr, "/s/wp-admin/a.php", PCRE_NO_START_OPTIMIZE));
  EXPECT_EQ(r->level, 3);
  EXPECT_EQ(r->action, 2u);
  EXPECT_EQ(r->flags, zarp_rule_flag_rinit | 1);
  // The description gives func_names but no flag, so this is the default of 1 for a map that is
  // present. use_arg_set below gets its 1 in the same way.
  EXPECT_EQ(r->has_func_names, 1u);
  ASSERT_TRUE(inside(r->func_names));
  EXPECT_NE(map_get_(&r->func_names->base, "assert"), nullptr);
  EXPECT_EQ(map_get_(&r->func_names->base, "system"), nullptr);
  EXPECT_EQ(r->use_arg_set, 1u);
  // The set stores the address of its own region, so this word must follow the region to each new
  // address. The find functions take just the set, with no region argument.
  EXPECT_EQ(r->arg_set.region, region);
  EXPECT_GE(zarp_rev_ordered_find_partial(&r->arg_set, "shell.phtml", 11), 0);
  EXPECT_EQ(zarp_rev_ordered_find_partial(&r->arg_set, "notes.txt", 9), -1);
  EXPECT_EQ(r->index.count, 2);
  // chains follows the set's sorted order and not the order of the description, so the chain is
  // reached through a lookup and not through a fixed index.
  const zarp_rule *fp = chain_for(r->index, "/var/www/a/index.php", false);
  EXPECT_THAT(chain_ids(fp), ElementsAre(9001, 9002));
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(matches(fp->pattern, fp->pattern_extra, "safe text", kAnchored));
  EXPECT_STREQ(fp->next->mode, "A");
  EXPECT_EQ(fp->next->pattern_size, 0);
  // The suffix search matches because the path ends in the stored name "upload.php".
  EXPECT_THAT(chain_ids(chain_for(r->index, "/srv/b/upload.php", true)), ElementsAre(9003));

  r = r->next;  // prefix rule: no pattern, no map although has_func_names is set
  EXPECT_EQ(r->name, nullptr);
  EXPECT_EQ(r->pattern, nullptr);
  EXPECT_EQ(r->pattern_size, 0);
  EXPECT_EQ(r->match_mode, uint32_t{zarp_match_prefix});
  EXPECT_EQ(std::string(r->prefix, r->prefix_len), "<?php");
  EXPECT_EQ(r->kind, uint32_t{zarp_rule_kind_marker});
  EXPECT_EQ(r->script_test.kind, uint32_t{zarp_test_text});
  EXPECT_EQ(std::string(r->script_test.text, r->script_test.text_len), "/index.php");
  // The flag is stored as given even though there is no map, so code that follows func_names has
  // to test the pointer and not just the flag.
  EXPECT_EQ(r->has_func_names, 1u);
  EXPECT_EQ(r->func_names, nullptr);
  EXPECT_EQ(r->use_arg_set, 0u);
  EXPECT_EQ(r->index.count, 0);
  EXPECT_EQ(r->index.chains, nullptr);

  r = r->next;
  EXPECT_EQ(r->mail_check, 1u);
  EXPECT_EQ(r->kind, uint32_t{zarp_rule_kind_marker_or_exclusion});
  EXPECT_EQ(r->first_char, 'x');
  EXPECT_EQ(r->match_mode, 2u);

  // Groups point at the records of the rules list.
  const zarp_rule_group *g = root->groups;
  ASSERT_TRUE(inside(g));
  EXPECT_EQ(g->id, uint32_t{'E'});
  EXPECT_STREQ(g->name, "eval group");
  EXPECT_EQ(g->always, 0u);
  ASSERT_NE(g->members, nullptr);
  // Compares addresses, not ids: a member must refer to the very record of the rules list. A copy
  // with the same id would fail.
  EXPECT_EQ(g->members->rule, root->rules);
  ASSERT_NE(g->members->next, nullptr);
  EXPECT_EQ(g->members->next->rule, root->rules->next->next);
  EXPECT_EQ(g->members->next->next, nullptr);
  g = g->next;
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->id, uint32_t{'F'});
  EXPECT_EQ(g->always, 1u);
  EXPECT_EQ(g->name, nullptr);
  ASSERT_NE(g->members, nullptr);
  EXPECT_EQ(g->members->rule, root->rules->next);
  EXPECT_EQ(g->next, nullptr);

  // The default index (the wildcard name and a name without a chain) and the
  // false-positive targets.
  EXPECT_EQ(root->default_index.count, 2);
  const zarp_rule *wild = chain_for(root->default_index, "***", true);
  EXPECT_THAT(chain_ids(wild), ElementsAre(9100, 9101));
  ASSERT_NE(wild, nullptr);
  EXPECT_STREQ(wild->mode, "A");
  EXPECT_TRUE(matches(wild->next->pattern, wild->next->pattern_extra, "harmless", kAnchored));
  // The name is found, yet its chain is null in the next check. Without this line that null could
  // also mean that the name is missing.
  EXPECT_GE(zarp_rev_ordered_find(&root->default_index.names, "/empty.php", 10), 0);
  EXPECT_EQ(chain_for(root->default_index, "/empty.php", false), nullptr);
  EXPECT_GE(zarp_rev_ordered_find_partial(&root->fp_targets, "/srv/wp-content/cache", 21), 0);
  // The 15 bytes "/srv/wp-content" are the beginning of the path matched above. They end
  // differently from both targets, so a search by suffix finds nothing.
  EXPECT_EQ(zarp_rev_ordered_find_partial(&root->fp_targets, "/srv/wp-content", 15), -1);
}

// ---- fixture -------------------------------------------------------------------

class RegionBuilderTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_.file(name); }

  // The iterator also returns names that begin with a dot, so a temporary file left behind would
  // show up. Its order is unspecified, so callers compare without order.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }

  // Runs check on the region of a mapped dump. When this process already uses
  // the address the dump was made for, a child converts the plain dump again
  // and maps it at once, so that the address is its own.
  template <class Check>
  void with_mapped_region(const std::string &plain, const std::string &mapped, Check check) {
    brp_free_fn release = nullptr;
    // Null usually means that the address range is taken, but it can also mean a bad file; the
    // child's second try tells the two apart. On success the region must go back through the
    // release function set here, not through free.
    void *region = brp_restore_mmap_dump(mapped.c_str(), &release);
    if (region != nullptr) {
      check(region);
      release(region);
      return;
    }
    // The child inherits the parent's mappings, so the old range is occupied there as well. It
    // needs a new conversion, which gets a range not used before.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // This replaces the file at mapped, so after a run through the child a later restore in the
      // parent asks for the child's address.
      if (rb::write_mapped_dump(plain, mapped) == 0)
        region = brp_restore_mmap_dump(mapped.c_str(), &release);
      // Failures recorded in the child stay in its copy of the test state, so the exit status
      // carries them to the parent. HasFailure also counts failures copied from the parent before
      // the fork. _exit skips destructors, so the child does not tear down the fixture it shares
      // with the parent.
      if (region != nullptr) check(region);
      ::_exit(region != nullptr && !HasFailure() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal, for example by following a bad pointer in the region, fails here
    // too, since WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  zarp::testing::scratch_dir dir_{"rulesbuild"};
};

// ---- round trips ---------------------------------------------------------------

TEST_F(RegionBuilderTest, RulesRegionReadsBackInPlaceFromBothDumps) {
  rb::region_image image = rb::build_image(sample_rules());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image.size(), brp_summary_allocation_size(image.data()));  // no spare room
  expect_sample_rules(image.data());

  std::string error;
  ASSERT_EQ(rb::write_dumps(sample_rules(), path(".rules"), path(".rulesdump"), &error), 0)
      << error;
  void *plain = brp_restore_dump(path(".rules").c_str(), brp_dump_key);
  ASSERT_NE(plain, nullptr);
  // The file comes from two further builds and not from image, so equal sizes also rely on builds
  // being deterministic.
  EXPECT_EQ(brp_get_region_size(plain), image.size());
  expect_sample_rules(plain);
  std::free(plain);
  with_mapped_region(path(".rules"), path(".rulesdump"), expect_sample_rules);

  // While this process holds the dump's address, the check runs in a child
  // that rewrites the mapped dump; the rename leaves the held mapping intact.
  brp_free_fn release = nullptr;
  void *held = brp_restore_mmap_dump(path(".rulesdump").c_str(), &release);
  ASSERT_NE(held, nullptr);
  with_mapped_region(path(".rules"), path(".rulesdump"), expect_sample_rules);
  // The child has put another file under the same name by now. The held mapping still belongs to
  // the old file, so its content must read as before.
  expect_sample_rules(held);
  release(held);
}

TEST_F(RegionBuilderTest, PerScriptRegionsKeepTheirListAtPointerZero) {
  rb::script_rules_desc set{
      .rules = {{.id = 201, .pattern = rb::regex{.source = "shell_exec"}},
                {.id = 202, .index = {.entries = {{"*.php", {fp_rule(9201, "A")}}}}}}};
  rb::autorules_desc list{
      .entries = {{"/var/www/a.php", "a_rules"}, {"t1:/var/www/b.php", std::nullopt}}};
  ASSERT_EQ(rb::write_dumps(set, path("a_rules.srule"), path("a_rules.sruledump")), 0);
  ASSERT_EQ(rb::write_dumps(list, path("autorules.slist"), path("autorules.slistdump")), 0);
  // An empty rule set still makes a valid region; only pointer number 0 is null. The check for it
  // is shared with the rootless region below.
  ASSERT_EQ(rb::write_dumps(rb::script_rules_desc{}, path("empty.srule"), path("empty.sruledump")),
            0);
  ASSERT_EQ(rb::write_plain_dump(rb::rootless_desc{}, path("rootless.rules")), 0);

  auto check_set = [](void *region) {
    auto *first =
        static_cast<zarp_rule *>(brp_get_pointer_with_number(region, zarp_rules_root_number));
    EXPECT_THAT(chain_ids(first), ElementsAre(201, 202));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(matches(first->pattern, first->pattern_extra, "shell_exec('id')", kAnchored));
    EXPECT_THAT(chain_ids(chain_for(first->next->index, "*.php", false)), ElementsAre(9201));
  };
  auto check_list = [](void *region) {
    auto *list =
        static_cast<zarp_ptr_map *>(brp_get_pointer_with_number(region, zarp_rules_root_number));
    ASSERT_NE(list, nullptr);
    const void *a = map_get_(&list->base, "/var/www/a.php");
    const void *b = map_get_(&list->base, "t1:/var/www/b.php");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const char *name = nullptr;
    // The value's bytes are themselves a char pointer. memcpy loads it without assuming how the
    // value is aligned in the map node.
    std::memcpy(&name, a, sizeof name);
    EXPECT_STREQ(name, "a_rules");
    std::memcpy(&name, b, sizeof name);
    // The key is present and its base name is null. A key that is not in the map gives null one
    // step earlier, from map_get_ itself, as the next line shows.
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(map_get_(&list->base, "/var/www/c.php"), nullptr);
  };
  // Takes over the region and releases it with free, so it suits plain dumps only and the caller
  // must not release the region again.
  auto check_rootless = [](void *region) {
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(region, zarp_rules_root_number), nullptr);
    std::free(region);
  };

  void *region = brp_restore_dump(path("a_rules.srule").c_str(), brp_dump_key);
  ASSERT_NE(region, nullptr);
  check_set(region);
  std::free(region);
  with_mapped_region(path("a_rules.srule"), path("a_rules.sruledump"), check_set);
  region = brp_restore_dump(path("autorules.slist").c_str(), brp_dump_key);
  ASSERT_NE(region, nullptr);
  check_list(region);
  std::free(region);
  with_mapped_region(path("autorules.slist"), path("autorules.slistdump"), check_list);
  check_rootless(brp_restore_dump(path("empty.srule").c_str(), brp_dump_key));
  check_rootless(brp_restore_dump(path("rootless.rules").c_str(), brp_dump_key));
}

// Mapped dumps converted one after another, with nothing held in between, are
// relocated for ranges of their own, so that one process can map them all.
TEST_F(RegionBuilderTest, MappedDumpsOfOneProcessCanBeMappedTogether) {
  // The regions stay mapped until the end of the test. Releasing each one inside the loop would
  // let the dumps take turns at one range and prove nothing.
  std::vector<void *> regions;
  for (uint32_t id : {1u, 2u, 3u}) {
    std::string name = "set" + std::to_string(id);
    ASSERT_EQ(rb::write_dumps(rb::script_rules_desc{.rules = {{.id = id}}}, path(name + ".srule"),
                              path(name + ".sruledump")),
              0);
  }
  for (uint32_t id : {1u, 2u, 3u}) {
    brp_free_fn release = nullptr;
    void *region =
        brp_restore_mmap_dump(path("set" + std::to_string(id) + ".sruledump").c_str(), &release);
    EXPECT_NE(region, nullptr) << id;
    // Goes on instead of stopping the test, so that the regions already mapped still reach the
    // release loop.
    if (region == nullptr) continue;
    regions.push_back(region);
    auto *first =
        static_cast<zarp_rule *>(brp_get_pointer_with_number(region, zarp_rules_root_number));
    EXPECT_THAT(chain_ids(first), ElementsAre(id));
  }
  for (void *region : regions) mmapdumpfile_free(region);
}

// The plain dump finds pointers by comparing the image with its shadow: two
// builds must differ only in words that point to the same place of each image.
TEST_F(RegionBuilderTest, TwoBuildsDifferOnlyInPointerWords) {
  rb::region_image a = rb::build_image(sample_rules());
  // Both images are alive at once and so have different bases. Every non-null pointer into the
  // region therefore differs between them and can be counted.
  rb::region_image b = rb::build_image(sample_rules());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a.size(), b.size());
  const auto *pa = static_cast<const unsigned char *>(a.data());
  // A working copy of b, patched word by word below. b itself must stay as built, because it
  // serves as the shadow of the plain dump later on.
  std::vector<unsigned char> rebased(static_cast<unsigned char *>(b.data()),
                                     static_cast<unsigned char *>(b.data()) + b.size());
  const auto base_a = reinterpret_cast<uint64_t>(a.data());
  const auto base_b = reinterpret_cast<uint64_t>(b.data());
  size_t words = 0;
  for (size_t pos = 0; pos < a.size();) {
    if (pa[pos] == rebased[pos]) {
      ++pos;
      continue;
    }
    bool pointer = false;
    // The first differing byte need not be the first byte of its pointer. With bases 0x1000 and
    // 0x2000 and an offset of 0x40, the little-endian words start 40 10 and 40 20, so the
    // difference shows at the second byte and back = 1 finds the start. Every byte position is
    // tried because words in the reverse-ordered sets carry no alignment.
    for (size_t back = 0; back < 8 && back <= pos && !pointer; ++back) {
      size_t s = pos - back;
      if (s + 8 > a.size()) continue;
      uint64_t va, vb;
      std::memcpy(&va, pa + s, 8);
      std::memcpy(&vb, rebased.data() + s, 8);
      // The subtraction is unsigned, so an address below the base wraps to a huge number and one
      // comparison covers both ends. Equal offsets mean that both words point to the same place of
      // their own image.
      if (va - base_a < a.size() && va - base_a == vb - base_b) {
        // Makes the word equal in both copies, and pos then skips it whole. Otherwise its
        // remaining bytes would be counted as further differences.
        std::memcpy(rebased.data() + s, pa + s, 8);
        pos = s + 8;
        pointer = true;
      }
    }
    ASSERT_TRUE(pointer) << "byte " << pos << " differs outside a pointer word";
    ++words;
  }
  EXPECT_EQ(std::memcmp(rebased.data(), pa, a.size()), 0);
  // Exactly these words become the plain dump's relocation records.
  ASSERT_EQ(rb::write_plain_dump(a, b, path("plain")), 0);
  std::string file = zarp::testing::scratch_dir::read(path("plain"));
  ASSERT_GE(file.size(), sizeof(brp_dump_header));
  uint64_t relocs = 0;
  std::memcpy(&relocs, file.data() + offsetof(brp_dump_header, reloc_count), sizeof relocs);
  EXPECT_EQ(relocs, words);
}

// Tests of readers damage a built image before writing it; the shadow need not
// follow.
TEST_F(RegionBuilderTest, ChangesToTheImageAloneAreWritten) {
  rb::region_image image = rb::build_image(sample_rules());
  rb::region_image shadow = rb::build_image(sample_rules());
  ASSERT_TRUE(image && shadow);
  auto root_of = [](void *region) {
    return static_cast<zarp_global_data *>(
        brp_get_pointer_with_number(region, zarp_rules_root_number));
  };
  zarp_global_data *root = root_of(image.data());
  // Three kinds of change to the image alone: a plain number, a pointer set to null where the
  // shadow still has an address, and a pointer moved from the first rule to the second, so that
  // image and shadow hold different offsets.
  root->default_index.count = -1;
  root->rules->name = nullptr;
  root->groups->members->rule = root->rules->next;
  ASSERT_EQ(rb::write_plain_dump(image, shadow, path("damaged")), 0);
  void *region = brp_restore_dump(path("damaged").c_str(), brp_dump_key);
  ASSERT_NE(region, nullptr);
  root = root_of(region);
  EXPECT_EQ(root->default_index.count, -1);
  EXPECT_EQ(root->rules->name, nullptr);
  EXPECT_EQ(root->groups->members->rule, root->rules->next);
  // The neighbouring member was not changed and must still reach the third rule.
  EXPECT_EQ(root->groups->members->next->rule, root->rules->next->next);
  std::free(region);
}

// A map laid out in a region has the buckets and chains a heap map gets from
// map_set_ with the same keys in the same order; this one outgrows the first
// region size.
TEST_F(RegionBuilderTest, RegionMapsMatchTheHeapMap) {
  rb::rules_region_desc d;
  zarp_ptr_map heap{};
  for (int i = 0; i < 3000; ++i) {
    std::string key = "function_name_" + std::to_string(i);
    // The second byte takes the low eight bits of i, so values repeat after 256 keys and some are
    // 0. For i = 300 the entry is 'O' (300 % 26 = 14), the byte 44 and '0'.
    rb::func_entry e{key, {static_cast<char>('A' + i % 26), static_cast<char>(i), '0'}};
    d.func_dict.push_back(e);
    ASSERT_EQ(map_set_(&heap.base, key.c_str(), e.info.data(), 3), 0);
  }
  rb::region_image image = rb::build_image(d);
  ASSERT_TRUE(image) << image.error();
  EXPECT_GT(image.size(), size_t{64} << 10);
  auto *root = static_cast<zarp_global_data *>(
      brp_get_pointer_with_number(image.data(), zarp_rules_root_number));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->func_dict.base.nbuckets, heap.base.nbuckets);
  EXPECT_EQ(root->func_dict.base.nnodes, heap.base.nnodes);
  // The iterators walk the buckets and chains in storage order, so moving both in step compares
  // the layout and not just the contents. Two maps with equal keys but another chain order would
  // fail at the first key that differs.
  map_iter in_region = map_iter_(), on_heap = map_iter_();
  for (;;) {
    const char *k1 = map_next_(&root->func_dict.base, &in_region);
    const char *k2 = map_next_(&heap.base, &on_heap);
    // Both maps must end at the same step. After this check a null k1 means that k2 is null as
    // well.
    ASSERT_EQ(k1 == nullptr, k2 == nullptr);
    if (k1 == nullptr) break;
    ASSERT_STREQ(k1, k2);
    ASSERT_EQ(std::memcmp(map_value_(&in_region), map_value_(&on_heap), 3), 0) << k1;
  }
  // Only the heap map is released here; the other one lies inside the image's buffer and goes with
  // it.
  map_deinit_(&heap.base);
  EXPECT_EQ(root->domain_black_list.base.buckets, nullptr);  // an empty map is all zero
}

// ---- errors and file writes --------------------------------------------------

TEST_F(RegionBuilderTest, DescriptionErrorsFailTheBuildAndWriteNothing) {
  struct error_case {
    const char *what;
    rb::rules_region_desc desc;
    const char *message;
  };
  std::vector<error_case> cases;
  cases.push_back(
      {"bad pattern", {.rules = {{.pattern = rb::regex{.source = "a("}}}}, "does not compile"});
  // With a single rule the only valid position is 0, so 1 is the first one out of range.
  cases.push_back({"group member",
                   {.rules = {{.id = 1}}, .groups = {{.members = {1}}}},
                   "not a rule position"});
  cases.push_back({"map key twice", {.func_dict = {{"eval", {}}, {"eval", {}}}}, "func_dict"});
  cases.push_back({"index name twice",
                   {.default_index = {.entries = {{"a.php", {}}, {"a.php", {}}}}},
                   "repeated"});
  // The explicit length keeps the byte after the NUL. Built from the bare literal, the string
  // would be just "a" and the build would accept it.
  cases.push_back({"NUL in a text", {.rules = {{.name = std::string("a\0b", 3)}}}, "NUL"});
  for (const auto &c : cases) {
    rb::region_image image = rb::build_image(c.desc);
    EXPECT_FALSE(image) << c.what;
    EXPECT_THAT(image.error(), HasSubstr(c.message)) << c.what;
    std::string error;
    EXPECT_EQ(rb::write_plain_dump(c.desc, path("rules"), &error), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    // The two texts come from separate builds of one description, so the message must not depend
    // on addresses or other changing data.
    EXPECT_EQ(error, image.error()) << c.what;
  }
  // The description is rejected before a file is opened, so not even a temporary name appears.
  EXPECT_TRUE(names_in_dir().empty());
}

TEST_F(RegionBuilderTest, DumpFilesAreReplacedWholeOrNotAtAll) {
  EXPECT_EQ(rb::write_plain_dump(sample_rules(), path("no/such/dir/.rules")), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::string plain = dir_.write(".rules", "old plain");
  const std::string mapped = dir_.write(".rulesdump", "old mapped");

  // A write that fails part way (file size limit) leaves the old file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with an error, and
    // the cleanup path under test can run.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(rb::write_plain_dump(sample_rules(), plain) == -1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(zarp::testing::scratch_dir::read(plain), "old plain");

  // A plain dump that cannot be converted leaves the old mapped dump.
  EXPECT_EQ(rb::write_mapped_dump(plain, mapped), -1);
  EXPECT_EQ(zarp::testing::scratch_dir::read(mapped), "old mapped");
  EXPECT_EQ(rb::write_mapped_dump(plain, path("no/such/dir/.rulesdump")), -1);
  // Covers the failed writes above, the child's included, since it used the same directory: none
  // of them may leave a temporary file.
  EXPECT_THAT(names_in_dir(), UnorderedElementsAre(".rules", ".rulesdump"));

  // The same two paths now receive real dumps, so this checks that an existing file is replaced
  // and that again no temporary name remains.
  ASSERT_EQ(rb::write_dumps(sample_rules(), plain, mapped), 0);
  EXPECT_THAT(names_in_dir(), UnorderedElementsAre(".rules", ".rulesdump"));
  struct stat st;
  ASSERT_EQ(::stat(mapped.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  void *region = brp_restore_dump(plain.c_str(), brp_dump_key);
  ASSERT_NE(region, nullptr);
  std::free(region);
}

}  // namespace
