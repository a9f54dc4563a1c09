/*
 * Checks when the compiled exclusion pattern is loaded, kept or refused, by writing pattern files
 * with chosen modification times and running the loader on them. The loader compares the file's
 * time with the one it recorded last, and matches() then shows which pattern is in memory. Pattern
 * and recorded time are globals, so the fixture resets both around each test. Only a later time
 * triggers a load, so the order of writes within a test matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/request/exclude_list_test_support.h"
#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

namespace {

using zarp::testing::compile_image;
using zarp::testing::matches;
using zarp::testing::write_compiled;

class ExcludeList : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = std::string(zarp_path_exclude_compiled);
    dir.resize(dir.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    zarp_free_exclude_list();
    // A zero time makes the files written here count as newer. Left at 10000000000 by another
    // test, it would keep a file dated 1000 from loading.
    zarp_exclude_mtime = {};
  }
  void TearDown() override {
    zarp_free_exclude_list();
    zarp_exclude_mtime = {};
    ::unlink(zarp_path_exclude_compiled);
  }
};

TEST_F(ExcludeList, LoadsImageAndMatchesWithIt) {
  write_compiled(compile_image("(/home/[^/]+/cache/)|\\.bak$"), 1000, 5);
  zarp_load_exclude_list("ignored");
  ASSERT_NE(zarp_exclude_pattern, nullptr);
  EXPECT_TRUE(matches("/home/u/cache/x.php"));
  EXPECT_TRUE(matches("/var/www/a.bak"));
  EXPECT_FALSE(matches("/var/www/a.php"));
  EXPECT_EQ(zarp_exclude_mtime.tv_sec, 1000);
  EXPECT_EQ(zarp_exclude_mtime.tv_nsec, 5);
}

TEST_F(ExcludeList, ReloadsOnlyWhenModificationTimeMovesForward) {
  write_compiled(compile_image("first"), 1000, 500);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("first"));
  // Same time: not reloaded. Earlier time: not reloaded.
  write_compiled(compile_image("second"), 1000, 500);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("first"));
  // Seconds decide first: 999 is earlier than 1000 despite the larger nanosecond part.
  write_compiled(compile_image("second"), 999, 999999999);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("first"));
  // One nanosecond later: reloaded.
  write_compiled(compile_image("second"), 1000, 501);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("second"));
  EXPECT_FALSE(matches("first"));
  // Times beyond what a 64-bit nanosecond count holds still order.
  write_compiled(compile_image("far"), 10000000000, 0);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("far"));
  // 10000000000 seconds is 10^19 nanoseconds, above the signed 64-bit limit of about 9.22 * 10^18.
  write_compiled(compile_image("farther"), 10000000000, 1);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("farther"));
  // After a free, only a newer file is loaded again.
  zarp_free_exclude_list();
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  // Freeing keeps the recorded time, so the unchanged file is not newer and stays unloaded.
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
}

TEST_F(ExcludeList, MissingOrEmptyFileChangesNothing) {
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  write_compiled("", 2000, 0);
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  // An empty file is turned away before its time is recorded.
  EXPECT_EQ(zarp_exclude_mtime.tv_sec, 0);
}

// A damaged file leaves no pattern (the check is then off) and is not tried
// again until it changes.
TEST_F(ExcludeList, DamagedImageIsRefusedUntilFileChanges) {
  std::string good = compile_image("abc");
  write_compiled(good, 3000, 0);
  zarp_load_exclude_list(nullptr);
  ASSERT_NE(zarp_exclude_pattern, nullptr);

  // The truncated and trailing cases keep a valid header and fail on size alone, 3 bytes short or
  // 2 over; the other two lack PCRE's magic number.
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 3)},
      {"tiny", "xy"},
      {"trailing bytes", good + "zz"},
      {"not an image", std::string(200, 'q')},
  };
  long t = 1;
  for (const Case &c : cases) {
    write_compiled(c.bytes, 3000, t++);
    zarp_load_exclude_list(nullptr);
    EXPECT_EQ(zarp_exclude_pattern, nullptr) << c.what;
    // Restoring a good pattern each round shows that the next null comes from that round's damaged
    // image. The growing t makes every write one nanosecond newer.
    write_compiled(good, 3000, t++);
    zarp_load_exclude_list(nullptr);
    EXPECT_NE(zarp_exclude_pattern, nullptr) << c.what;
  }
  write_compiled("bad", 4000, 0);
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  // The same damaged file is not read again; the time recorded is its own.
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_mtime.tv_sec, 4000);
}

TEST_F(ExcludeList, OptionIsKept) {
  EXPECT_EQ(zarp_exclude_list_opt, 1);
  zarp_set_exclude_list_opt(0);
  EXPECT_EQ(zarp_exclude_list_opt, 0);
  // The fixture does not reset this option, so the test puts back 1 itself.
  zarp_set_exclude_list_opt(1);
}

}  // namespace
