// Rule timing tables and time totals, with the monotonic clock pinned so that
// every recorded duration is exact and every clock read is counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/diag/clock_wrap_test_support.h"
#include "zarp/diag.h"

namespace {

using zarp::testing::clock_reads;
using zarp::testing::pin_clock;

constexpr uint64_t kT0 = 5000000000000ull;  // an arbitrary "now"

// The tables and totals are process-wide statics that outlive a test, so each case depends on
// SetUp to empty them. Durations come from moving the pinned clock by hand, which makes them exact
// to the nanosecond.
class RuleTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timing must be switched on before the reset, because the reset returns at once while timing
    // is off. TearDown leaves it off, so in the other order the previous test's items would
    // survive into this one.
    zarp_counter_saver_set_active(1, 1);
    zarp_counter_saver_reset();
    pin_clock(kT0);
  }
  void TearDown() override { zarp_counter_saver_set_active(0, 0); }

  // Records a try of `id` that took `ns` nanoseconds on table `add`.
  static int time_rule(int (*add)(uint32_t, uint64_t), uint32_t id, uint64_t ns) {
    // With the clock pinned, the stamp and the add differ by exactly `ns`. The clock stays
    // advanced afterwards: calls with 10, 20 and 5 leave it at kT0 + 35, so later stamps in the
    // same test must be taken from clock_pinned_ns and not from kT0.
    uint64_t start = 0;
    zarp_counter_saver_savetimer(&start);
    zarp::testing::clock_pinned_ns += ns;
    return add(id, start);
  }

  // Copies the main table's items in iteration order. The loop ends at the first null, which also
  // comes at once while timing is off, so the result is then empty whatever the table holds.
  static std::vector<zarp_counter_item> items() {
    std::vector<zarp_counter_item> out;
    int cursor = 0;
    while (const zarp_counter_item *it = zarp_counter_saver_iterate(&cursor)) out.push_back(*it);
    return out;
  }
};

TEST_F(RuleTiming, ActiveOnlyWhenBothValuesAreNonZero) {
  // The values are tested for being non-zero, not positive, hence the -3 case.
  struct Case {
    int a, b, active;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 7, 0}, {1, 1, 1}, {-3, 9, 1}};
  for (const Case &c : cases) {
    zarp_counter_saver_set_active(c.a, c.b);
    EXPECT_EQ(zarp_counter_saver_is_active(), c.active) << c.a << "," << c.b;
  }
}

TEST_F(RuleTiming, InactiveTimingRecordsNothingAndReadsNoClock) {
  // Puts one item in the table first; otherwise the null results from iterate and index below
  // would also come from an empty table and prove nothing about the switch.
  ASSERT_EQ(time_rule(zarp_counter_saver_add_rule, 11, 100), 1);
  zarp_counter_saver_set_active(1, 0);
  clock_reads = 0;

  uint64_t t = 77;
  zarp_counter_saver_savetimer(&t);
  EXPECT_EQ(t, 77u);
  // An add while inactive returns 1, the same as a recorded one; 0 is kept for refusals such as a
  // full table or id 0.
  EXPECT_EQ(zarp_counter_saver_add_rule(12, 0), 1);
  EXPECT_EQ(zarp_dbgcounter_saver_add_rule(12, 0), 1);
  zarp_counter_saver_add_pd(&t);
  zarp_counter_saver_add_script(&t);
  EXPECT_EQ(t, 77u);
  int cursor = 0;
  EXPECT_EQ(zarp_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(zarp_counter_saver_index(0), nullptr);
  EXPECT_EQ(zarp_dbgcounter_saver_index(0), nullptr);
  EXPECT_EQ(clock_reads, 0);

  // The count stays readable while inactive, and nothing was added.
  EXPECT_EQ(zarp_counter_saver_get_items(), 1);
  EXPECT_EQ(zarp_dbgcounter_saver_get_items(), 0);
  EXPECT_EQ(zarp_counter_saver_global_counter_in_pd_get(), 0u);
}

TEST_F(RuleTiming, AddsElapsedTimeInFirstSeenOrder) {
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 500, 10), 1);
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 3, 20), 1);
  // A repeated id adds to its existing item and keeps its place: 10 + 5 = 15 at position 0, with
  // no fourth item.
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 500, 5), 1);
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 0xFFFFFFFFu, 1), 1);

  const std::vector<zarp_counter_item> got = items();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rule_id, 500u);
  EXPECT_EQ(got[0].total_ns, 15u);
  EXPECT_EQ(got[1].rule_id, 3u);
  EXPECT_EQ(got[1].total_ns, 20u);
  EXPECT_EQ(got[2].rule_id, 0xFFFFFFFFu);
  EXPECT_EQ(zarp_counter_saver_get_items(), 3);
  EXPECT_EQ(zarp_counter_saver_index(1)->rule_id, 3u);
  EXPECT_EQ(zarp_counter_saver_index(3), nullptr);
  EXPECT_EQ(zarp_counter_saver_index(-1), nullptr);
}

