// Tests of the map lookup index: its answers against the chain walk on heap
// maps and on hand-built (damaged, duplicate-key, unaligned) maps, failed and
// refused builds, a map changed after the build, and the current script's
// whitelist lookup through the index of the loaded root.
#include "lib/rules/map_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/rules/loaded_map_index.h"
#include "lib/util/failing_alloc.h"
#include "lib/util/map_hash.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

using zarp::map_index;
using zarp::testing::failing_allocations;

// Values are addresses inside this array, so every key's answer is distinct.
char g_values[4096];
void *value_for(size_t i) { return &g_values[i % sizeof g_values]; }

// The pointer stored in a pointer map's value bytes (null for no value).
void *stored_at(const void *value) {
  void *p = nullptr;
  if (value != nullptr) std::memcpy(&p, value, sizeof p);
  return p;
}

// Script paths: accounts whose paths share their first 16 bytes.
std::vector<std::string> account_paths(const std::string &account, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back("/home/" + account + "/public_html/wp-content/p" + std::to_string(i) + ".php");
  return out;
}

// Every key given, and absent keys that differ from present ones only after
// the 16th byte, in length, or by a prefix.
std::vector<std::string> probes(const std::vector<std::string> &present) {
  std::vector<std::string> out = present;
  for (size_t i = 0; i < present.size(); i += 7) {
    if (present[i].empty()) continue;
    out.push_back(present[i] + "x");
    out.push_back(present[i].substr(0, present[i].size() - 1));
    std::string changed = present[i];
    changed.back() ^= 1;
    out.push_back(changed);
  }
  out.insert(out.end(), {"", "/", "/home/usera/publ", "/home/usera/public_html", "zzz"});
  return out;
}

void expect_same_answers(const map_index &ix, const map_base *map,
                         const std::vector<std::string> &keys) {
  for (const std::string &k : keys)
    ASSERT_EQ(zarp::map_index_get(ix, k.c_str()), map_get_(map, k.c_str())) << k;
}

