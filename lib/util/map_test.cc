// Tests of the string-keyed hash map: hash values, growth, chain order,
// overwrite and removal, iteration (also across changes), maps read at an
// unaligned address, sizing the buckets ahead, adding keys known to be
// absent, and out-of-memory behaviour with a failing allocator.
#include "zarp/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/util/failing_alloc.h"
#include "lib/util/map_fill.h"
#include "lib/util/map_hash.h"
#include "lib/util/map_reserve.h"
#include "tests/support/allocation_sweep.h"
#include "zarp/region.h"

namespace {

using int_map = ZARP_MAP_T(int);
using zarp::testing::failing_allocations;

std::vector<std::string> keys_in_order(const map_base *m) {
  std::vector<std::string> out;
  map_iter it = map_iter_();
  while (const char *k = map_next_(m, &it)) out.emplace_back(k);
  return out;
}

std::vector<unsigned char> snapshot(const map_base *m) {
  // The base plus every chain (node addresses in order) describes the map.
  std::vector<unsigned char> s(reinterpret_cast<const unsigned char *>(m),
                               reinterpret_cast<const unsigned char *>(m) + sizeof *m);
  for (uint32_t i = 0; i < m->nbuckets; ++i)
    for (map_node *n = m->buckets[i]; n != nullptr; n = n->next) {
      const auto *p = reinterpret_cast<const unsigned char *>(&n);
      s.insert(s.end(), p, p + sizeof n);
    }
  return s;
}

TEST(MapHash, FollowsTheStoredFormula) {
  struct {
    const char *key;
    uint32_t hash;
  } const cases[] = {
      {"", 5381u},
      {"a", (5381u * 33) ^ 'a'},
      {"\xff", (5381u * 33) ^ 0xFFFFFFFFu},  // high bytes count as negative
      {"\x80", (5381u * 33) ^ 0xFFFFFF80u},
  };
  for (const auto &c : cases) EXPECT_EQ(zarp::map_hash(c.key), c.hash) << c.key;
  // Only the first 16 bytes count.
  EXPECT_EQ(zarp::map_hash("/home/user1/public_html/a.php"),
            zarp::map_hash("/home/user1/public_html/b.php"));
  EXPECT_NE(zarp::map_hash("/home/user1/publ"), zarp::map_hash("/home/user1/pubL"));
}

TEST(Map, ZeroBaseIsAnEmptyMap) {
  int_map m{};
  EXPECT_EQ(map_get_(&m.base, "x"), nullptr);
  map_iter it = map_iter_();
  EXPECT_EQ(it.bucketidx, 0xFFFFFFFFu);
  EXPECT_EQ(map_next_(&m.base, &it), nullptr);
  EXPECT_EQ(map_value_(&it), nullptr);
  map_remove_(&m.base, "x");
  map_deinit_(&m.base);
  EXPECT_EQ(m.base.nnodes, 0u);
}

TEST(Map, GrowsBeforeKeysOutnumberBuckets) {
  int_map m{};
  const uint32_t expected_buckets[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(ZARP_MAP_SET(&m, std::to_string(i).c_str(), i * 10), 0);
    EXPECT_EQ(m.base.nbuckets, expected_buckets[i]) << i;
    EXPECT_EQ(m.base.nnodes, static_cast<uint32_t>(i + 1));
  }
  for (int i = 0; i < 9; ++i) {
    ASSERT_NE(ZARP_MAP_GET(&m, std::to_string(i).c_str()), nullptr);
    EXPECT_EQ(*m.ref, i * 10);
  }
  map_deinit_(&m.base);
  EXPECT_EQ(m.base.buckets, nullptr);
  EXPECT_EQ(m.base.nbuckets, 0u);
  EXPECT_EQ(m.base.nnodes, 0u);
  // Usable again after deinit.
  EXPECT_EQ(ZARP_MAP_SET(&m, "again", 1), 0);
  EXPECT_EQ(*static_cast<int *>(map_get_(&m.base, "again")), 1);
  map_deinit_(&m.base);
}

TEST(Map, NodeCarriesKeyAndValueInline) {
  int_map m{};
  ASSERT_EQ(ZARP_MAP_SET(&m, "abcdefgh", 7), 0);  // 8 bytes + NUL pad to 16
  map_node *n = m.base.buckets[0];
  EXPECT_EQ(n->hash, zarp::map_hash("abcdefgh"));
  EXPECT_STREQ(reinterpret_cast<char *>(n) + 24, "abcdefgh");
  EXPECT_EQ(n->value, reinterpret_cast<char *>(n) + 24 + 16);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(reinterpret_cast<char *>(n)[24 + i], 0);
  map_deinit_(&m.base);
}

TEST(Map, KeysSharingTheirFirst16BytesAreAllFound) {
  int_map m{};
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i)
    keys.push_back("/home/user1/public_html/page" + std::to_string(i) + ".php");
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(ZARP_MAP_SET(&m, keys[i].c_str(), static_cast<int>(i)), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto *v = static_cast<int *>(map_get_(&m.base, keys[i].c_str()));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, static_cast<int>(i));
  }
  EXPECT_EQ(map_get_(&m.base, "/home/user1/public_html/other.php"), nullptr);
  // All in one chain, newest first, and the order survives every growth.
  std::vector<std::string> expected(keys.rbegin(), keys.rend());
  EXPECT_EQ(keys_in_order(&m.base), expected);
  map_deinit_(&m.base);
}