TEST_F(RuleTiming, IterationStopsAtTheEndAndRefusesBadCursors) {
  time_rule(zarp_counter_saver_add_rule, 1, 1);
  int cursor = 0;
  EXPECT_NE(zarp_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, 1);
  // A call that finds no item leaves the cursor where it is, so it stays equal to the count and
  // does not run past it.
  EXPECT_EQ(zarp_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(cursor, 1);
  cursor = -1;
  EXPECT_EQ(zarp_counter_saver_iterate(&cursor), nullptr);
  EXPECT_EQ(zarp_counter_saver_iterate(nullptr), nullptr);
  EXPECT_EQ(zarp_dbgcounter_saver_iterate(nullptr), nullptr);
}

// Item pointers point into the slot array, so their differences show where
// each id landed. Home slots: 1 -> 386, 2 -> 385, 100 -> 967; 528 and 1552
// -> 1023; 387 -> 0.
TEST_F(RuleTiming, IdsLandInTheirHomeSlots) {
  for (uint32_t id : {1u, 2u, 100u}) time_rule(zarp_counter_saver_add_rule, id, 1);
  const zarp_counter_item *first = zarp_counter_saver_index(0);
  // Pointer subtraction counts in items, and both pointers lie in one slot array, so the results
  // are slot distances from id 1: -1 here and 581 for id 100.
  EXPECT_EQ(zarp_counter_saver_index(1) - first, 385 - 386);
  EXPECT_EQ(zarp_counter_saver_index(2) - first, 967 - 386);
}

TEST_F(RuleTiming, CollidingIdsProbeOnWrappingPastTheLastSlot) {
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 528, 1), 1);   // slot 1023
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 1552, 2), 1);  // 1023 taken: slot 0
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 387, 4), 1);   // 0 taken: slot 1
  // The probe passes slot 1023, held by 528, and matches at slot 0, giving 2 + 8 = 10 without a
  // new item.
  EXPECT_EQ(time_rule(zarp_counter_saver_add_rule, 1552, 8), 1);  // found again at slot 0

  const zarp_counter_item *a = zarp_counter_saver_index(0);
  const zarp_counter_item *b = zarp_counter_saver_index(1);
  const zarp_counter_item *c = zarp_counter_saver_index(2);
  EXPECT_EQ(b - a, -1023);
  EXPECT_EQ(c - b, 1);
  EXPECT_EQ(a->total_ns, 1u);
  EXPECT_EQ(b->total_ns, 10u);
  EXPECT_EQ(c->total_ns, 4u);
  EXPECT_EQ(zarp_counter_saver_get_items(), 3);
}

TEST_F(RuleTiming, FullTableRefusesEveryIdBeforeReadingTheClock) {
  // Each id is timed for as many nanoseconds as its own value, so a mixed-up slot would show as a
  // total that differs from its id.
  for (uint32_t id = 1; id <= 1024; ++id)
    ASSERT_EQ(time_rule(zarp_counter_saver_add_rule, id, id), 1) << id;
  ASSERT_EQ(zarp_counter_saver_get_items(), 1024);

  // Every id got its own slot: the item pointers are all different.
  std::vector<bool> seen(1025);
  for (const zarp_counter_item &it : items()) {
    ASSERT_GE(it.rule_id, 1u);
    ASSERT_LE(it.rule_id, 1024u);
    EXPECT_FALSE(seen[it.rule_id]);
    seen[it.rule_id] = true;
    EXPECT_EQ(it.total_ns, it.rule_id);
  }

  clock_reads = 0;
  // Calls the add directly, since time_rule would read the clock itself and spoil the count.
  EXPECT_EQ(zarp_counter_saver_add_rule(5000, kT0), 0);
  EXPECT_EQ(zarp_counter_saver_add_rule(7, kT0), 0);  // already has a slot
  EXPECT_EQ(clock_reads, 0);
  EXPECT_EQ(zarp_counter_saver_get_items(), 1024);
  // Position 6 holds id 7. The clock has moved 1 + 2 + ... + 1024 = 524800 ns past kT0, so a
  // recorded call would have left 524807 here.
  EXPECT_EQ(zarp_counter_saver_index(6)->total_ns, 7u);

  // The debug table is separate and still takes new ids.
  EXPECT_EQ(time_rule(zarp_dbgcounter_saver_add_rule, 5000, 3), 1);
  EXPECT_EQ(zarp_dbgcounter_saver_get_items(), 1);
}

TEST_F(RuleTiming, RuleIdZeroIsNotRecorded) {
  clock_reads = 0;
  EXPECT_EQ(zarp_counter_saver_add_rule(0, kT0), 0);
  EXPECT_EQ(zarp_dbgcounter_saver_add_rule(0, kT0), 0);
  EXPECT_EQ(clock_reads, 0);
  EXPECT_EQ(zarp_counter_saver_get_items(), 0);
  EXPECT_EQ(zarp_dbgcounter_saver_get_items(), 0);
}

