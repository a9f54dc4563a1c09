// The allocation sweep: it fails every call position in turn in both modes,
// stops at the first run that completes, and reports a leak after the run
// that made it (and one made before the sweep as such).
#include "tests/support/allocation_sweep.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using zarp::testing::sweep_allocations;
using zarp::testing::sweep_mode;
using zarp::testing::sweep_step;

// Three blocks, all released; the number of blocks had in the last run.
int g_had = 0;
void three_blocks() {
  void *p[3] = {};
  g_had = 0;
  for (void *&q : p)
    if ((q = std::malloc(8)) != nullptr) ++g_had;
  for (void *q : p) std::free(q);
}

TEST(AllocationSweep, FailsEachPositionInTurnUntilARunCompletes) {
  struct Case {
    sweep_mode mode;
    std::vector<int> had;  // blocks had in the run failing at position 0, 1, 2, 3
  } cases[] = {
      {sweep_mode::fail_rest, {0, 1, 2, 3}},
      {sweep_mode::fail_one, {2, 2, 2, 3}},
  };
  for (const Case &c : cases) {
    std::vector<int> had;
    std::vector<bool> failed;
    zarp::testing::sweep_result r =
        sweep_allocations(c.mode, nullptr, three_blocks, [&](const sweep_step &s) {
          EXPECT_EQ(s.position, int(had.size()));
          had.push_back(g_had);
          failed.push_back(s.failed);
        });
    EXPECT_EQ(r.sites, 3);
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.leak_free);
    EXPECT_EQ(had, c.had);
    EXPECT_EQ(failed, (std::vector<bool>{true, true, true, false}));
  }
}

TEST(AllocationSweep, OperationThatNeverCompletesFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        zarp::testing::sweep_result r = sweep_allocations(
            sweep_mode::fail_rest, nullptr, [] { three_blocks(), three_blocks(); }, nullptr, 4);
        EXPECT_FALSE(r.completed);
      },
      "still allocated after 4 calls");
}

// The address of the block leaked on purpose, hidden from the leak checker's
// scan of memory until the test frees it.
constexpr uintptr_t kHide = 0x5a5a5a5a5a5a5a5a;
uintptr_t g_hidden = 0;

TEST(AllocationSweep, LeakAfterAFailedCallIsReportedWithItsPosition) {
  if (!zarp::testing::sweep_checks_leaks()) GTEST_SKIP() << "needs the leak checker";
  // The second block is lost when the first cannot be had. The block is
  // allocated on a thread of its own, so that no stale copy of its address
  // stays on this thread's stack or in its registers.
  auto leaky = [] {
    std::thread([] {
      void *a = std::malloc(8);
      void *b = std::malloc(24);
      if (a == nullptr && b != nullptr)
        g_hidden = reinterpret_cast<uintptr_t>(b) ^ kHide;
      else
        std::free(b);
      std::free(a);
    }).join();
  };
  EXPECT_NONFATAL_FAILURE(
      {
        zarp::testing::sweep_result r =
            sweep_allocations(sweep_mode::fail_one, nullptr, leaky, nullptr);
        EXPECT_FALSE(r.leak_free);
      },
      "memory leaked");
  std::free(reinterpret_cast<void *>(g_hidden ^ kHide));
}

TEST(AllocationSweep, LeakOfEarlierWorkIsNotBlamedOnAFailedCall) {
  if (!zarp::testing::sweep_checks_leaks()) GTEST_SKIP() << "needs the leak checker";
  std::thread([] { g_hidden = reinterpret_cast<uintptr_t>(std::malloc(24)) ^ kHide; }).join();
  EXPECT_NONFATAL_FAILURE(
      {
        zarp::testing::sweep_result r =
            sweep_allocations(sweep_mode::fail_rest, nullptr, three_blocks, nullptr);
        EXPECT_FALSE(r.leak_free);
      },
      "memory leaked before the sweep began");
  std::free(reinterpret_cast<void *>(g_hidden ^ kHide));
}

}  // namespace
