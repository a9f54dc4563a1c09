// Parameter dumps: one stamped debug-log line per hooked call, from the
// caller's list or from the static parameter buffers.
#include <cstring>
#include <string>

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

}  // namespace
