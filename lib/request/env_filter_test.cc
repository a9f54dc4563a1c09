// Tests of the saved server-variable names: the exact set, an entry's name part, bounded reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/request.h"

namespace {

TEST(EnvFilter, AcceptsExactlyTheSavedNames) {
  struct Case {
    std::string name;
    bool saved;
  } cases[] = {
      {"HTTP_HOST", true},
      {"SERVER_NAME", true},
      {"SERVER_PORT", true},
      {"REMOTE_ADDR", true},
      {"REQUEST_SCHEME", true},
      {"SCRIPT_URI", true},
      {"SCRIPT_NAME", true},
      {"SCRIPT_FILENAME", true},
      {"DOCUMENT_ROOT", true},
      {"REQUEST_URI", true},
      {"REQUEST_METHOD", true},
      {"QUERY_STRING", true},
      {"PHPE_SCRIPT_URI", true},
      {"PHPE_DOCUMENT_ROOT", true},
      {"PHPE_REQUEST_METHOD", true},
      {"PHPE_REQUEST_URI", true},
      {"PHPE_REQUEST_SCHEME", true},
      {"PHPE_SERVER_NAME", true},
      {"HTTP_REPEATER_HASH", true},
      {"HTTP_TEST_SUITE", true},
      {"HTTP_JENKINS_JOB", true},
      {"HTTP_HOSTX", false},
      {"http_host", false},
      {"HTTP_HOST ", false},
      {"HTTP_HOS", false},
      {"PATH", false},
      {"", false},
      {"HTTP_USER_AGENT", false},
  };
  for (const Case &c : cases) {
    // An exact-size heap copy without a NUL, so a read past the name shows.
    char *name = static_cast<char *>(std::malloc(c.name.size() + 1));
    std::memcpy(name, c.name.data(), c.name.size());
    const char *r = zarp_env_filter_check(name, c.name.size());
    if (c.saved) {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r, c.name);
      EXPECT_NE(r, name);  // the set's own text, not the caller's
    } else {
      EXPECT_EQ(r, nullptr) << c.name;
    }
    std::free(name);
  }
}

TEST(EnvFilter, LengthOutsideNamesIsRefusedUnread) {
  // An invalid pointer proves the bytes are not read.
  const char *never_read = reinterpret_cast<const char *>(16);
  EXPECT_EQ(zarp_env_filter_check(never_read, 8), nullptr);
  EXPECT_EQ(zarp_env_filter_check(never_read, 21), nullptr);
  EXPECT_EQ(zarp_env_filter_check(never_read, 0), nullptr);
}

TEST(EnvFilter, NeedSaveTakesNameBeforeEqualsWithinLen) {
  struct Case {
    const char *entry;
    int len;
    int expect;
  } cases[] = {
      {"QUERY_STRING=a=b", 16, 1},
      {"QUERY_STRING=a=b", 5, 0},  // name part is "QUERY"
      {"QUERY_STRING=a=b", 12, 1},
      {"SCRIPT_NAME", 11, 1},  // no "=": the whole entry is the name
      // len past the NUL: the name part would hold the NUL, so it is no
      // saved name; nothing past the NUL is read.
      {"SCRIPT_NAME", 12, 0},
      {"SCRIPT_NAME", 4000, 0},
      {"HTTP_HOST\0=x", 20, 0},
      {"HTTP_HOST=x", 0, 0},
      {"HTTP_HOST=x", -3, 0},
      {"PATH=/bin", 9, 0},
      {"HTTP_HOST=", 10, 1},   // empty value
      {"HTTP_HOSTX=1", 9, 1},  // len cuts the name before the X
      {"=HTTP_HOST", 10, 0},   // empty name
      {"HTTP_HOST=example", 17, 1},
      {"http_host=example", 17, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zarp_need_save_env_variable(c.entry, c.len), c.expect) << c.entry << " " << c.len;
  EXPECT_EQ(zarp_need_save_env_variable(nullptr, 9), 0);
}

}  // namespace