// A map sized ahead ends as the one grown an insertion at a time: the same
// bucket count, every key found, every chain in the same order.
TEST(Map, ReserveSizesBucketsOnceAsGrowthWould) {
  int_map grown{}, reserved{};
  EXPECT_TRUE(zarp::map_reserve(&reserved.base, 0));
  EXPECT_EQ(reserved.base.buckets, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 37; ++i)
    keys.push_back("/home/u" + std::to_string(i % 5) + "/public_html/" + std::to_string(i));
  // Two keys in first, so that reserving relinks existing chains too.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ZARP_MAP_SET(&grown, keys[i].c_str(), i), 0);
    ASSERT_EQ(ZARP_MAP_SET(&reserved, keys[i].c_str(), i), 0);
  }
  ASSERT_TRUE(zarp::map_reserve(&reserved.base, keys.size()));
  EXPECT_EQ(reserved.base.nbuckets, 64u);
  for (size_t i = 2; i < keys.size(); ++i) {
    ASSERT_EQ(ZARP_MAP_SET(&grown, keys[i].c_str(), static_cast<int>(i)), 0);
    ASSERT_EQ(ZARP_MAP_SET(&reserved, keys[i].c_str(), static_cast<int>(i)), 0);
    EXPECT_EQ(reserved.base.nbuckets, 64u) << i;
  }
  ASSERT_EQ(ZARP_MAP_SET(&reserved, keys[3].c_str(), 99), 0);  // overwrite, not a new key
  ASSERT_EQ(ZARP_MAP_SET(&grown, keys[3].c_str(), 99), 0);
  EXPECT_EQ(grown.base.nbuckets, reserved.base.nbuckets);
  EXPECT_EQ(reserved.base.nnodes, keys.size());
  EXPECT_EQ(keys_in_order(&reserved.base), keys_in_order(&grown.base));
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(*static_cast<int *>(map_get_(&reserved.base, keys[i].c_str())),
              i == 3 ? 99 : static_cast<int>(i));
  // Never shrinks; a failed allocation leaves the map as it was.
  EXPECT_TRUE(zarp::map_reserve(&reserved.base, 3));
  EXPECT_EQ(reserved.base.nbuckets, 64u);
  std::vector<unsigned char> before = snapshot(&reserved.base);
  {
    failing_allocations fail(0);
    EXPECT_FALSE(zarp::map_reserve(&reserved.base, 1000));
  }
  EXPECT_EQ(snapshot(&reserved.base), before);
  map_deinit_(&grown.base);
  map_deinit_(&reserved.base);
}

