// Copies the request identity hands out (the application id, a checked
// environment value or its fallback) when memory is short: null, and the
// environment is left as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/util/failing_alloc.h"
#include "zarp/request.h"

namespace {

TEST(IdentityOutOfMemory, CopiesThatCannotBeHadAreNull) {
  struct Case {
    const char *name;
    const char *value;  // of ZARP_TEST_OOM_VAR and APPLICATION_ID; null: unset
    const char *want;   // with memory
  } const cases[] = {
      {"usable value", "prod-1", "prod-1"},
      {"refused value: the fallback", "a b", nullptr},
      {"unset: the fallback", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *var : {"ZARP_TEST_OOM_VAR", "APPLICATION_ID"}) {
      if (c.value)
        setenv(var, c.value, 1);
      else
        unsetenv(var);
    }
    {
      zarp::testing::failing_allocations fail(0);
      EXPECT_EQ(zarp_getenv("ZARP_TEST_OOM_VAR", "def"), nullptr);
      EXPECT_EQ(zarp_read_application_id(), nullptr);
    }
    char *env = zarp_getenv("ZARP_TEST_OOM_VAR", "def");
    char *id = zarp_read_application_id();
    EXPECT_STREQ(env, c.want ? c.want : "def");
    EXPECT_STREQ(id, c.want ? c.want : "-1");
    std::free(env);
    std::free(id);
  }
  unsetenv("ZARP_TEST_OOM_VAR");
  unsetenv("APPLICATION_ID");
}

}  // namespace
