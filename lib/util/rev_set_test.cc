// Tests of the reverse-ordered set on the C heap: stored form and order,
// exact and suffix search along the binary-search path, a full set, failed
// allocations, records at unaligned addresses, and deallocation.
#include "zarp/rev_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/failing_alloc.h"
#include "tests/support/allocation_sweep.h"
#include "zarp/region.h"

namespace {

using zarp::testing::failing_allocations;

int insert(zarp_rev_ordered_set *set, const std::string &s) {
  return zarp_rev_ordered_set_insert(set, s.data(), static_cast<uint32_t>(s.size()));
}
int find(const zarp_rev_ordered_set *set, const std::string &s) {
  return zarp_rev_ordered_find(set, s.data(), static_cast<uint32_t>(s.size()));
}
int find_partial(const zarp_rev_ordered_set *set, const std::string &s) {
  return zarp_rev_ordered_find_partial(set, s.data(), static_cast<uint32_t>(s.size()));
}

std::vector<std::string> stored(const zarp_rev_ordered_set &set) {
  return std::vector<std::string>(set.items, set.items + set.count);
}

class RevSet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zarp_initialize_rev_ordered_set(&set_, 16, nullptr), 0); }
  void TearDown() override { zarp_deallocated_rev_ordered_set(&set_); }
  void fill(std::initializer_list<const char *> members) {
    for (const char *m : members) ASSERT_GE(insert(&set_, m), 0) << m;
  }
  zarp_rev_ordered_set set_{};
};

TEST_F(RevSet, StoresMembersReversedOnce) {
  EXPECT_EQ(set_.capacity, 16u);
  EXPECT_EQ(set_.region, nullptr);
  EXPECT_EQ(insert(&set_, "abc"), 0);
  EXPECT_EQ(stored(set_), std::vector<std::string>{"cba"});
  EXPECT_EQ(insert(&set_, "abc"), 0);
  EXPECT_EQ(set_.count, 1u);
  // Only the first len bytes count.
  EXPECT_EQ(zarp_rev_ordered_set_insert(&set_, "xyzzy", 2), 1);
  EXPECT_EQ(stored(set_), (std::vector<std::string>{"cba", "yx"}));
}

TEST_F(RevSet, SortsOnTheReversedFormWithSignedBytes) {
  fill({"b", "\xe9", "ab", "", "a", "\x80z", "ba"});
  // Reversed forms: "" first, 0x80/0xE9 before ASCII, prefixes first.
  EXPECT_EQ(stored(set_), (std::vector<std::string>{"", "\xe9", "a", "ab", "b", "ba", "z\x80"}));
  EXPECT_EQ(find(&set_, "\xe9"), 1);
  EXPECT_EQ(find(&set_, "\x80z"), 6);
}

TEST_F(RevSet, ExactAndSuffixSearch) {
  fill({".php", ".inc"});
  EXPECT_EQ(find_partial(&set_, "index.php"), find(&set_, ".php"));
  EXPECT_GE(find(&set_, ".php"), 0);
  EXPECT_EQ(find(&set_, "index.php"), -1);
  EXPECT_EQ(find(&set_, ".inc"), 0);  // "cni." sorts before "php."
  EXPECT_EQ(find(&set_, ".php"), 1);
  EXPECT_EQ(find(&set_, "inc"), -1);
  EXPECT_EQ(find_partial(&set_, "inc"), -1);
  EXPECT_EQ(find_partial(&set_, "php"), -1);
  EXPECT_EQ(find_partial(&set_, ""), -1);
  EXPECT_EQ(find(&set_, ""), -1);
}

TEST_F(RevSet, SuffixSearchTriesOnlyTheMembersOnItsPath) {
  // Reversed: a, ab, aba, abd. The search for cba meets aba, then abd, and
  // never a or ab, although cba ends with both.
  fill({"a", "ba", "aba", "dba"});
  EXPECT_EQ(find_partial(&set_, "cba"), -1);
  EXPECT_EQ(find_partial(&set_, "xaba"), 2);
  EXPECT_EQ(find_partial(&set_, "dba"), 3);
  // With a, ab and aba the first member met for "xba" is ab (slot 1).
  zarp_rev_ordered_set small{};
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&small, 3, nullptr), 0);
  for (const char *m : {"a", "ba", "aba"}) ASSERT_GE(insert(&small, m), 0);
  EXPECT_EQ(find_partial(&small, "xba"), 1);
  zarp_deallocated_rev_ordered_set(&small);
}

TEST_F(RevSet, EmptyMemberOnThePathMatchesEveryText) {
  fill({""});
  EXPECT_EQ(find_partial(&set_, "anything"), 0);
  EXPECT_EQ(find_partial(&set_, ""), 0);
  EXPECT_EQ(find(&set_, ""), 0);
  EXPECT_EQ(find(&set_, "x"), -1);
  // Off the path it is not met: with "", a, b the search for "zz" starts at a.
  fill({"a", "b"});
  EXPECT_EQ(find_partial(&set_, "zz"), -1);
}

