/*
 * Checks which environment values zarp_getenv hands out and when it gives the fallback or null
 * instead. The cases run through lookup, which sets or unsets one variable, copies the answer and
 * removes the variable again, so no case sees the value of another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zarp/request.h"

namespace {

std::string lookup(const char *value, const char *fallback) {
  if (value)
    setenv("ZARP_TEST_VAR", value, 1);
  else
    unsetenv("ZARP_TEST_VAR");
  char *r = zarp_getenv("ZARP_TEST_VAR", fallback);
  std::string s = r ? r : "(null)";
  // The result is a heap copy the caller must free; freeing null does nothing.
  std::free(r);
  unsetenv("ZARP_TEST_VAR");
  return s;
}

TEST(SafeGetenv, AcceptsOnlyWordValues) {
  struct Case {
    const char *value;
    const char *fallback;
    std::string expect;
  } cases[] = {
      {"prod-1", "def", "prod-1"},  {"abc_DEF-9", nullptr, "abc_DEF-9"},
      {"", "def", "def"},           {nullptr, "def", "def"},
      {"a b", "def", "def"},        {"a/b", "def", "def"},
      {"a.b", "def", "def"},        {"$HOME", "def", "def"},
      {"a b", "", "(null)"},        {"a b", nullptr, "(null)"},
      {nullptr, nullptr, "(null)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lookup(c.value, c.fallback), c.expect)
        << (c.value ? c.value : "(unset)") << " / " << (c.fallback ? c.fallback : "(null)");
}

TEST(SafeGetenv, NullOrEmptyNameGivesNull) {
  EXPECT_EQ(zarp_getenv(nullptr, "def"), nullptr);
  EXPECT_EQ(zarp_getenv("", "def"), nullptr);
}

}  // namespace
