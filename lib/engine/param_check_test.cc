// Parameter pre-check: parameter patterns with the RCE log mode, domain blacklist, flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/engine/engine_test_support.h"
#include "tools/rulesbuild/region_builder.h"
#include "zarp/engine.h"
#include "zarp/region.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::engine::testing::clear_request;
using zarp::engine::testing::set_params;

// Patterns (anchored): "system(" switches on the log mode, "eval(" does not;
// a pattern with size 0 is never run; blacklist: evil.example.
rb::rules_region_desc param_rules() {
  rb::rules_region_desc d;
  rb::param_pattern_desc unsized;
  unsized.pattern = rb::regex{.source = "x", .size_field = 0};
  d.param_patterns = {unsized,
                      {.pattern = rb::regex{.source = "system\\("}, .rce_log_mode = 1},
                      {.pattern = rb::regex{.source = "eval\\("}, .rce_log_mode = 0},
                      {.pattern = rb::regex{.source = "q"}, .rce_log_mode = 1}};
  d.domain_black_list = {"evil.example", "abcd"};
  return d;
}

class ParamCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    zarp_reset_logger_rce();
    image_ = rb::build_image(param_rules());
    ASSERT_TRUE(image_) << image_.error();
    root_ = static_cast<zarp_global_data *>(
        brp_get_pointer_with_number(image_.data(), zarp_rules_root_number));
    zarp_global_root = root_;
    zarp_domain_list = &root_->domain_black_list;
  }
  void TearDown() override {
    zarp_reset_logger_rce();
    zarp_global_root = nullptr;
    zarp_domain_list = nullptr;
    clear_request();
  }
  // The operation code after the check of params under flags.
  char check(const std::vector<std::string> &params, int flags, char code = 'e') {
    set_params(params);
    zarp_param_check(&code, nullptr, flags);
    return code;
  }
  rb::region_image image_;
  zarp_global_data *root_ = nullptr;
};

TEST_F(ParamCheck, PatternsAndBlacklistByFlag) {
  struct {
    std::vector<std::string> params;
    int flags;
    char code;
    int log_mode;
  } const cases[] = {
      {{"eval(1)"}, 4, 'E', 0},
      {{"eval(1)"}, 2, 'e', 0},                    // patterns not selected
      {{"a", "b", "x eval(1)"}, 4, 'e', 0},        // anchored: no match mid-text
      {{"q"}, 4, 'e', 0},                          // one byte: not tested
      {{"xx"}, 4, 'e', 0},                         // the unsized pattern is not run
      {{"xx", "system(ls)"}, 4, 'E', 1},           // a later parameter hits
      {{"qq"}, 4 | 1 | 8, 'E', 1},                 // other bits change nothing
      {{"http://www.evil.example/x"}, 2, 'E', 0},  // scheme and "www." dropped
      {{"evil.example:80"}, 2, 'E', 0},
      {{"http://www.evil.example/x"}, 4, 'e', 0},  // blacklist not selected
      {{"abcd"}, 2, 'e', 0},                       // four bytes: not looked up
      {{"http://good.example"}, 2, 'e', 0},
      {{"x", "eval(1)"}, 1 | 8 | 16, 'e', 0},
      {{"eval(1)"}, 0, 'e', 0},
      {{}, 6, 'e', 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.params.empty() ? "" : c.params.back()) << " flags " << c.flags);
    zarp_reset_logger_rce();
    EXPECT_EQ(check(c.params, c.flags), c.code);
    EXPECT_EQ(zarp_is_rce_logger_log_mode(), c.log_mode);
  }
}

TEST_F(ParamCheck, PatternHitEndsTheCheck) {
  // flags 6: the pattern hits, so the blacklist is not consulted and its
  // last-lookup field is untouched.
  void *marker = &root_;
  root_->domain_black_list.ref = static_cast<void **>(marker);
  EXPECT_EQ(check({"eval(http://evil.example)"}, 6), 'E');
  EXPECT_EQ(root_->domain_black_list.ref, marker);
  // A lookup records its answer there.
  EXPECT_EQ(check({"http://evil.example"}, 6), 'E');
  EXPECT_NE(root_->domain_black_list.ref, marker);
  EXPECT_NE(root_->domain_black_list.ref, nullptr);
  // A mode once on stays on; a pattern with rce_log_mode 0 does not reset it.
  zarp_set_logger_rce();
  EXPECT_EQ(check({"eval(1)"}, 4), 'E');
  EXPECT_EQ(zarp_is_rce_logger_log_mode(), 1);
  // An upper-case code stays as it is.
  EXPECT_EQ(check({"eval(1)"}, 4, 'F'), 'F');
}

TEST_F(ParamCheck, MissingPartsSkipTheirStep) {
  root_->param_patterns = nullptr;
  EXPECT_EQ(check({"eval(1)"}, 6), 'e');
  EXPECT_EQ(check({"http://evil.example"}, 6), 'E');
  zarp_domain_list = nullptr;
  EXPECT_EQ(check({"http://evil.example"}, 6), 'e');
  zarp_global_root = nullptr;
  EXPECT_EQ(check({"eval(1)"}, 6), 'e');
  zarp_param_check(nullptr, nullptr, 6);  // no code: nothing to mark
}

TEST_F(ParamCheck, LoopingPatternListEnds) {
  zarp_param_pattern *first = root_->param_patterns;
  first->next = first;  // the unsized pattern links back to itself
  EXPECT_EQ(check({"eval(1)"}, 4), 'e');
}

}  // namespace