TEST_F(RevSet, FullSetRefusesNewMembersOnly) {
  zarp_rev_ordered_set full{};
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&full, 2, nullptr), 0);
  EXPECT_EQ(insert(&full, "x"), 0);
  EXPECT_EQ(insert(&full, "y"), 1);
  EXPECT_EQ(insert(&full, "z"), -1);
  EXPECT_EQ(insert(&full, "y"), 1);
  EXPECT_EQ(full.count, 2u);
  zarp_deallocated_rev_ordered_set(&full);
  EXPECT_EQ(full.items, nullptr);
  EXPECT_EQ(full.count, 0u);
  EXPECT_EQ(full.capacity, 0u);
  zarp_deallocated_rev_ordered_set(&full);  // a second call finds nothing to free
}

TEST(RevSetEmpty, SearchesAndZeroCapacity) {
  zarp_rev_ordered_set none{};
  EXPECT_EQ(find(&none, "a"), -1);
  EXPECT_EQ(find_partial(&none, ""), -1);
  EXPECT_EQ(insert(&none, "a"), -1);
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&none, 0, nullptr), 0);
  EXPECT_EQ(insert(&none, "a"), -1);
  zarp_deallocated_rev_ordered_set(&none);
  EXPECT_EQ(zarp_rev_ordered_find(nullptr, "a", 1), -1);
  EXPECT_EQ(zarp_rev_ordered_set_insert(nullptr, "a", 1), -1);
}

TEST(RevSetOutOfMemory, FailedAllocationsLeaveTheSetUsable) {
  zarp_rev_ordered_set set{};
  {
    failing_allocations fail(0);
    EXPECT_EQ(zarp_initialize_rev_ordered_set(&set, 4, nullptr), -1);
  }
  EXPECT_EQ(set.items, nullptr);
  EXPECT_EQ(set.capacity, 0u);
  EXPECT_EQ(insert(&set, "a"), -1);
  EXPECT_EQ(find(&set, "a"), -1);
  zarp_deallocated_rev_ordered_set(&set);

  ASSERT_EQ(zarp_initialize_rev_ordered_set(&set, 4, nullptr), 0);
  ASSERT_EQ(insert(&set, "b"), 0);
  {
    failing_allocations fail(0);
    EXPECT_EQ(insert(&set, "a"), -1);
    EXPECT_EQ(insert(&set, "b"), 0);  // present: needs no memory
  }
  EXPECT_EQ(stored(set), std::vector<std::string>{"b"});
  EXPECT_EQ(insert(&set, "a"), 0);
  EXPECT_EQ(stored(set), (std::vector<std::string>{"a", "b"}));
  zarp_deallocated_rev_ordered_set(&set);
}

// Making a set and filling it while memory fails at each allocation in turn:
// the set holds exactly the members whose insertion answered success, in
// order, and stays usable after a failed one.
TEST(RevSetOutOfMemory, FillWithoutMemoryHoldsExactlyWhatSucceeded) {
  zarp_rev_ordered_set set{};
  std::vector<std::string> want;
  const char *members[] = {"gamma", "alpha", "beta", "alpha", "delta"};
  for (auto mode : {zarp::testing::sweep_mode::fail_rest, zarp::testing::sweep_mode::fail_one}) {
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        mode, [&] { zarp_deallocated_rev_ordered_set(&set); },
        [&] {
          want.clear();
          if (zarp_initialize_rev_ordered_set(&set, 8, nullptr) != 0) return;
          for (const char *m : members) {
            std::string stored_form(m);
            std::reverse(stored_form.begin(), stored_form.end());
            if (insert(&set, m) >= 0 &&
                std::find(want.begin(), want.end(), stored_form) == want.end())
              want.push_back(stored_form);
          }
        },
        [&](const zarp::testing::sweep_step &step) {
          std::sort(want.begin(), want.end());
          EXPECT_EQ(stored(set), want);
          for (const std::string &w : want) EXPECT_GE(find(&set, {w.rbegin(), w.rend()}), 0);
          if (!step.failed) {
            EXPECT_EQ(want.size(), 4u);
          }
        });
    EXPECT_TRUE(r.completed);
    std::printf("set fill: %d allocation sites\n", r.sites);
  }
  zarp_deallocated_rev_ordered_set(&set);
}

