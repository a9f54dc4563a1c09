// Dictionary dumps of a loaded rules region on standard output, and the
// silence of each dump when its part of the rules is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/util/fixed_paths.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/diag.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::testing::scratch_dir;

// ---- helpers -----------------------------------------------------------------

void make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

// What fn writes to standard output (file descriptor 1), through a file.
std::string captured_stdout(const scratch_dir &dir, void (*fn)(void)) {
  const std::string path = dir.file("stdout");
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || out < 0) {
    ADD_FAILURE() << "cannot redirect standard output";
    return {};
  }
  ::dup2(out, 1);
  ::close(out);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return dir.read(path);
}

rb::func_entry func(const char *name, char letter) { return {name, {letter, 'h', '0'}}; }

// The maps' iteration order differs from the order given here. The
// dictionary holds, in iteration order: system S, include F, eval E, mail M,
// exec S, mb_send_mail M, fopen F; group_names: E, X, S, F. Letter M has no
// group name; F's group name is itself a function; X has no function.
rb::rules_region_desc site_rules() {
  rb::rules_region_desc d;
  d.func_dict = {func("eval", 'E'),   func("exec", 'S'), func("system", 'S'),
                 func("fopen", 'F'),  func("mail", 'M'), func("mb_send_mail", 'M'),
                 func("include", 'F')};
  d.group_names = {
      {"E", "Code execution"}, {"S", "Shell commands"}, {"F", "fopen"}, {"X", "Unused"}};
  d.rules = {rb::rule_desc{.id = 1, .pattern = rb::regex{.source = "eval\\("}}};
  d.groups = {{.id = 7, .name = "always-on", .always = 1, .members = {0}},
              {.id = 3, .name = "on-demand", .always = 0, .members = {0}},
              {.id = 12, .name = "also-always", .always = 2}};
  return d;
}

// ---- fixture -----------------------------------------------------------------

class DictDump : public ::testing::Test {
 protected:
  void SetUp() override { scratch_dir::remove_tree(zarp_path_opts_dir); }
  void TearDown() override {
    zarp_free_global_copy();
    scratch_dir::remove_tree(zarp_path_opts_dir);
  }

  // Loads desc as the rules region, from a plain dump named by rules_path.
  void load_region(const rb::rules_region_desc &desc) {
    make_parents(zarp_path_rules_lock);
    dir_.write("lock", "");
    ASSERT_EQ(::rename(dir_.file("lock").c_str(), zarp_path_rules_lock), 0);
    std::string error;
    const std::string rules = dir_.file(".rules");
    ASSERT_EQ(rb::write_plain_dump(desc, rules, &error), 0) << error;
    const zarp_copy_options options{.rules_path = rules.c_str(), .app_id = nullptr};
    ASSERT_EQ(zarp_make_global_copy(&options), zarp_copy_loaded);
    ASSERT_EQ(zarp_get_database_version(), 0);
  }

  std::string dump(void (*fn)(void)) { return captured_stdout(dir_, fn); }

  scratch_dir dir_{"dict_dump"};
};

TEST_F(DictDump, FunctionsWithTheirLettersThenGroupNamesThatAreNoFunction) {
  load_region(site_rules());
  EXPECT_EQ(dump(zarp_print_func_dict_letter),
            "S\tsystem\nF\tinclude\nE\teval\nM\tmail\nS\texec\nM\tmb_send_mail\nF\tfopen\n"
            "E\tCode execution\nX\tUnused\nS\tShell commands\n");
  // The last lookup (group name "fopen" among the functions) is left in ref.
  EXPECT_EQ(zarp_func_dict->ref, map_get_(&zarp_func_dict->base, "fopen"));
}

TEST_F(DictDump, EachLetterOnceByGroupNameOrFirstFunctionMet) {
  load_region(site_rules());
  zarp_ptr_map &names = zarp_get_global_data()->group_names;
  names.ref = &names.tmp;
  EXPECT_EQ(dump(zarp_print_func_dict),
            "S\tShell commands\nF\tfopen\nE\tCode execution\nM\tmail\n");
  // The last lookup (letter M, which has no group name) is left in ref.
  EXPECT_EQ(names.ref, nullptr);
}

TEST_F(DictDump, AlwaysGroupsInListOrder) {
  load_region(site_rules());
  EXPECT_EQ(dump(zarp_print_groups_dict), "7\talways-on\n12\talso-always\n");
}

TEST_F(DictDump, EmptyFunctionDictionaryListsOnlyGroupNames) {
  rb::rules_region_desc d;
  d.group_names = {{"E", "Code execution"}};
  load_region(d);
  EXPECT_EQ(dump(zarp_print_func_dict_letter), "E\tCode execution\n");
  EXPECT_EQ(dump(zarp_print_func_dict), "");
  EXPECT_EQ(dump(zarp_print_groups_dict), "");
}

TEST_F(DictDump, NothingWithoutRulesOrOnTheSignatureDatabase) {
  for (void (*fn)(void) :
       {zarp_print_func_dict_letter, zarp_print_func_dict, zarp_print_groups_dict})
    EXPECT_EQ(dump(fn), "") << "no rules loaded";

  rb::sigdb_description sig;
  sig.databases = {{{"eval\\(", 5, 0}}};
  rb::sigdb_function eval;
  eval.name = "eval";
  eval.value_db = 0;
  sig.functions = {eval};
  make_parents(zarp_path_pd_db_secondary);
  std::string error;
  ASSERT_EQ(rb::write_sigdb(zarp_path_pd_db_secondary, sig, &error), 0) << error;
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  ASSERT_EQ(zarp_get_database_version(), 1);
  for (void (*fn)(void) :
       {zarp_print_func_dict_letter, zarp_print_func_dict, zarp_print_groups_dict})
    EXPECT_EQ(dump(fn), "") << "signature database";
}

}  // namespace