TEST(MapIndex, AnswersAsTheChainWalkOnHeapMaps) {
  struct Case {
    const char *what;
    std::vector<std::string> keys;
    std::vector<std::string> removed;
  };
  std::vector<std::string> two_accounts = account_paths("usera", 20);
  for (const std::string &p : account_paths("userb", 3000)) two_accounts.push_back(p);
  const Case cases[] = {
      {"one key", {"/a.php"}, {}},
      {"short keys and high bytes", {"", "a", "ab", "\xff\xfe", "abcdefghijklmnopq", "\x80x"}, {}},
      {"two accounts, one chain each", two_accounts, {}},
      {"with removals",
       account_paths("userc", 500),
       {"/home/userc/public_html/wp-content/p0.php", "/home/userc/public_html/wp-content/p499.php",
        "/home/userc/public_html/wp-content/p250.php"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zarp_ptr_map m{};
    for (size_t i = 0; i < c.keys.size(); ++i)
      ASSERT_EQ(ZARP_MAP_SET(&m, c.keys[i].c_str(), value_for(i)), 0);
    for (const std::string &k : c.removed) ZARP_MAP_REMOVE(&m, k.c_str());
    map_index ix{};
    ASSERT_TRUE(zarp::map_index_build(&ix, &m.base));
    EXPECT_EQ(ix.count, m.base.nnodes);
    EXPECT_GE((uint64_t{ix.mask} + 1) * 3, uint64_t{ix.count} * 4);  // at most 3/4 full
    expect_same_answers(ix, &m.base, probes(c.keys));
    zarp::map_index_free(&ix);
    EXPECT_EQ(ix.slots, nullptr);
    ZARP_MAP_DEINIT(&m);
  }
}

// ---- hand-built maps ---------------------------------------------------------

// A map laid out in one byte block at an odd address, as a map inside a
// region may be: base, bucket array and nodes placed by hand.
class hand_map {
 public:
  explicit hand_map(uint32_t nbuckets) : nbuckets_(nbuckets) {
    bytes_.resize(1 << 16);
    used_ = 1 + sizeof(map_base) + size_t{nbuckets} * sizeof(map_node *);
  }

  // A node at the tail of bucket's chain; hash 0 means the key's own hash.
  map_node *add(uint32_t bucket, const char *key, void *value, uint32_t hash = 0) {
    size_t keysize = (std::strlen(key) + 1 + 7) & ~size_t{7};
    char *raw = &bytes_[used_];
    used_ += sizeof(map_node) + keysize + 1;  // keeps the next node odd as well
    map_node header{};
    header.hash = hash != 0 ? hash : zarp::map_hash(key);
    header.value = value;
    std::memcpy(raw, &header, sizeof header);
    std::memcpy(raw + sizeof header, key, std::strlen(key) + 1);
    auto *node = reinterpret_cast<map_node *>(raw);
    link_at_tail(bucket, node);
    ++nnodes_;
    return node;
  }

  void link_at_tail(uint32_t bucket, map_node *node) {
    char *link = buckets() + size_t{bucket} * sizeof(map_node *);
    for (map_node *n; std::memcpy(&n, link, sizeof n), n != nullptr;)
      link = reinterpret_cast<char *>(n) + offsetof(map_node, next);
    std::memcpy(link, &node, sizeof node);
  }

  // The base as it is (count of added nodes, unless overridden).
  const map_base *base(uint32_t nnodes_override = 0) {
    map_base b{};
    b.buckets = reinterpret_cast<map_node **>(buckets());
    b.nbuckets = nbuckets_;
    b.nnodes = nnodes_override != 0 ? nnodes_override : nnodes_;
    std::memcpy(&bytes_[1], &b, sizeof b);
    return reinterpret_cast<const map_base *>(&bytes_[1]);
  }

 private:
  char *buckets() { return &bytes_[1 + sizeof(map_base)]; }
  std::vector<char> bytes_;
  size_t used_;
  uint32_t nbuckets_;
  uint32_t nnodes_ = 0;
};

uint32_t bucket_of(const char *key, uint32_t nbuckets) {
  return zarp::map_hash(key) & (nbuckets - 1);
}

TEST(MapIndex, KeepsTheFirstOfDuplicateKeysAndSkipsUnreachableNodes) {
  const char *dup = "/home/usera/public_html/dup.php";
  const char *other = "/home/usera/public_html/other.php";
  const char *stray = "/srv/stray.php";
  hand_map h(8);
  uint32_t b = bucket_of(dup, 8);
  h.add(b, other, value_for(1));
  h.add(b, dup, value_for(2));  // first of the two: the answer
  h.add(b, dup, value_for(3));
  h.add((bucket_of(stray, 8) + 1) & 7, stray, value_for(4));  // in a bucket its hash never selects
  h.add(b, "/home/usera/public_html/badhash.php", value_for(5), 12345u << 3 | b);  // wrong hash
  const map_base *m = h.base();

  map_index ix{};
  ASSERT_TRUE(zarp::map_index_build(&ix, m));
  EXPECT_EQ(ix.count, 2u);  // dup and other
  EXPECT_EQ(map_get_(m, dup), value_for(2));
  expect_same_answers(ix, m, {dup, other, stray, "/home/usera/public_html/badhash.php", ""});
  zarp::map_index_free(&ix);
}

TEST(MapIndex, SkipsBucketsNoHashSelects) {
  // Three buckets (a damaged count): the mask 2 selects buckets 0 and 2 only,
  // so the node in bucket 1 is never read by a lookup.
  hand_map h(3);
  h.add(zarp::map_hash("/a.php") & 2, "/a.php", value_for(1));
  h.add(1, "/never.php", value_for(2));
  h.add(zarp::map_hash("/b.php") & 2, "/b.php", value_for(3));
  const map_base *m = h.base();
  map_index ix{};
  ASSERT_TRUE(zarp::map_index_build(&ix, m));
  EXPECT_EQ(ix.count, 2u);
  expect_same_answers(ix, m, {"/a.php", "/b.php", "/never.php"});
  zarp::map_index_free(&ix);
}

TEST(MapIndex, RefusesDamagedAndEmptyMaps) {
  map_index ix{};
  // Zero base, and a map emptied by removals.
  zarp_ptr_map empty{};
  EXPECT_FALSE(zarp::map_index_build(&ix, &empty.base));
  EXPECT_EQ(zarp::map_index_get(ix, "/a.php"), nullptr);
  ASSERT_EQ(ZARP_MAP_SET(&empty, "/a.php", value_for(1)), 0);
  ZARP_MAP_REMOVE(&empty, "/a.php");
  EXPECT_FALSE(zarp::map_index_build(&ix, &empty.base));
  EXPECT_EQ(ix.slots, nullptr);
  ZARP_MAP_DEINIT(&empty);
  EXPECT_FALSE(zarp::map_index_build(&ix, nullptr));

  // A chain that loops back to its head: more nodes than counted.
  hand_map loop(2);
  map_node *first = loop.add(bucket_of("/a.php", 2), "/a.php", value_for(1));
  loop.link_at_tail(bucket_of("/a.php", 2), first);
  EXPECT_FALSE(zarp::map_index_build(&ix, loop.base()));
  EXPECT_EQ(zarp::map_index_get(ix, "/a.php"), nullptr);  // no index, no map

  // More keys than buckets.
  hand_map crowded(1);
  crowded.add(0, "/a.php", value_for(1));
  EXPECT_FALSE(zarp::map_index_build(&ix, crowded.base(2)));
  EXPECT_EQ(ix.slots, nullptr);
}

TEST(MapIndex, FailedBuildLeavesTheChainWalk) {
  zarp_ptr_map m{};
  std::vector<std::string> keys = account_paths("usera", 100);
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(ZARP_MAP_SET(&m, keys[i].c_str(), value_for(i)), 0);
  map_index ix{};
  {
    failing_allocations fail(0);
    EXPECT_FALSE(zarp::map_index_build(&ix, &m.base));
  }
  EXPECT_EQ(ix.slots, nullptr);
  ix.map = &m.base;  // a lookup of that map without an index walks its chain
  expect_same_answers(ix, &m.base, probes(keys));
  ZARP_MAP_DEINIT(&m);
}

TEST(MapIndex, MapChangedAfterTheBuildIsWalked) {
  zarp_ptr_map m{};
  std::vector<std::string> keys = account_paths("usera", 64);
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(ZARP_MAP_SET(&m, keys[i].c_str(), value_for(i)), 0);
  map_index ix{};
  ASSERT_TRUE(zarp::map_index_build(&ix, &m.base));
  ASSERT_EQ(ZARP_MAP_SET(&m, "/new.php", value_for(999)), 0);  // grows: the base changes
  EXPECT_EQ(stored_at(zarp::map_index_get(ix, "/new.php")), value_for(999));
  EXPECT_EQ(stored_at(zarp::map_index_get(ix, keys[5].c_str())), value_for(5));
  ZARP_MAP_DEINIT(&m);  // frees every node the table points at
  for (const std::string &k : keys) EXPECT_EQ(zarp::map_index_get(ix, k.c_str()), nullptr);
  zarp::map_index_free(&ix);
}

// ---- the loaded root's whitelist ---------------------------------------------

class LoadedWhitelist : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zarp_global_data{};
    zarp_global_root = &root_;
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
  }
  void TearDown() override {
    zarp::drop_loaded_map_indexes();
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
    ZARP_MAP_DEINIT(&root_.whitelist);
    zarp_global_root = nullptr;
  }
  static zarp_global_data root_;
};
zarp_global_data LoadedWhitelist::root_;