TEST(RevSetLayout, RecordAndSlotsAtUnalignedAddresses) {
  // Inside regions the record and the slot array lie at any address; the set
  // reads them without misaligned accesses (UndefinedBehaviorSanitizer).
  zarp_rev_ordered_set heap{};
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&heap, 3, nullptr), 0);
  for (const char *m : {"x.php", "y.inc", "z"}) ASSERT_GE(insert(&heap, m), 0);
  alignas(8) unsigned char slots[3 * sizeof(char *) + 5];
  std::memcpy(slots + 5, heap.items, 3 * sizeof(char *));
  zarp_rev_ordered_set moved = heap;
  moved.items = reinterpret_cast<char **>(slots + 5);
  alignas(8) unsigned char record[sizeof moved + 3];
  std::memcpy(record + 3, &moved, sizeof moved);
  const auto *unaligned = reinterpret_cast<const zarp_rev_ordered_set *>(record + 3);
  EXPECT_EQ(find(unaligned, "y.inc"), find(&heap, "y.inc"));
  EXPECT_EQ(find_partial(unaligned, "/a/x.php"), find(&heap, "x.php"));
  zarp_deallocated_rev_ordered_set(&heap);
}

TEST(RevSetReference, MatchesASortedReference) {
  // Random members over a tiny alphabet (including a high byte), checked
  // against std::sort with a signed comparison of the reversed forms.
  std::vector<std::string> members;
  zarp_rev_ordered_set set{};
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&set, 400, nullptr), 0);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  const char alphabet[] = {'a', 'b', '/', '\xe9'};
  for (int n = 0; n < 300; ++n) {
    std::string s;
    for (unsigned len = next() % 5; len > 0; --len) s += alphabet[next() % 4];
    int idx = insert(&set, s);
    ASSERT_GE(idx, 0);
    std::string r(s.rbegin(), s.rend());
    if (std::find(members.begin(), members.end(), r) == members.end()) members.push_back(r);
    ASSERT_STREQ(set.items[idx], r.c_str());
  }
  auto signed_less = [](const std::string &a, const std::string &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<signed char>(x) < static_cast<signed char>(y);
    });
  };
  std::sort(members.begin(), members.end(), signed_less);
  EXPECT_EQ(stored(set), members);
  for (size_t i = 0; i < members.size(); ++i) {
    std::string s(members[i].rbegin(), members[i].rend());
    EXPECT_EQ(find(&set, s), static_cast<int>(i));
    // A member always lies on its own search path, so the suffix search finds
    // it or a shorter suffix met before it.
    int p = find_partial(&set, s);
    ASSERT_GE(p, 0);
    std::string hit = set.items[p];
    EXPECT_EQ(members[i].compare(0, hit.size(), hit), 0);
  }
  zarp_deallocated_rev_ordered_set(&set);
}

}  // namespace

namespace {

TEST(RevSetInRegion, MembersAndSlotsComeFromTheRegion) {
  std::vector<unsigned char> region(4096);
  void *r = region.data();
  ASSERT_EQ(brp_malloc_init2(r, region.size()), 0);
  uint64_t used_before = brp_get_inuse(r);
  zarp_rev_ordered_set set{};
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&set, 8, r), 0);
  EXPECT_EQ(set.region, r);
  auto in_region = [&](const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= region.data() && b < region.data() + region.size();
  };
  EXPECT_TRUE(in_region(set.items));
  for (const char *m : {"/etc/passwd", ".php", "wp-config.php"}) ASSERT_GE(insert(&set, m), 0);
  char *slots[3];
  std::memcpy(slots, set.items, sizeof slots);  // region blocks may be unaligned
  for (char *m : slots) EXPECT_TRUE(in_region(m));
  // ".php" is met first on the path, before the longer "wp-config.php".
  EXPECT_EQ(find_partial(&set, "/var/www/wp-config.php"), find(&set, ".php"));
  EXPECT_EQ(find_partial(&set, "wp-config.phps"), -1);
  EXPECT_EQ(find_partial(&set, "/var/www/x.php"), find(&set, ".php"));
  EXPECT_EQ(find(&set, "/etc/passwd"), 0);  // "dwssap/cte/" sorts first

  zarp_deallocated_rev_ordered_set(&set);
  EXPECT_EQ(brp_get_inuse(r), used_before);  // everything went back
}

TEST(RevSetInRegion, AFullRegionRefusesWithoutChangingTheSet) {
  std::vector<unsigned char> region(200);
  void *r = region.data();
  ASSERT_EQ(brp_malloc_init2(r, region.size()), 0);
  zarp_rev_ordered_set set{};
  ASSERT_EQ(zarp_initialize_rev_ordered_set(&set, 4, r), 0);
  ASSERT_EQ(insert(&set, "short"), 0);
  EXPECT_EQ(insert(&set, std::string(150, 'x')), -1);  // no room for the member
  EXPECT_EQ(set.count, 1u);
  EXPECT_EQ(find(&set, "short"), 0);
  zarp_rev_ordered_set too_big{};
  EXPECT_EQ(zarp_initialize_rev_ordered_set(&too_big, 100, r), -1);
  EXPECT_EQ(too_big.capacity, 0u);
  zarp_deallocated_rev_ordered_set(&set);
}

}  // namespace
