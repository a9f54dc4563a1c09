/*
 * Runs the linked-list parameter functions against one list per test and checks both the links and
 * the stored copies. The first tests append with ample memory and look at order, cuts and reuse
 * after a free. The next ones make chosen allocations fail and compare the list with its state
 * before the append. The last test needs no list and checks two small numeric helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/util/failing_alloc.h"
#include "tests/support/allocation_sweep.h"
#include "zarp/request.h"

namespace {

class ParamList : public ::testing::Test {
 protected:
  // Must start zeroed: append takes a null head as an empty list and only ever raises error, never
  // clears it.
  zarp_func_params list{};
  void TearDown() override { zarp_free_func_params(&list); }
};

TEST_F(ParamList, AppendsInOrderWithIndexesAndNames) {
  EXPECT_EQ(zarp_add_func_param(&list, "one", 100), 0);
  // This appender ignores its name argument, so the second node is expected to have a null name.
  EXPECT_EQ(zarp_add_func_param_value(&list, "two", "unused", 100), 0);
  EXPECT_EQ(zarp_add_func_param_value_add(&list, "three", "p3", 100), 0);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list.error, 0u);
  const char *values[] = {"one", "two", "three"};
  const char *names[] = {nullptr, nullptr, "p3"};
  int i = 0;
  for (zarp_func_param *n = list.head; n; n = n->next, ++i) {
    EXPECT_STREQ(n->value, values[i]);
    if (names[i]) {
      EXPECT_STREQ(n->name, names[i]);
    } else {
      EXPECT_EQ(n->name, nullptr);
    }
    EXPECT_EQ(n->index, i + 1);
    EXPECT_EQ(n->max_len, 100);
  }
  EXPECT_EQ(i, 3);
  EXPECT_EQ(list.tail->index, 3);
}

TEST_F(ParamList, ValueIsClampedTo1024AndCutAtMaxLen) {
  std::string big(3000, 'x');
  // The limit is clamped before the text is measured: 2000 becomes 1024, which is both the length
  // copied and the max_len recorded in the node.
  zarp_add_func_param(&list, big.c_str(), 2000);
  EXPECT_EQ(std::strlen(list.head->value), 1024u);
  EXPECT_EQ(list.head->max_len, 1024);
  zarp_add_func_param(&list, "abcdef", 3);
  EXPECT_STREQ(list.tail->value, "abc");
  zarp_add_func_param(&list, nullptr, 10);
  EXPECT_STREQ(list.tail->value, "");
  zarp_add_func_param(&list, "abc", 0);
  EXPECT_STREQ(list.tail->value, "");
}

TEST_F(ParamList, FreeEmptiesAndListIsReusable) {
  zarp_add_func_param(&list, "a", 10);
  zarp_add_func_param(&list, "b", 10);
  zarp_free_func_params(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  zarp_add_func_param(&list, "c", 10);
  // Numbering restarts at 1 because the index comes from the current tail, not from a running
  // counter.
  EXPECT_EQ(list.head->index, 1);
  EXPECT_EQ(list.head, list.tail);
}

// Each of the node, the value copy and the name copy can fail; the list must
// then be unchanged apart from its error flag, which stays set.
TEST_F(ParamList, FailedAppendLeavesListUnchangedAndSetsError) {
  ASSERT_EQ(zarp_add_func_param(&list, "kept", 10), 0);
  for (int successes = 0; successes < 3; ++successes) {
    {
      // With 0, 1 or 2 successes the failure hits the node, the value copy or the name copy; the
      // inner block limits it to this append.
      zarp::testing::failing_allocations fail(successes);
      EXPECT_EQ(zarp_add_func_param_value_add(&list, "v", "name", 10), -1) << successes;
    }
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.head, list.tail);
    EXPECT_EQ(list.head->next, nullptr);
    EXPECT_EQ(list.error, 1u);
  }
  EXPECT_EQ(zarp_add_func_param(&list, "next", 10), 0);
  EXPECT_EQ(list.tail->index, 2);
  // A later success does not clear the flag, so it tells whether some append has failed since the
  // caller last reset it.
  EXPECT_EQ(list.error, 1u);
}

// Every appender of the older interface with memory failing at each of its
// allocations in turn: -1, the error set and the list as it was; then the
// append that gets its memory.
TEST_F(ParamList, EveryAppenderWithoutMemoryLeavesTheListAsItWas) {
  // "value" takes a name but drops it, hence 2 allocations; "value_add" copies it as a third.
  struct Case {
    const char *name;
    int (*append)(zarp_func_params *);
    int sites;  // node, value copy, name copy
  } const cases[] = {
      {"add", [](zarp_func_params *l) { return zarp_add_func_param(l, "v", 10); }, 2},
      {"value", [](zarp_func_params *l) { return zarp_add_func_param_value(l, "v", "n", 10); }, 2},
      {"value_add",
       [](zarp_func_params *l) { return zarp_add_func_param_value_add(l, "v", "n", 10); }, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int result = 0;
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        zarp::testing::sweep_mode::fail_rest,
        [&] {
          zarp_free_func_params(&list);
          // Freeing the list leaves error untouched, so a flag from an earlier failed step would
          // otherwise break the success check.
          list.error = 0;
          ASSERT_EQ(zarp_add_func_param(&list, "kept", 10), 0);
        },
        [&] { result = c.append(&list); },
        [&](const zarp::testing::sweep_step &step) {
          if (step.failed) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(list.error, 1u);
            EXPECT_EQ(list.count, 1);
            EXPECT_EQ(list.head, list.tail);
            EXPECT_EQ(list.head->next, nullptr);
          } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(list.error, 0u);
            ASSERT_EQ(list.count, 2);
            EXPECT_STREQ(list.tail->value, "v");
            EXPECT_EQ(list.tail->index, 2);
          }
        });
    EXPECT_EQ(r.sites, c.sites);
  }
}

TEST(ParamInfo, FlagsAndAnyop) {
  const char info[3] = {'f', 'x', '5'};
  EXPECT_EQ(zarp_get_params_flags(info), 5);
  const char low[3] = {'f', 'x', '/'};
  EXPECT_EQ(zarp_get_params_flags(low), -1);
  // The expected value has 2 in the top byte, the low eight bits of 511 (0xFF) in the next and 1
  // at the bottom.
  EXPECT_EQ(zarp_make_anyop_old(511, 2), 0x2FF0001);
  EXPECT_EQ(zarp_make_anyop_old(0, 0), 1);
}

}  // namespace