TEST_F(RuleTiming, StartLaterThanNowAddsNothing) {
  // The elapsed time stops at 0; a plain unsigned subtraction would wrap to a huge value. The call
  // still succeeds and claims a slot.
  EXPECT_EQ(zarp_counter_saver_add_rule(9, kT0 + 1), 1);
  ASSERT_EQ(zarp_counter_saver_get_items(), 1);
  EXPECT_EQ(zarp_counter_saver_index(0)->total_ns, 0u);
}

TEST_F(RuleTiming, DebugTableIsSeparate) {
  time_rule(zarp_dbgcounter_saver_add_rule, 42, 6);
  EXPECT_EQ(zarp_counter_saver_get_items(), 0);
  EXPECT_EQ(zarp_dbgcounter_saver_get_items(), 1);
  int cursor = 0;
  const zarp_counter_item *it = zarp_dbgcounter_saver_iterate(&cursor);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->rule_id, 42u);
  EXPECT_EQ(it->total_ns, 6u);
  // Both accessors return the address of the slot itself, so the pointers compare equal.
  EXPECT_EQ(zarp_dbgcounter_saver_index(0), it);
  EXPECT_EQ(zarp_dbgcounter_saver_iterate(&cursor), nullptr);
}

TEST_F(RuleTiming, TotalsAddConsecutiveIntervals) {
  uint64_t pd = kT0 - 100, script = kT0 - 1000;
  // Each add moves the stamp to the time it read, so the next interval starts where this one
  // ended: 100 + 30 = 130, with no gap or overlap.
  zarp_counter_saver_add_pd(&pd);
  EXPECT_EQ(pd, kT0);
  zarp::testing::clock_pinned_ns += 30;
  zarp_counter_saver_add_pd(&pd);
  zarp_counter_saver_add_script(&script);
  EXPECT_EQ(pd, kT0 + 30);
  EXPECT_EQ(script, kT0 + 30);
  EXPECT_EQ(zarp_counter_saver_global_counter_in_pd_get(), 130u);
  EXPECT_EQ(zarp_counter_saver_global_counter_get(), 1030u);
  zarp_counter_saver_add_pd(nullptr);  // ignored
}

TEST_F(RuleTiming, ResetEmptiesBothTablesAndTotalsOnlyWhileActive) {
  time_rule(zarp_counter_saver_add_rule, 1, 1);
  time_rule(zarp_dbgcounter_saver_add_rule, 2, 1);
  // The two timed calls have moved the clock to kT0 + 2, so the stamp is taken from the pinned
  // value to make the interval exactly 5.
  uint64_t pd = zarp::testing::clock_pinned_ns - 5;
  zarp_counter_saver_add_pd(&pd);

  // One zero value is enough to make the reset do nothing.
  zarp_counter_saver_set_active(0, 1);
  zarp_counter_saver_reset();
  EXPECT_EQ(zarp_counter_saver_get_items(), 1);
  EXPECT_EQ(zarp_counter_saver_global_counter_in_pd_get(), 5u);

  zarp_counter_saver_set_active(1, 1);
  zarp_counter_saver_reset();
  EXPECT_EQ(zarp_counter_saver_get_items(), 0);
  EXPECT_EQ(zarp_dbgcounter_saver_get_items(), 0);
  EXPECT_EQ(zarp_counter_saver_global_counter_in_pd_get(), 0u);
  EXPECT_EQ(zarp_counter_saver_index(0), nullptr);

  // The freed slot is claimed again from scratch.
  time_rule(zarp_counter_saver_add_rule, 1, 4);
  // A total of 5 here would mean the earlier 1 ns had survived the reset.
  EXPECT_EQ(zarp_counter_saver_index(0)->total_ns, 4u);
}

TEST_F(RuleTiming, AlltimeAndDifferReadTheClockEvenWhileInactive) {
  zarp_counter_saver_set_active(0, 0);
  uint64_t t = 0;
  EXPECT_EQ(zarp_counter_saver_savetimer_alltime(&t), kT0);
  EXPECT_EQ(t, kT0);
  EXPECT_EQ(zarp_counter_saver_savetimer_alltime(nullptr), kT0);
  EXPECT_EQ(zarp_counter_saver_get_differ(kT0 - 25), 25u);
  EXPECT_EQ(zarp_counter_saver_get_differ(kT0 + 1), 0u);
  // One read for each of the four calls, including the one with a null pointer.
  EXPECT_EQ(clock_reads, 4);
}

TEST(RuleTimingClock, ReadsRealMonotonicNanoseconds) {
  // This test has no fixture, and the pin is global state that earlier tests leave set, so it is
  // lifted here.
  zarp::testing::clock_pinned = false;
  timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  const uint64_t now = zarp_counter_saver_savetimer_alltime(nullptr);
  const uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000000000u + before.tv_nsec;
  EXPECT_GE(now, lo);
  // If the clock had gone backwards, the unsigned difference would wrap and fail this check too.
  EXPECT_LT(now - lo, 1000000000u);
}

}  // namespace