TEST_F(LoadedWhitelist, CurrentScriptIsLookedUpThroughTheIndex) {
  std::vector<std::string> paths = account_paths("usera", 20);
  for (const std::string &p : account_paths("userb", 2000)) paths.push_back(p);
  for (size_t i = 0; i < paths.size(); ++i)
    ASSERT_EQ(ZARP_MAP_SET(&root_.whitelist, paths[i].c_str(), value_for(i)), 0);
  zarp::index_loaded_maps();
  ASSERT_EQ(zarp::loaded_whitelist_index().map, &root_.whitelist.base);
  ASSERT_NE(zarp::loaded_whitelist_index().slots, nullptr);

  for (size_t i : {size_t{0}, size_t{19}, size_t{20}, size_t{1500}, paths.size() - 1}) {
    zarp_set_cur_php_fname(paths[i].c_str(), nullptr, 1);
    EXPECT_EQ(zarp_cur_wl_ids, value_for(i)) << paths[i];
  }
  std::string evald = paths[1500] + "(3) : eval()'d code";  // cleaned before the lookup
  zarp_set_cur_php_fname(evald.c_str(), nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, value_for(1500));
  zarp_set_cur_php_fname("/home/userb/public_html/absent.php", nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);

  // A map given by the caller is not the indexed one: walked.
  zarp_ptr_map other{};
  ASSERT_EQ(ZARP_MAP_SET(&other, paths[3].c_str(), value_for(7)), 0);
  zarp_set_cur_php_fname(paths[3].c_str(), &other.base, 1);
  EXPECT_EQ(zarp_cur_wl_ids, value_for(7));
  ZARP_MAP_DEINIT(&other);

  // Dropped: same answers from the chain walk.
  zarp::drop_loaded_map_indexes();
  EXPECT_EQ(zarp::loaded_whitelist_index().slots, nullptr);
  zarp_set_cur_php_fname(paths[1500].c_str(), nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, value_for(1500));
}