// Adding keys known to be absent and overwriting their nodes leaves the map
// as map_set_ does, growth from empty included; refusals change nothing.
TEST(Map, AddAbsentAndOverwriteMatchMapSet) {
  int_map set{}, added{};
  std::vector<std::string> keys;
  std::vector<map_node *> nodes;
  for (int i = 0; i < 37; ++i) {
    keys.push_back("/home/u" + std::to_string(i % 3) + "/public_html/" + std::to_string(i));
    ASSERT_EQ(ZARP_MAP_SET(&set, keys.back().c_str(), i), 0);
    nodes.push_back(zarp::map_add_absent(&added.base, keys.back().c_str(), &i, sizeof i));
    ASSERT_NE(nodes.back(), nullptr);
    EXPECT_EQ(added.base.nbuckets, set.base.nbuckets) << i;
  }
  const int v = 99;
  ASSERT_EQ(ZARP_MAP_SET(&set, keys[5].c_str(), v), 0);
  zarp::map_overwrite(nodes[5], &v, sizeof v);
  EXPECT_EQ(added.base.nnodes, set.base.nnodes);
  EXPECT_EQ(keys_in_order(&added.base), keys_in_order(&set.base));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(map_get_(&added.base, keys[i].c_str()), nodes[i]->value);
    EXPECT_EQ(*static_cast<int *>(nodes[i]->value), i == 5 ? 99 : static_cast<int>(i));
  }

  std::vector<unsigned char> before = snapshot(&added.base);
  EXPECT_EQ(zarp::map_add_absent(nullptr, "k", &v, sizeof v), nullptr);
  EXPECT_EQ(zarp::map_add_absent(&added.base, nullptr, &v, sizeof v), nullptr);
  EXPECT_EQ(zarp::map_add_absent(&added.base, "k", &v, -1), nullptr);
  EXPECT_EQ(zarp::map_add_absent(&added.base, "k", nullptr, sizeof v), nullptr);
  zarp::map_overwrite(nullptr, &v, sizeof v);
  zarp::map_overwrite(nodes[0], nullptr, sizeof v);
  {
    failing_allocations fail(0);
    EXPECT_EQ(zarp::map_add_absent(&added.base, "k", &v, sizeof v), nullptr);
  }
  EXPECT_EQ(snapshot(&added.base), before);
  EXPECT_EQ(*static_cast<int *>(nodes[0]->value), 0);
  map_deinit_(&set.base);
  map_deinit_(&added.base);
}

TEST(Map, OverwriteIncrementAndRemove) {
  int_map m{};
  ASSERT_EQ(ZARP_MAP_SET(&m, "k", 1), 0);
  ASSERT_EQ(ZARP_MAP_SET(&m, "k", 2), 0);
  EXPECT_EQ(m.base.nnodes, 1u);
  EXPECT_EQ(*static_cast<int *>(map_get_(&m.base, "k")), 2);

  ASSERT_EQ(map_increment_int_(&m.base, "n", sizeof(int)), 0);
  EXPECT_EQ(*static_cast<int *>(map_get_(&m.base, "n")), 1);
  ASSERT_EQ(map_increment_int_(&m.base, "n", sizeof(int)), 0);
  EXPECT_EQ(*static_cast<int *>(map_get_(&m.base, "n")), 2);
  EXPECT_EQ(map_increment_int_(&m.base, "n", 2), -1);  // too small for an int

  map_remove_(&m.base, "k");
  EXPECT_EQ(map_get_(&m.base, "k"), nullptr);
  EXPECT_EQ(m.base.nnodes, 1u);
  map_remove_(&m.base, "k");  // absent: nothing
  EXPECT_EQ(m.base.nnodes, 1u);
  EXPECT_EQ(m.base.nbuckets, 2u);  // never shrinks
  map_deinit_(&m.base);
}

TEST(Map, TextValuesOfAnySize) {
  ZARP_MAP_T(char) m{};
  const char long_value[] = "a value longer than eight bytes";
  ASSERT_EQ(map_set_(&m.base, "key", long_value, sizeof long_value), 0);
  ASSERT_EQ(map_set_(&m.base, "empty", "", 1), 0);
  EXPECT_STREQ(static_cast<char *>(map_get_(&m.base, "key")), long_value);
  EXPECT_STREQ(static_cast<char *>(map_get_(&m.base, "empty")), "");
  EXPECT_EQ(map_set_(&m.base, "bad", nullptr, 4), -1);
  EXPECT_EQ(map_set_(&m.base, nullptr, "x", 2), -1);
  map_deinit_(&m.base);
}

