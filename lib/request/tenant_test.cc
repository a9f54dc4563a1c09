/*
 * Checks the rules for application and tenant ids and the whitelist path built from them. An id of
 * 255 characters is the longest accepted; null, empty and "-1" mean no application, for which the
 * tenant becomes empty and the path is the common one. Ids from the environment must also be made
 * of word characters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

namespace {

std::string app_id_with(const char *value) {
  if (value)
    setenv("APPLICATION_ID", value, 1);
  else
    unsetenv("APPLICATION_ID");
  char *id = zarp_read_application_id();
  std::string s = id ? id : "(null)";
  std::free(id);
  unsetenv("APPLICATION_ID");
  return s;
}

TEST(ApplicationId, AcceptsOnlyShortWordIds) {
  struct Case {
    const char *value;
    std::string expect;
  } cases[] = {
      {nullptr, "-1"}, {"", "-1"},      {"a.b", "-1"},
      {"a b", "-1"},   {"app/1", "-1"}, {"abc_DEF-9", "abc_DEF-9"},
      {"-1", "-1"},
  };
  for (const Case &c : cases) EXPECT_EQ(app_id_with(c.value), c.expect) << c.value;
  EXPECT_EQ(app_id_with(std::string(255, 'a').c_str()), std::string(255, 'a'));
  EXPECT_EQ(app_id_with(std::string(256, 'a').c_str()), "-1");
}

TEST(Tenant, UsableIds) {
  std::string max(255, 't'), over(256, 't');
  EXPECT_EQ(zarp_tenant_of(nullptr), nullptr);
  EXPECT_EQ(zarp_tenant_of(""), nullptr);
  EXPECT_EQ(zarp_tenant_of("-1"), nullptr);
  EXPECT_EQ(zarp_tenant_of(over.c_str()), nullptr);
  // The answer is the caller's own pointer, not a copy, so it lives only as long as the id passed
  // in.
  EXPECT_EQ(zarp_tenant_of(max.c_str()), max.c_str());
  // Only the exact text "-1" is reserved; a longer id that begins with it is usable.
  EXPECT_STREQ(zarp_tenant_of("-12"), "-12");

  zarp_set_tenant("t1");
  EXPECT_STREQ(zarp_get_cur_tenant(), "t1");
  zarp_set_tenant(max.c_str());
  EXPECT_EQ(std::string(zarp_get_cur_tenant()), max);
  for (const char *bad : {static_cast<const char *>(nullptr), "", "-1", over.c_str()}) {
    // A good tenant is set first, so the empty result proves that the bad id cleared it.
    zarp_set_tenant("t1");
    zarp_set_tenant(bad);
    EXPECT_STREQ(zarp_get_cur_tenant(), "");
  }
}

TEST(WhitelistPath, PerApplicationWhenItFits) {
  char buf[4096];
  std::string expect = std::string(zarp_path_applications_dir) + "app1_rules_whitelist";
  EXPECT_EQ(std::string(zarp_whitelist_path(buf, sizeof buf, "app1")), expect);
  char small[10];
  // The fallback is returned as a separate fixed path and not written to the buffer, so a caller
  // must use the returned pointer.
  EXPECT_STREQ(zarp_whitelist_path(small, sizeof small, "a"), zarp_path_rules_whitelist);
  // Exactly fitting (length + NUL == size) is accepted, one byte less is not.
  std::vector<char> exact(expect.size() + 1);
  EXPECT_EQ(zarp_whitelist_path(exact.data(), exact.size(), "app1"), exact.data());
  EXPECT_STREQ(zarp_whitelist_path(exact.data(), exact.size() - 1, "app1"),
               zarp_path_rules_whitelist);
  for (const char *bad : {static_cast<const char *>(nullptr), "", "-1"})
    EXPECT_STREQ(zarp_whitelist_path(buf, sizeof buf, bad), zarp_path_rules_whitelist);
}

TEST(TestEnvironment, AlwaysOff) {
  zarp_check_test_enabled();
  EXPECT_EQ(zarp_is_test_env_enabled(), 0);
}

}  // namespace
