// Test support for the debug log: a fixture with a private log directory and
// the expected per-process file name, and a replacement for gettimeofday,
// installed with the linker option --wrap=gettimeofday, that pins the wall
// clock. Include it in exactly one source file of a test executable.
#ifndef ZARP_DIAG_LOG_FILE_TEST_SUPPORT_H
#define ZARP_DIAG_LOG_FILE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zarp::testing {

inline bool wall_pinned = false;
inline timeval wall{};

// Every test gets an empty directory, base "<dir>/dbg", and the wall clock
// pinned at second 1700000000 plus 5000 microseconds.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(ZARP_TEST_BINARY_DIR) + "/diag_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/dbg";
    file_ = base_ + "." + std::to_string(getpid());
    wall_pinned = true;
    wall = {1700000000, 5000};
  }
  void TearDown() override {
    wall_pinned = false;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string read_log() const { return read_file(file_); }

  std::string dir_, base_, file_;
};

}  // namespace zarp::testing

extern "C" int __real_gettimeofday(struct timeval *tv, void *tz);
extern "C" int __wrap_gettimeofday(struct timeval *tv, void *tz) {
  if (!zarp::testing::wall_pinned) return __real_gettimeofday(tv, tz);
  *tv = zarp::testing::wall;
  return 0;
}

#endif