TEST(MapIter, VisitsEveryKeyWithItsValue) {
  int_map m{};
  std::map<std::string, int> want;
  for (int i = 0; i < 37; ++i) {
    want["key" + std::to_string(i)] = i;
    ASSERT_EQ(ZARP_MAP_SET(&m, ("key" + std::to_string(i)).c_str(), i), 0);
  }
  std::map<std::string, int> got;
  map_iter it = map_iter_();
  uint32_t last_bucket = 0;
  while (const char *k = map_next_(&m.base, &it)) {
    EXPECT_GE(it.bucketidx, last_bucket);  // increasing bucket order
    last_bucket = it.bucketidx;
    got[k] = *static_cast<int *>(map_value_(&it));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(map_next_(&m.base, &it), nullptr);  // stays at the end
  EXPECT_EQ(map_value_(&it), nullptr);
  map_deinit_(&m.base);
}

TEST(MapIter, SurvivesRemovalOfItsCurrentNodeAndGrowth) {
  // Under AddressSanitizer a read of a freed node fails this test.
  int_map m{};
  for (int i = 0; i < 64; ++i) ASSERT_EQ(ZARP_MAP_SET(&m, ("k" + std::to_string(i)).c_str(), i), 0);
  map_iter it = map_iter_();
  int steps = 0;
  while (const char *k = map_next_(&m.base, &it)) {
    map_remove_(&m.base, std::string(k).c_str());
    ASSERT_LT(++steps, 1000);
  }
  // Removing the current key makes the iterator go on with the next bucket,
  // so some keys may be left; a fresh iteration then finds them.
  while (m.base.nnodes > 0) {
    it = map_iter_();
    const char *k = map_next_(&m.base, &it);
    ASSERT_NE(k, nullptr);
    map_remove_(&m.base, std::string(k).c_str());
  }

  for (int i = 0; i < 4; ++i) ASSERT_EQ(ZARP_MAP_SET(&m, ("g" + std::to_string(i)).c_str(), i), 0);
  it = map_iter_();
  ASSERT_NE(map_next_(&m.base, &it), nullptr);
  for (int i = 4; i < 40; ++i) ASSERT_EQ(ZARP_MAP_SET(&m, ("g" + std::to_string(i)).c_str(), i), 0);
  steps = 0;
  while (map_next_(&m.base, &it) != nullptr) ASSERT_LT(++steps, 1000);
  map_deinit_(&m.base);
}

TEST(Map, ReadsAMapObjectAtAnUnalignedAddress) {
  // Maps inside regions lie at any address; their fields must not be read
  // through misaligned pointers (UndefinedBehaviorSanitizer checks this).
  int_map heap{};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(ZARP_MAP_SET(&heap, ("u" + std::to_string(i)).c_str(), i), 0);
  alignas(8) unsigned char bytes[sizeof(map_base) + 3];
  std::memcpy(bytes + 3, &heap.base, sizeof(map_base));
  auto *unaligned = reinterpret_cast<map_base *>(bytes + 3);
  void *v = map_get_(unaligned, "u3");
  ASSERT_NE(v, nullptr);
  int got;
  std::memcpy(&got, v, sizeof got);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(keys_in_order(unaligned).size(), 5u);
  map_deinit_(&heap.base);
}

// Lays out a map inside a region as a rules builder stores it: bucket array
// and nodes are region blocks, which carry no alignment guarantee.
void build_region_map(void *region, map_base *out,
                      const std::vector<std::pair<std::string, uint64_t>> &entries) {
  const uint32_t nbuckets = 4;
  auto *buckets = static_cast<char *>(brp_malloc(region, nbuckets * 8));
  ASSERT_NE(buckets, nullptr);
  std::memset(buckets, 0, nbuckets * 8);
  for (const auto &[key, value] : entries) {
    size_t keysize = (key.size() + 1 + 7) & ~size_t{7};
    auto *node = static_cast<char *>(brp_malloc(region, 24 + keysize + 8));
    ASSERT_NE(node, nullptr);
    std::memset(node, 0, 24 + keysize + 8);
    uint32_t h = zarp::map_hash(key.c_str());
    char *value_at = node + 24 + keysize;
    char *slot = buckets + (h & (nbuckets - 1)) * 8;
    std::memcpy(node, &h, 4);
    std::memcpy(node + 8, &value_at, 8);
    std::memcpy(node + 16, slot, 8);  // next: the bucket's old head
    std::memcpy(node + 24, key.c_str(), key.size() + 1);
    std::memcpy(value_at, &value, 8);
    std::memcpy(slot, &node, 8);
  }
  map_base b{};
  b.buckets = reinterpret_cast<map_node **>(buckets);
  b.nbuckets = nbuckets;
  b.nnodes = static_cast<uint32_t>(entries.size());
  std::memcpy(out, &b, sizeof b);
}

TEST(MapInRegion, ReadsUnalignedNodesAndBuckets) {
  std::vector<unsigned char> region(4096);
  ASSERT_EQ(brp_malloc_init2(region.data(), region.size()), 0);
  map_base m{};
  build_region_map(
      region.data(), &m,
      {{"mysqli_query", 1}, {"file_put_contents", 2}, {"exec", 3}, {"file_put_contents2", 4}});
  struct {
    const char *key;
    uint64_t value;
  } const cases[] = {
      {"mysqli_query", 1}, {"file_put_contents", 2}, {"exec", 3}, {"file_put_contents2", 4}};
  for (const auto &c : cases) {
    void *v = map_get_(&m, c.key);
    ASSERT_NE(v, nullptr) << c.key;
    uint64_t got;
    std::memcpy(&got, v, sizeof got);
    EXPECT_EQ(got, c.value) << c.key;
  }
  EXPECT_EQ(map_get_(&m, "system"), nullptr);
  EXPECT_EQ(map_get_(&m, "file_put_contents3"), nullptr);  // same hash, other key
  std::vector<std::string> keys = keys_in_order(&m);
  EXPECT_EQ(keys.size(), 4u);
  // Newest first within the bucket the two file_put_contents keys share.
  auto first = std::find(keys.begin(), keys.end(), "file_put_contents2");
  auto second = std::find(keys.begin(), keys.end(), "file_put_contents");
  EXPECT_LT(first, second);
}

TEST(MapOutOfMemory, FailedInsertLeavesTheMapAsItWas) {
  int_map m{};
  // A first insertion needs the node and the bucket array.
  {
    failing_allocations fail(0);
    EXPECT_EQ(ZARP_MAP_SET(&m, "a", 1), -1);
  }
  {
    failing_allocations fail(1);
    EXPECT_EQ(ZARP_MAP_SET(&m, "a", 1), -1);
  }
  EXPECT_EQ(m.base.buckets, nullptr);
  EXPECT_EQ(m.base.nbuckets, 0u);
  EXPECT_EQ(m.base.nnodes, 0u);

  for (int i = 0; i < 4; ++i) ASSERT_EQ(ZARP_MAP_SET(&m, ("k" + std::to_string(i)).c_str(), i), 0);
  ASSERT_EQ(m.base.nbuckets, 4u);
  std::vector<unsigned char> before = snapshot(&m.base);
  // The fifth key needs a grown array: fail the node, then the growth.
  for (int successes : {0, 1}) {
    failing_allocations fail(successes);
    EXPECT_EQ(ZARP_MAP_SET(&m, "k4", 4), -1) << successes;
    EXPECT_EQ(map_increment_int_(&m.base, "k4", sizeof(int)), -1) << successes;
  }
  EXPECT_EQ(snapshot(&m.base), before);
  EXPECT_EQ(map_get_(&m.base, "k4"), nullptr);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(*static_cast<int *>(map_get_(&m.base, ("k" + std::to_string(i)).c_str())), i);
  // Overwriting needs no memory.
  {
    failing_allocations fail(0);
    EXPECT_EQ(ZARP_MAP_SET(&m, "k1", 11), 0);
    EXPECT_EQ(map_increment_int_(&m.base, "k1", sizeof(int)), 0);
  }
  EXPECT_EQ(*static_cast<int *>(map_get_(&m.base, "k1")), 12);
  EXPECT_EQ(ZARP_MAP_SET(&m, "k4", 4), 0);
  EXPECT_EQ(m.base.nbuckets, 8u);
  map_deinit_(&m.base);
}

// Filling a map key by key, with counters incremented in between, while
// memory fails at each allocation in turn: every call that answered -1
// changed nothing, every call that answered 0 took effect, and the map's
// nodes are exactly the keys stored.
TEST(MapOutOfMemory, FillWithoutMemoryHoldsExactlyWhatSucceeded) {
  int_map m{};
  std::map<std::string, int> want;
  for (auto mode : {zarp::testing::sweep_mode::fail_rest, zarp::testing::sweep_mode::fail_one}) {
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        mode, [&] { map_deinit_(&m.base); },
        [&] {
          want.clear();
          for (int i = 0; i < 12; ++i) {
            std::string key = "key" + std::to_string(i), counter = "n" + std::to_string(i % 4);
            if (ZARP_MAP_SET(&m, key.c_str(), i * 10) == 0) want[key] = i * 10;
            if (map_increment_int_(&m.base, counter.c_str(), sizeof(int)) == 0) ++want[counter];
          }
        },
        [&](const zarp::testing::sweep_step &step) {
          std::vector<std::string> keys = keys_in_order(&m.base);
          std::sort(keys.begin(), keys.end());
          std::vector<std::string> wanted;
          for (const auto &[key, value] : want) {
            wanted.push_back(key);
            const void *v = map_get_(&m.base, key.c_str());
            ASSERT_NE(v, nullptr) << key;
            EXPECT_EQ(*static_cast<const int *>(v), value) << key;
          }
          EXPECT_EQ(keys, wanted);
          EXPECT_EQ(m.base.nnodes, wanted.size());
          if (!step.failed) {
            EXPECT_EQ(wanted.size(), 16u);
          }
        });
    EXPECT_TRUE(r.completed);
    std::printf("map fill: %d allocation sites\n", r.sites);
  }
  map_deinit_(&m.base);
}

}  // namespace
