// The compiled exclusion pattern when its block cannot be allocated: no
// pattern is loaded, the one loaded before is gone, and the same file is not
// tried again until its modification time moves.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/request/exclude_list_test_support.h"
#include "lib/util/failing_alloc.h"
#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

namespace {

using zarp::testing::compile_image;
using zarp::testing::matches;

void write(const char *pattern, time_t sec) {
  std::string dir = zarp_path_exclude_compiled;
  dir.resize(dir.rfind('/'));
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
    ::mkdir(dir.substr(0, at).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  zarp::testing::write_compiled(compile_image(pattern), sec, 0);
}

TEST(ExcludeListOutOfMemory, PatternWithoutMemoryIsNotLoadedUntilTheFileChanges) {
  zarp_free_exclude_list();
  zarp_exclude_mtime = {};
  write("first", 1000);
  zarp_load_exclude_list(nullptr);
  ASSERT_TRUE(matches("first"));

  write("second", 1001);
  {
    zarp::testing::failing_allocations fail(0);
    zarp_load_exclude_list(nullptr);
  }
  EXPECT_EQ(zarp_exclude_pattern, nullptr);  // the earlier one was released first
  EXPECT_EQ(zarp_exclude_mtime.tv_sec, 1001);
  zarp_load_exclude_list(nullptr);  // same file: not tried again
  EXPECT_EQ(zarp_exclude_pattern, nullptr);
  write("second", 1002);
  zarp_load_exclude_list(nullptr);
  EXPECT_TRUE(matches("second"));

  zarp_free_exclude_list();
  zarp_exclude_mtime = {};
  ::unlink(zarp_path_exclude_compiled);
}

}  // namespace