TEST_F(LoadedWhitelist, NoRootOrEmptyWhitelistLeavesNoIndex) {
  zarp::index_loaded_maps();  // empty whitelist
  EXPECT_EQ(zarp::loaded_whitelist_index().slots, nullptr);
  zarp_set_cur_php_fname("/a.php", nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);

  ASSERT_EQ(ZARP_MAP_SET(&root_.whitelist, "/a.php", value_for(1)), 0);
  zarp::index_loaded_maps();
  ASSERT_NE(zarp::loaded_whitelist_index().slots, nullptr);
  zarp_global_root = nullptr;
  zarp::index_loaded_maps();  // drops the previous index
  EXPECT_EQ(zarp::loaded_whitelist_index().slots, nullptr);
  zarp_set_cur_php_fname("/a.php", nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);
}

// Freeing the whitelist drops its index first: refilled to the same bucket
// array, count and size, a kept index would point at freed nodes.
TEST_F(LoadedWhitelist, FreeingTheWhitelistDropsItsIndex) {
  ASSERT_EQ(ZARP_MAP_SET(&root_.whitelist, "/a.php", value_for(1)), 0);
  zarp::index_loaded_maps();
  ASSERT_NE(zarp::loaded_whitelist_index().slots, nullptr);
  zarp_ptr_map unrelated{};
  zarp_free_rules_whitelist(&unrelated);  // another map: the index stays
  EXPECT_NE(zarp::loaded_whitelist_index().slots, nullptr);
  zarp_free_rules_whitelist(&root_.whitelist);
  EXPECT_EQ(zarp::loaded_whitelist_index().slots, nullptr);
  ASSERT_EQ(ZARP_MAP_SET(&root_.whitelist, "/b.php", value_for(2)), 0);
  zarp_set_cur_php_fname("/b.php", nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, value_for(2));
}

}  // namespace
