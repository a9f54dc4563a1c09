// Parameter dumps: one stamped debug-log line per hooked call, from the
// caller's list or from the static parameter buffers.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/diag/log_file_test_support.h"
#include "zarp/diag.h"
#include "zarp/request.h"

namespace {

class ParamDump : public zarp::testing::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    zarp::testing::wall.tv_usec = 42000;
    zarp_free_func_params_new();
  }
  void TearDown() override {
    zarp_free_func_params(&list_);
    zarp_free_func_params_new();
    LogFileTest::TearDown();
  }
  zarp_func_params list_{};
};

TEST_F(ParamDump, ListValuesFollowTheStampedHeader) {
  ASSERT_EQ(zarp_add_func_param(&list_, "/tmp/a", 100), 0);
  ASSERT_EQ(zarp_add_func_param_value_add(&list_, "r", "mode", 100), 0);
  zarp_print_params(&list_, "fopen", base_.c_str(), 1, "ignored");
  EXPECT_EQ(read_log(), "[1700000000.42] FUNC PARAMS fopen:/tmp/a,r,\n");
}

TEST_F(ParamDump, EmptyListStillWritesTheHeaderLine) {
  zarp_print_params(&list_, "exec", base_.c_str());
  EXPECT_EQ(read_log(), "[1700000000.42] FUNC PARAMS exec:\n");
}

TEST_F(ParamDump, NullListOrBaseWritesNothing) {
  ASSERT_EQ(zarp_add_func_param(&list_, "v", 10), 0);
  zarp_print_params(nullptr, "f", base_.c_str());
  zarp_print_params(&list_, "f", nullptr);
  ASSERT_EQ(zarp_add_func_param_new("v", 1, nullptr), 0);
  zarp_print_params_new("f", nullptr);
  EXPECT_NE(access(file_.c_str(), F_OK), 0);
}

TEST_F(ParamDump, StoredParametersAreDumpedWithoutTheirNames) {
  for (const char *v : {"a", "", "c d"})
    ASSERT_EQ(zarp_add_func_param_new(v, strlen(v), nullptr), 0);
  zarp_print_params_new("system", base_.c_str(), 7);
  EXPECT_EQ(read_log(), "[1700000000.42] FUNC PARAMS system:a,,c d,\n");
}

TEST_F(ParamDump, NoStoredParametersWritesNothing) {
  ASSERT_EQ(zarp_add_func_param_new("old", 3, nullptr), 0);
  zarp_free_func_params_new();  // the buffer keeps "old", the count is 0
  zarp_print_params_new("f", base_.c_str());
  EXPECT_NE(access(file_.c_str(), F_OK), 0);
}

TEST_F(ParamDump, AllTenBuffersAndTheLongestValue) {
  const std::string longest(1024, 'v');
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(zarp_add_func_param_new(longest.c_str(), longest.size(), nullptr), 0);
  zarp_print_params_new("f", base_.c_str());
  std::string expected = "[1700000000.42] FUNC PARAMS f:";
  for (int i = 0; i < 10; ++i) expected += longest + ",";
  EXPECT_EQ(read_log(), expected + "\n");
}

// Dumps from several threads to one file. A dump is several appends (header,
// one per value, line end) that other threads' appends may come between, but
// each append arrives whole, and one thread's appends in the order made.
TEST_F(ParamDump, ConcurrentDumpsAppendEachPieceWhole) {
  constexpr int kThreads = 4, kDumps = 150;
  auto header = [](int t) { return "[1700000000.42] FUNC PARAMS f" + std::to_string(t) + ":"; };
  // Values by thread: 60 of its lower-case letter, then 40 of its upper-case.
  auto value = [](int t, int k) {
    return std::string(k == 0 ? 60 : 40, static_cast<char>((k == 0 ? 'a' : 'A') + t)) + ",";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      zarp_func_params list{};
      for (int k = 0; k < 2; ++k) {
        std::string v = value(t, k);
        v.pop_back();
        ASSERT_EQ(zarp_add_func_param(&list, v.c_str(), 100), 0);
      }
      const std::string name = "f" + std::to_string(t);
      for (int i = 0; i < kDumps; ++i) zarp_print_params(&list, name.c_str(), base_.c_str());
      zarp_free_func_params(&list);
    });
  for (std::thread &th : threads) th.join();

  // Split the file into pieces by their first byte; every piece must be one
  // a thread wrote, and each thread's pieces must cycle header, value, value.
  const std::string log = read_log();
  int next[kThreads] = {}, headers[kThreads] = {}, line_ends = 0;
  for (size_t at = 0; at < log.size();) {
    const char c = log[at];
    int t = -1, piece = 0;
    if (c == '\n') {
      ++line_ends;
      ++at;
      continue;
    }
    if (c == '[') {
      const size_t digit = header(0).size() - 2;
      t = at + digit < log.size() ? log[at + digit] - '0' : -1;
    } else if (c >= 'a' && c < 'a' + kThreads) {
      t = c - 'a';
      piece = 1;
    } else if (c >= 'A' && c < 'A' + kThreads) {
      t = c - 'A';
      piece = 2;
    }
    ASSERT_TRUE(t >= 0 && t < kThreads) << "torn append at byte " << at;
    const std::string want = piece == 0 ? header(t) : value(t, piece - 1);
    ASSERT_EQ(log.compare(at, want.size(), want), 0) << "torn append at byte " << at;
    ASSERT_EQ(piece, next[t]) << "thread " << t << " out of order at byte " << at;
    next[t] = (piece + 1) % 3;
    headers[t] += piece == 0;
    at += want.size();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(headers[t], kDumps) << "thread " << t;
  EXPECT_EQ(line_ends, kThreads * kDumps);
}

}  // namespace
