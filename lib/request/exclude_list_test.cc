#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

namespace {

// A compiled image as the exclusion-list compiler writes it.
std::string compile_image(const char *pattern) {
  const char *err = nullptr;
  int off = 0;
  pcre *re = pcre_compile(pattern, 0, &err, &off, nullptr);
  EXPECT_NE(re, nullptr);
  size_t size = 0;
  EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
  std::string image(reinterpret_cast<const char *>(re), size);
  pcre_free(re);
  return image;
}

bool matches(const char *subject) {
  if (!zarp_exclude_pattern) return false;
  int ov[30];
  return pcre_exec(static_cast<const pcre *>(zarp_exclude_pattern), nullptr, subject,
                   static_cast<int>(std::strlen(subject)), 0, PCRE_NO_START_OPTIMIZE, ov, 30) > 0;
}

class ExcludeList : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = std::string(zarp_path_exclude_compiled);
    dir.resize(dir.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    zarp_free_exclude_list();
    zarp_exclude_mtime = {};
  }
  void TearDown() override {
    zarp_free_exclude_list();
    zarp_exclude_mtime = {};
    ::unlink(zarp_path_exclude_compiled);
  }
  // Writes the file and sets its modification time to sec.nsec.
  void write(const std::string &bytes, time_t sec, long nsec) {
    FILE *f = std::fopen(zarp_path_exclude_compiled, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, zarp_path_exclude_compiled, times, 0), 0);
  }
};

TEST_F(ExcludeList, LoadsImageAndMatchesWithIt) {
  write(compile_image("(/home/[^/]+/cache/)|\\.bak$"), 1000, 5);
  zarp_load_exclude_list("ignored");
  ASSERT_NE(zarp_exclude_pattern, nullptr);
  EXPECT_TRUE(matches("/home/u/cache/x.php"));
  EXPECT_TRUE(matches("/var/www/a.bak"));
  EXPECT_FALSE(matches("/var/www/a.php"));
  EXPECT_EQ(zarp_exclude_mtime.tv_sec, 1000);
  EXPECT_EQ(zarp_exclude_mtime.tv_nsec, 5);
}

TEST_F(ExcludeList, ReloadsOnlyWhenModificationTimeMovesForward) {
  write(compile_image("first"), 1000, 500);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("first"));
  // Same time: not reloaded. Earlier time: not reloaded.
  write(compile_image("second"), 1000, 500);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("first"));
  write(compile_image("second"), 999, 999999999);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("first"));
  // One nanosecond later: reloaded.
  write(compile_image("second"), 1000, 501);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("second"));
  EXPECT_FALSE(matches("first"));
  // Times beyond what a 64-bit nanosecond count holds still order.
  write(compile_image("far"), 10000000000, 0);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("far"));
  write(compile_image("farther"), 10000000000, 1);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("farther"));
  // After a free, only a newer file is loaded again.
  zarp_free_exclude_list();
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
}

TEST_F(ExcludeList, MissingOrEmptyFileChangesNothing) {
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  write("", 2000, 0);
  zarp_load_exclude_list(nullptr);
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  EXPECT_EQ(zarp_exclude_mtime.tv_sec, 0);
}

// A damaged file leaves no pattern (the check is then off) and is not tried
// again until it changes.
TEST_F(ExcludeList, DamagedImageIsRefusedUntilFileChanges) {
  std::string good = compile_image("abc");
  write(good, 3000, 0);
  zarp_load_exclude_list(nullptr);
  ASSERT_NE(zarp_exclude_pattern, nullptr);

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
    write(c.bytes, 3000, t++);
    zarp_load_exclude_list(nullptr);
    EXPECT_EQ(zarp_exclude_pattern, nullptr) << c.what;
    write(good, 3000, t++);
    zarp_load_exclude_list(nullptr);
    EXPECT_NE(zarp_exclude_pattern, nullptr) << c.what;
  }
  write("bad", 4000, 0);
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
  zarp_set_exclude_list_opt(1);
}

}  // namespace
