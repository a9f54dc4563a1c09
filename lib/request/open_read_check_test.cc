// Tests of the read-only open check: rule action and id range, function name, fopen modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarp/request.h"

namespace {

TEST(OpenRead, RecognisesReadOnlyOpens) {
  struct Case {
    const char *func;
    std::vector<std::string> params;
    uint32_t action, id;
    int expect;
  } cases[] = {
      {"fopen", {"/f", "rb"}, 4, 100000, 1},
      {"fopen", {"/f", "r"}, 4, 80000, 1},
      {"fopen", {"/f", "R"}, 4, 119999, 1},
      {"fopen", {"/f", "rt"}, 4, 100000, 1},
      {"fopen", {"/f", "rb"}, 4, 120000, 0},
      {"fopen", {"/f", "rb"}, 4, 79999, 0},
      {"fopen", {"/f", "rb"}, 1, 100000, 0},
      {"fopen", {"/f", "r+"}, 4, 100000, 0},
      {"fopen", {"/f", "rb+"}, 4, 100000, 0},
      {"fopen", {"/f", "w"}, 4, 100000, 0},
      {"fopen", {"/f", "a"}, 4, 100000, 0},
      {"fopen", {"/f", ""}, 4, 100000, 0},
      {"fopen", {"/f"}, 4, 100000, 0},
      {"file_get_contents", {}, 4, 100000, 1},
      {"file_get_contents", {"/f", "w"}, 4, 100000, 1},
      {"file_put_contents", {"/f", "r"}, 4, 100000, 0},
      {nullptr, {"/f", "r"}, 4, 100000, 0},
      {"fopen", {"/f", "Rb", "ctx"}, 4, 100000, 1},  // later parameters do not matter
      {"fopen", {"/f", "rw"}, 4, 100000, 1},         // only a second "+" counts
      {"fopen", {"/f", "+r"}, 4, 100000, 0},
      {"fopen", {"/f", "wr"}, 4, 100000, 0},
      {"FOPEN", {"/f", "r"}, 4, 100000, 0},  // the name is compared exactly
      {"fopen", {"r", "/f"}, 4, 100000, 0},  // the mode is the second parameter
      {"file_get_contents", {}, 0, 100000, 0},
      {"file_get_contents", {}, 4, 0, 0},
  };
  for (const Case &c : cases) {
    zarp_free_func_params_new();
    for (const std::string &p : c.params) zarp_add_func_param_new(p.c_str(), p.size(), nullptr);
    EXPECT_EQ(zarp_check_open_read(c.func, nullptr, c.action, c.id), c.expect)
        << (c.func ? c.func : "(null)") << " " << c.params.size() << " " << c.id;
  }
  zarp_free_func_params_new();
}

}  // namespace
