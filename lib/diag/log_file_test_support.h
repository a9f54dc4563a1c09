// Test support for the debug log: a fixture with a private log directory and
// the expected per-process file name, and a replacement for gettimeofday,
// installed with the linker option --wrap=gettimeofday, that pins the wall
// clock. Include it in exactly one source file of a test executable.
#ifndef ZARP_DIAG_LOG_FILE_TEST_SUPPORT_H
#define ZARP_DIAG_LOG_FILE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch_dir.h"

namespace zarp::testing {

inline bool wall_pinned = false;
inline timeval wall{};

// Every test gets an empty directory, base "<dir>/dbg", and the wall clock
// pinned at second 1700000000 plus 5000 microseconds.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ + "/dbg";
    file_ = base_ + "." + std::to_string(getpid());
    wall_pinned = true;
    wall = {1700000000, 5000};
  }
  void TearDown() override { wall_pinned = false; }

  static std::string read_file(const std::string &path) { return scratch_dir::read(path); }
  std::string read_log() const { return read_file(file_); }

  scratch_dir scratch_{"diag_log"};
  std::string dir_ = scratch_.path();
  std::string base_, file_;
};

}  // namespace zarp::testing

extern "C" int __real_gettimeofday(struct timeval *tv, void *tz);
extern "C" int __wrap_gettimeofday(struct timeval *tv, void *tz) {
  if (!zarp::testing::wall_pinned) return __real_gettimeofday(tv, tz);
  *tv = zarp::testing::wall;
  return 0;
}

#endif
