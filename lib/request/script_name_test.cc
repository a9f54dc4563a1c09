/*
 * Checks how a script name is cleaned, how the current script's globals follow it, and what the
 * function dictionary answers. The cleaning cases work on plain strings, while the CurrentScript
 * tests set a tenant and a script and then read the cleaned name, the prefixed name, the raw
 * pointer and the whitelist entry. Those globals outlast a test, so the fixture resets them before
 * and after each one. The last two tests do not use the fixture and manage zarp_func_dict
 * themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

std::string cleaned(const char *name) {
  std::string s = name;
  zarp_extract_correct_php_script_name(s.data());
  // The clean-up cuts by writing NULs into the buffer and leaves the size of s unchanged, so the
  // result is built from c_str(), which ends at the first NUL.
  return s.c_str();
}

TEST(ScriptNameCleanup, CutsEvalSuffixes) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"/home/u/x.php(12) : eval()'d code", "/home/u/x.php"},
      {"/a/b:c", "/a/b"},
      {"(12) : eval()'d code", "(12) "},  // the run is the whole name
      {"/a/b.php", "/a/b.php"},           // no ":"
      {":x", ""},
      {"/x.php 12) :y", "/x.php 12) "},  // run does not begin with "("
      {"/x.php(1)(2) : z", "/x.php"},    // the longest run: "(1)(2) "
      {"/x.php(1)a(2) : z", "/x.php(1)a"},
      {"/x(3):/y(4):z", "/x"},  // only the first ":" counts
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(cleaned(c.in), c.out) << c.in;
  zarp_extract_correct_php_script_name(nullptr);
}

class CurrentScript : public ::testing::Test {
 protected:
  void SetUp() override {
    zarp_set_tenant(nullptr);
    // A null name also drops the whitelist entry, which zarp_free_cur_php_fname would leave in
    // place.
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
  }
  void TearDown() override {
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
    zarp_set_tenant(nullptr);
    ZARP_MAP_DEINIT(&map_);
    zarp_global_root = nullptr;
  }
  zarp_ptr_map map_{};
};

TEST_F(CurrentScript, SetsCleanedAndPrefixedNames) {
  zarp_set_tenant("t1");
  const char *name = "/var/www/a.php(3) : eval()'d code";
  zarp_set_cur_php_fname(name, nullptr, 0);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "/var/www/a.php");
  EXPECT_EQ(zarp_cur_php_fname_len, 14u);
  EXPECT_STREQ(zarp_get_cur_php_fname_prefixed(), "/t1/var/www/a.php");
  EXPECT_EQ(zarp_cur_php_fname_raw, name);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);  // no rules loaded
}

TEST_F(CurrentScript, PrefixedNameEmptyWhenItCannotBeMade) {
  zarp_set_tenant("t1");
  zarp_set_cur_php_fname("relative/a.php", nullptr, 0);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "relative/a.php");
  EXPECT_STREQ(zarp_get_cur_php_fname_prefixed(), "");
  zarp_set_tenant(nullptr);
  zarp_set_cur_php_fname("/abs.php", nullptr, 1);
  EXPECT_STREQ(zarp_get_cur_php_fname_prefixed(), "");
  // Fits only without the prefix.
  zarp_set_tenant("t1");
  // The name has 4093 characters, which fits the limit of 4095, but "/t1" in front makes 4096. The
  // prefixed name must then be empty rather than cut short, while the plain name stays whole.
  std::string longname = "/" + std::string(4092, 'n');
  zarp_set_cur_php_fname(longname.c_str(), nullptr, 1);
  EXPECT_EQ(zarp_cur_php_fname_len, longname.size());
  EXPECT_STREQ(zarp_get_cur_php_fname_prefixed(), "");
}

TEST_F(CurrentScript, LongNameKeeps4095Characters) {
  std::string big = "/" + std::string(4999, 'x');
  zarp_set_cur_php_fname(big.c_str(), nullptr, 0);
  EXPECT_EQ(zarp_cur_php_fname_len, 4095u);
  EXPECT_EQ(std::string(zarp_get_cur_php_fname()), big.substr(0, 4095));
}

TEST_F(CurrentScript, SameNameWithoutForceChangesNothing) {
  // Two strings with equal text but different addresses: the raw pointer keeps the caller's
  // address, so it shows whether the second call was skipped or carried out.
  std::string first = "/a.php", second = "/a.php";
  zarp_set_cur_php_fname(first.c_str(), nullptr, 0);
  zarp_set_cur_php_fname(second.c_str(), nullptr, 0);
  EXPECT_EQ(zarp_cur_php_fname_raw, first.c_str());
  zarp_set_cur_php_fname(second.c_str(), nullptr, 1);
  EXPECT_EQ(zarp_cur_php_fname_raw, second.c_str());
}

TEST_F(CurrentScript, BracketNamesAndNullClear) {
  zarp_set_cur_php_fname("/a.php", nullptr, 0);
  zarp_set_cur_php_fname("[internal]", nullptr, 0);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "/a.php");
  zarp_set_cur_php_fname("[internal]", nullptr, 1);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "");
  EXPECT_EQ(zarp_cur_php_fname_raw, nullptr);
  zarp_set_cur_php_fname("/b.php", nullptr, 0);
  zarp_set_cur_php_fname(nullptr, nullptr, 0);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "");
  EXPECT_EQ(zarp_cur_php_fname_len, 0u);
}

TEST_F(CurrentScript, LooksUpWhitelistInGivenMapOrRoot) {
  static const uint32_t ids_a[32] = {7, 5};
  static const uint32_t ids_b[32] = {9};
  ASSERT_EQ(ZARP_MAP_SET(&map_, "/a.php", (void *)ids_a), 0);
  zarp_set_cur_php_fname("/a.php", &map_.base, 0);
  // The map holds the address of the id array, so the lookup must give back that same address and
  // not a copy.
  EXPECT_EQ(zarp_cur_wl_ids, ids_a);
  zarp_set_cur_php_fname("/other.php", &map_.base, 0);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);

  // A null map means the loaded root record's whitelist.
  static zarp_global_data root{};
  ASSERT_EQ(ZARP_MAP_SET(&root.whitelist, "/b.php", (void *)ids_b), 0);
  zarp_global_root = &root;
  zarp_set_cur_php_fname("/b.php", nullptr, 0);
  EXPECT_EQ(zarp_cur_wl_ids, ids_b);
  // free keeps the entry; the "[" clear with force drops it.
  zarp_free_cur_php_fname();
  EXPECT_STREQ(zarp_get_cur_php_fname(), "");
  EXPECT_STREQ(zarp_get_cur_php_fname_prefixed(), "");
  EXPECT_EQ(zarp_cur_wl_ids, ids_b);
  // The forced "[" clear acts only while a script name is set, and the free above emptied it, so
  // the script is set again first.
  zarp_set_cur_php_fname("/b.php", nullptr, 0);
  zarp_set_cur_php_fname("[x]", nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);
  // TearDown releases map_ alone, so the map of the root record is released here.
  ZARP_MAP_DEINIT(&root.whitelist);
  zarp_global_root = nullptr;
}

// After a reload the host sets the current script again, by the library's own
// name, with force, to look its whitelist entry up in the new map.
TEST_F(CurrentScript, OwnNameWithForceLooksWhitelistUpAgain) {
  static const uint32_t ids[32] = {3};
  zarp_set_tenant("t1");
  zarp_set_cur_php_fname("/a.php", &map_.base, 0);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);
  // The entry is added only after the first lookup has missed. Setting the same name without force
  // would return early and keep the null entry.
  ASSERT_EQ(ZARP_MAP_SET(&map_, "/a.php", (void *)ids), 0);
  // Passes the library's own buffer as the new tenant, so source and destination are the same
  // memory and the text must survive the copy.
  zarp_set_tenant(zarp_get_cur_tenant());
  EXPECT_STREQ(zarp_get_cur_tenant(), "t1");
  zarp_set_cur_php_fname(zarp_get_cur_php_fname(), &map_.base, 1);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "/a.php");
  EXPECT_STREQ(zarp_get_cur_php_fname_prefixed(), "/t1/a.php");
  EXPECT_EQ(zarp_cur_wl_ids, ids);
}

TEST(FunctionInfo, NoRulesLoaded) {
  char out[3] = {};
  EXPECT_EQ(zarp_is_function_hooked("eval", out), nullptr);
  // With no dictionary, eval counts as listed; once a dictionary is loaded, the next test expects
  // 0 until it has an entry for eval.
  EXPECT_EQ(zarp_is_eval_in_func_list(), 1);
}

TEST(FunctionInfo, AnswersFromFunctionDictionary) {
  zarp_ptr_map dict{};
  const char info[3] = {'f', 'x', '5'};
  // The record is three bytes without a closing NUL, so its size is given explicitly. Its last
  // byte, the character '5', must come back from zarp_get_params_flags as the number 5.
  ASSERT_EQ(map_set_(&dict.base, "fopen", info, 3), 0);
  zarp_func_dict = &dict;
  char out[3] = {};
  EXPECT_EQ(zarp_is_function_hooked("fopen", out), out);
  EXPECT_EQ(std::memcmp(out, info, 3), 0);
  EXPECT_EQ(zarp_get_params_flags(out), 5);
  EXPECT_EQ(zarp_is_function_hooked("system", out), nullptr);
  EXPECT_EQ(zarp_is_eval_in_func_list(), 0);
  ASSERT_EQ(map_set_(&dict.base, "eval", info, 3), 0);
  EXPECT_EQ(zarp_is_eval_in_func_list(), 1);
  // The dictionary is a local variable, so the global pointer is cleared before the map is
  // released and goes out of scope.
  zarp_func_dict = nullptr;
  map_deinit_(&dict.base);
}

}  // namespace
