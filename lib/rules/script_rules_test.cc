// Per-script rules: the autorules list in both forms, rule sets on demand, the
// cache and memo, refused names, damaged lists, allocation failures, leaks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/rules/autorules_list.h"
#include "lib/rules/script_rules.h"
#include "lib/util/byte_reader.h"
#include "lib/util/failing_alloc.h"
#include "lib/util/fixed_paths.h"
#include "tests/support/allocation_sweep.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "zarp/dump.h"
#include "zarp/region.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::testing::scratch_dir;

const std::string kDir = zarp_path_script_rules_dir;
enum forms { kPlain = 1, kMapped = 2, kBoth = 3 };

// A rule set of rules with the given ids.
rb::script_rules_desc rule_set(std::vector<uint32_t> ids) {
  rb::script_rules_desc d;
  for (uint32_t id : ids) d.rules.push_back(rb::rule_desc{.id = id});
  return d;
}

rb::autorules_desc list(std::vector<rb::autorules_entry> entries) { return {std::move(entries)}; }

// Ids of a loaded rule set, in list order.
std::vector<uint32_t> ids(const zarp_script_rules *set) {
  std::vector<uint32_t> out;
  for (const zarp_rule *r = set ? set->rules : nullptr; r != nullptr; r = r->next)
    out.push_back(r->id);
  return out;
}

int count_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Mappings of files in the rules directory.
int count_rules_mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(kDir) != std::string::npos) ++n;
  return n;
}

class ScriptRules : public ::testing::Test {
 protected:
  void SetUp() override {
    zarp::release_autorules();
    scratch_dir::remove_tree(kDir);
    for (size_t at = kDir.find('/', 1); at != std::string::npos; at = kDir.find('/', at + 1))
      mkdir(kDir.substr(0, at).c_str(), 0755);
  }
  void TearDown() override {
    release_held();
    zarp::release_autorules();
    scratch_dir::remove_tree(kDir);
  }

  // Writes desc as <name><plain suffix> and/or <name><mapped suffix>.
  template <class Desc>
  void write(const Desc &desc, const std::string &name, const char *plain_suffix,
             const char *mapped_suffix, int which) {
    std::string plain = kDir + name + plain_suffix, mapped = kDir + name + mapped_suffix;
    std::string error;
    if (which & kPlain) {
      ASSERT_EQ(rb::write_plain_dump(desc, plain, &error), 0) << error;
    }
    if (which & kMapped) {
      std::string staged = scratch_.file("staged");
      ASSERT_EQ(rb::write_plain_dump(desc, staged, &error), 0) << error;
      ASSERT_EQ(rb::write_mapped_dump(staged, mapped), 0);
      // A mapped dump can be mapped only at the address it was relocated
      // for; keeping it mapped until load() keeps that range free of this
      // process's other mappings, so that the loader gets the mapped form.
      brp_free_fn release = nullptr;
      void *region = brp_restore_mmap_dump(mapped.c_str(), &release);
      ASSERT_NE(region, nullptr);
      held_.push_back(region);
    }
  }
  void release_held() {
    for (void *region : held_) mmapdumpfile_free(region);
    held_.clear();
  }
  void load() {
    release_held();
    zarp_load_script_rules();
  }
  template <class Desc>
  void write_list(const Desc &desc, int which) {
    write(desc, "autorules", ".slist", ".slistdump", which);
  }
  template <class Desc>
  void write_set(const Desc &desc, const std::string &base, int which) {
    write(desc, base, ".srule", ".sruledump", which);
  }

  scratch_dir scratch_{"script_rules"};
  std::vector<void *> held_;
  int identity_[8] = {};
};

// ---- the autorules list ----------------------------------------------------

TEST_F(ScriptRules, ListComesFromTheMappedDumpFirstThenThePlainDump) {
  write_set(rule_set({1}), "from_mapped", kPlain);
  write_set(rule_set({2}), "from_plain", kPlain);
  write_list(list({{"k", "from_mapped"}}), kMapped);
  write_list(list({{"k", "from_plain"}}), kPlain);
  load();
  EXPECT_EQ(zarp_autorules_release, &mmapdumpfile_free);
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[0], 0)), std::vector<uint32_t>{1});

  zarp::release_autorules();
  ASSERT_EQ(unlink((kDir + "autorules.slistdump").c_str()), 0);
  load();
  EXPECT_EQ(zarp_autorules_release, &free);
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[1], 0)), std::vector<uint32_t>{2});
}

TEST_F(ScriptRules, MappedListWithoutRootGivesWayToThePlainDump) {
  write_set(rule_set({2}), "from_plain", kPlain);
  write_list(rb::rootless_desc{}, kMapped);
  write_list(list({{"k", "from_plain"}}), kPlain);
  load();
  EXPECT_EQ(zarp_autorules_release, &free);
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[0], 0)), std::vector<uint32_t>{2});
  EXPECT_EQ(count_rules_mappings(), 0);  // the rootless mapping was released
}

TEST_F(ScriptRules, NoUsableListMeansNoPerScriptRules) {
  write_set(rule_set({1}), "s", kPlain);
  load();  // no list files at all
  EXPECT_EQ(zarp_autorules, nullptr);
  EXPECT_EQ(zarp_autorules_region, nullptr);
  write_list(rb::rootless_desc{}, kBoth);
  load();
  EXPECT_EQ(zarp_autorules, nullptr);
  EXPECT_EQ(zarp_autorules_region, nullptr);
  EXPECT_EQ(zarp_get_script_rules("k", &identity_[0], 0), nullptr);
  EXPECT_EQ(zarp_script_rules_cache.base.nnodes, 0u);
}

TEST_F(ScriptRules, ReloadKeepsTheLoadedListWhenTheMappedDumpIsMissing) {
  write_set(rule_set({1}), "first", kPlain);
  write_set(rule_set({2}), "second", kPlain);
  write_list(list({{"k", "first"}}), kPlain);
  load();
  void *region = zarp_autorules_region;
  ASSERT_NE(region, nullptr);
  write_list(list({{"k", "second"}}), kPlain);
  load();
  EXPECT_EQ(zarp_autorules_region, region);
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[0], 0)), std::vector<uint32_t>{1});

  // A mapped dump that maps replaces the list; the old region is released
  // (the sanitizer build would report it otherwise).
  write_list(list({{"k", "second"}}), kMapped);
  load();
  EXPECT_EQ(zarp_autorules_release, &mmapdumpfile_free);
  EXPECT_EQ(count_rules_mappings(), 1);
}

// ---- rule sets -------------------------------------------------------------

TEST_F(ScriptRules, RuleSetComesFromTheMappedDumpFirst) {
  write_set(rule_set({7, 8}), "s", kMapped);
  write_set(rule_set({9}), "s", kPlain);
  write_list(list({{"k", "s"}}), kPlain);
  load();
  zarp_script_rules *set = zarp_get_script_rules("k", &identity_[0], 1);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->release, &mmapdumpfile_free);
  EXPECT_EQ(ids(set), (std::vector<uint32_t>{7, 8}));
}

TEST_F(ScriptRules, MappedSetWithoutRootGivesWayToThePlainDump) {
  write_set(rb::rootless_desc{}, "s", kMapped);
  write_set(rule_set({9}), "s", kPlain);
  write_list(list({{"k", "s"}}), kPlain);
  load();
  zarp_script_rules *set = zarp_get_script_rules("k", &identity_[0], 1);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->release, &free);
  EXPECT_EQ(ids(set), std::vector<uint32_t>{9});
  EXPECT_EQ(count_rules_mappings(), 0);  // the rootless mapping was released
}

TEST_F(ScriptRules, KeyWithoutFilesIsCachedAsNoneAndNotLookedForAgain) {
  write_list(list({{"k", "s"}, {"null", std::nullopt}}), kPlain);
  load();
  EXPECT_EQ(zarp_get_script_rules("k", &identity_[0], 0), nullptr);
  zarp_script_rules **cached = ZARP_MAP_GET(&zarp_script_rules_cache, "k");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(*cached, ZARP_SCRIPT_RULES_NONE);
  // The files appear, but the cached answer stands until a reset.
  write_set(rule_set({1}), "s", kBoth);
  EXPECT_EQ(zarp_get_script_rules("k", &identity_[1], 0), nullptr);
  // Keys absent from the list, or with a null value, are cached the same way.
  EXPECT_EQ(zarp_get_script_rules("absent", &identity_[2], 0), nullptr);
  EXPECT_EQ(zarp_get_script_rules("null", &identity_[3], 0), nullptr);
  EXPECT_EQ(zarp_script_rules_cache.base.nnodes, 3u);
}

TEST_F(ScriptRules, FreeQueueDropsEveryAnswerSoFilesAreLoadedAnew) {
  write_set(rule_set({1}), "s", kMapped);
  write_list(list({{"k", "s"}, {"late", "t"}}), kPlain);
  load();
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[0], 0)), std::vector<uint32_t>{1});
  EXPECT_EQ(zarp_get_script_rules("late", &identity_[1], 0), nullptr);
  EXPECT_EQ(count_rules_mappings(), 1);

  zarp_free_queue();
  EXPECT_EQ(count_rules_mappings(), 0);
  EXPECT_EQ(zarp_script_rules_cache.base.nnodes, 0u);
  for (const auto &slot : zarp_script_rules_memo) {
    EXPECT_EQ(slot.identity, nullptr);
    EXPECT_EQ(slot.result, nullptr);
  }
  ASSERT_EQ(unlink((kDir + "s.sruledump").c_str()), 0);
  write_set(rule_set({2}), "s", kPlain);
  write_set(rule_set({3}), "t", kPlain);
  EXPECT_NE(zarp_autorules, nullptr);  // the list stays loaded
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[0], 0)), std::vector<uint32_t>{2});
  EXPECT_EQ(ids(zarp_get_script_rules("late", &identity_[1], 0)), std::vector<uint32_t>{3});
}

// ---- the memo and the arguments --------------------------------------------

TEST_F(ScriptRules, MemoAnswersARepeatedIdentityPerKind) {
  write_set(rule_set({1}), "a", kPlain);
  write_set(rule_set({2}), "b", kPlain);
  write_list(list({{"a", "a"}, {"b", "b"}}), kPlain);
  load();
  const void *script = &identity_[0];
  zarp_script_rules *a = zarp_get_script_rules("a", script, 0);
  ASSERT_NE(a, nullptr);
  // Same identity and kind: the first answer, whatever the key.
  EXPECT_EQ(zarp_get_script_rules("b", script, 0), a);
  EXPECT_EQ(zarp_get_script_rules("none", script, 0), a);
  // Another kind has its own slot; a null answer is remembered too.
  EXPECT_EQ(zarp_get_script_rules("none", script, 1), nullptr);
  EXPECT_EQ(zarp_get_script_rules("b", script, 1), nullptr);
  EXPECT_EQ(ids(zarp_get_script_rules("b", script, 2)), std::vector<uint32_t>{2});
  // A new identity looks the key up again (from the cache).
  EXPECT_EQ(zarp_get_script_rules("b", &identity_[1], 0), zarp_get_script_rules("b", script, 2));
  EXPECT_EQ(zarp_script_rules_memo[0].identity, &identity_[1]);
}

TEST_F(ScriptRules, RefusedArgumentsAnswerNullAndStoreNothing) {
  write_set(rule_set({1}), "s", kPlain);
  write_list(list({{"k", "s"}}), kPlain);
  const void *id = &identity_[0];
  EXPECT_EQ(zarp_get_script_rules("k", id, 0), nullptr);  // no list loaded yet
  load();
  struct {
    const char *what;
    const char *key;
    const void *identity;
    int kind;
  } cases[] = {
      {"kind 3", "k", id, 3},       {"kind -1", "k", id, -1}, {"null identity", "k", nullptr, 0},
      {"null key", nullptr, id, 0}, {"empty key", "", id, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zarp_get_script_rules(c.key, c.identity, c.kind), nullptr) << c.what;
    EXPECT_EQ(zarp_script_rules_cache.base.nnodes, 0u) << c.what;
    for (const auto &slot : zarp_script_rules_memo) EXPECT_EQ(slot.identity, nullptr) << c.what;
  }
  EXPECT_NE(zarp_get_script_rules("k", id, 2), nullptr);
}

// ---- names and damaged lists -----------------------------------------------

TEST_F(ScriptRules, BaseNamesThatLeaveTheDirectoryOrWouldBeCutAreRefused) {
  // Files that the refused names would reach.
  std::string outside = kDir + "../outside";
  write(rule_set({1}), "../outside", ".srule", ".sruledump", kPlain);
  mkdir((kDir + "sub").c_str(), 0755);
  write_set(rule_set({2}), "sub/inner", kPlain);
  write_set(rule_set({3}), "", kPlain);    // ".srule"
  write_set(rule_set({4}), "..", kPlain);  // "...srule"
  write_set(rule_set({5}), "fine", kPlain);
  std::string long_name(4096 - kDir.size() - 3, 'n');  // fits, but not with a suffix
  write_list(list({{"outside", "../outside"},
                   {"absolute", outside},
                   {"sub", "sub/inner"},
                   {"empty", ""},
                   {"dotdot", ".."},
                   {"long", long_name},
                   {"fine", "fine"}}),
             kPlain);
  load();
  int n = 0;
  for (const char *key : {"outside", "absolute", "sub", "empty", "dotdot", "long"})
    EXPECT_EQ(zarp_get_script_rules(key, &identity_[n++], 0), nullptr) << key;
  EXPECT_EQ(ids(zarp_get_script_rules("fine", &identity_[n], 0)), std::vector<uint32_t>{5});
  unlink((outside + ".srule").c_str());
}

// On a sound list the bounded reader answers as map_get_ does, also in the
// long chains of keys that share their first 16 bytes (one tenant's scripts).
TEST(AutorulesList, AnswersAsMapGetOnASoundList) {
  const std::string home = "/home/user1/public_html/";  // 24 bytes: one hash for all below
  rb::autorules_desc d{{{home + "a.php", "a"},
                        {home + "b.php", "b"},
                        {home + "a.ph", "prefix"},
                        {home + "a.php5", std::nullopt},
                        {"*", "all"}}};
  for (int i = 0; i < 40; ++i)
    d.entries.push_back({"/srv/" + std::to_string(i), "n" + std::to_string(i)});
  rb::region_image image = rb::build_image(d);
  ASSERT_TRUE(image) << image.error();
  void *region = image.data();
  auto *list = static_cast<zarp_ptr_map *>(brp_get_pointer_with_number(region, 0));
  ASSERT_NE(list, nullptr);
  std::vector<std::string> keys = {home + "c.php", home, home + "a.php55", "", "/srv/40", "**"};
  for (const auto &e : d.entries) keys.push_back(e.key);
  for (const std::string &key : keys) {
    const void *value = map_get_(&list->base, key.c_str());
    const char *expected = nullptr;
    if (value != nullptr) std::memcpy(&expected, value, sizeof expected);
    EXPECT_EQ(zarp::autorules_base_name(region, list, key.c_str()), expected) << key;
  }
  EXPECT_STREQ(zarp::autorules_base_name(region, list, (home + "b.php").c_str()), "b");
  EXPECT_STREQ(zarp::autorules_base_name(region, list, (home + "a.ph").c_str()), "prefix");
}

// Region bytes of a mapped dump, patched in the file: offsets come from the
// file's own base address.
class MappedFile {
 public:
  explicit MappedFile(std::string path) : path_(std::move(path)) {
    bytes_ = scratch_dir::read(path_);
    base_ = word_at(8);
  }
  uint64_t word_at(uint64_t off) const { return zarp::load_le<uint64_t>(bytes_.data() + off); }
  // File offset of an address inside the mapping.
  uint64_t off_of(uint64_t addr) const { return addr - base_; }
  // File offset of the pointer number 0 object.
  uint64_t root() const {
    uint64_t table = word_at(32 + offsetof(brp_region_header, pointers_table));
    return off_of(word_at(off_of(table)));
  }
  void put(uint64_t off, uint64_t v) { zarp::store_le<uint64_t>(bytes_.data() + off, v); }
  void put32(uint64_t off, uint32_t v) { zarp::store_le<uint32_t>(bytes_.data() + off, v); }
  void save() const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  }
  uint64_t base() const { return base_; }

 private:
  std::string path_, bytes_;
  uint64_t base_;
};

TEST_F(ScriptRules, DamagedMappedListAnswersNullWithoutReadingOutsideIt) {
  struct {
    const char *what;
    void (*damage)(MappedFile &f);
  } cases[] = {
      {"buckets outside the region",
       [](MappedFile &f) { f.put(f.root() + offsetof(map_base, buckets), 0x4141414141414141); }},
      {"bucket count not a power of two",
       [](MappedFile &f) { f.put32(f.root() + offsetof(map_base, nbuckets), 3); }},
      {"bucket count beyond the region",
       [](MappedFile &f) { f.put32(f.root() + offsetof(map_base, nbuckets), 1u << 30); }},
      {"node outside the region",
       [](MappedFile &f) { f.put(f.off_of(f.word_at(f.root())), f.base() - 4096); }},
      {"chain that loops",
       [](MappedFile &f) {
         uint64_t node = f.word_at(f.off_of(f.word_at(f.root())));
         f.put(f.off_of(node) + offsetof(map_node, next), node);
         f.put32(f.off_of(node) + offsetof(map_node, hash), 0);  // never matches
         f.put32(f.root() + offsetof(map_base, nnodes), 0xFFFFFFFF);
       }},
      {"value outside the region",
       [](MappedFile &f) {
         uint64_t node = f.word_at(f.off_of(f.word_at(f.root())));
         f.put(f.off_of(node) + offsetof(map_node, value), 16);
       }},
      {"name outside the region",
       [](MappedFile &f) {
         uint64_t node = f.word_at(f.off_of(f.word_at(f.root())));
         f.put(f.off_of(f.word_at(f.off_of(node) + offsetof(map_node, value))), f.base() + 1);
       }},
  };
  write_set(rule_set({1}), "s", kPlain);
  for (const auto &c : cases) {
    zarp::release_autorules();
    write_list(list({{"k", "s"}}), kMapped);  // one key, one bucket
    MappedFile f(kDir + "autorules.slistdump");
    c.damage(f);
    f.save();
    load();
    ASSERT_NE(zarp_autorules, nullptr) << c.what;
    EXPECT_EQ(zarp_get_script_rules("k", &identity_[0], 0), nullptr) << c.what;
  }
  // Undamaged, the same list gives the set.
  zarp::release_autorules();
  write_list(list({{"k", "s"}}), kMapped);
  load();
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[0], 0)), std::vector<uint32_t>{1});
}

// ---- allocation failures and leaks -----------------------------------------

TEST_F(ScriptRules, FailedAllocationsAnswerNullAndLeaveNothingBehind) {
  write_set(rule_set({1}), "s", kMapped);
  write_list(list({{"k", "s"}}), kPlain);
  load();
  {
    // The entry itself cannot be allocated (nor the plain copy, nor the
    // cache node): null, the mapping released, nothing cached.
    zarp::testing::failing_allocations fail(0);
    EXPECT_EQ(zarp_get_script_rules("k", &identity_[0], 0), nullptr);
  }
  EXPECT_EQ(count_rules_mappings(), 0);
  EXPECT_EQ(zarp_script_rules_cache.base.nnodes, 0u);
  {
    // The entry is made but the cache cannot hold it: it is released again
    // and the slot forgets the request.
    zarp::testing::failing_allocations fail(1);
    EXPECT_EQ(zarp_get_script_rules("k", &identity_[1], 0), nullptr);
  }
  EXPECT_EQ(count_rules_mappings(), 0);
  EXPECT_EQ(zarp_script_rules_memo[0].identity, nullptr);
  // With memory back, the same request loads the set.
  EXPECT_EQ(ids(zarp_get_script_rules("k", &identity_[1], 0)), std::vector<uint32_t>{1});
}

// Only the entry of a set that maps cannot be allocated (the first allocation
// of the request; memory is back for the cache): the key is remembered as
// having no set, so the next script's request answers null without mapping
// the file again.
int g_entry_calls = 0;
TEST_F(ScriptRules, KeyWhoseEntryCannotBeAllocatedIsCachedAsHavingNone) {
  write_set(rule_set({1}), "s", kMapped);
  write_list(list({{"k", "s"}}), kPlain);
  load();
  g_entry_calls = 0;
  {
    zarp::testing::allocation_hook_scope hook([](size_t) {
      if (g_entry_calls++ == 0)
        zarp::testing::fail_allocations_after(0);
      else
        zarp::testing::stop_failing_allocations();
    });
    EXPECT_EQ(zarp_get_script_rules("k", &identity_[0], 0), nullptr);
  }
  zarp::testing::stop_failing_allocations();
  EXPECT_EQ(count_rules_mappings(), 0);
  zarp_script_rules **cached = ZARP_MAP_GET(&zarp_script_rules_cache, "k");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(*cached, ZARP_SCRIPT_RULES_NONE);
  EXPECT_EQ(zarp_get_script_rules("k", &identity_[1], 0), nullptr);
  EXPECT_EQ(count_rules_mappings(), 0);
}

// The list load and the requests of a script (a mapped set, a plain set, a key
// without a set, the mapped set again for the next script) with memory failing
// at each allocation in turn: an answer is null or the right set, a key whose
// entry could not be made is remembered as having none, a request the cache
// could not hold is tried anew, and the release leaves no mapping, descriptor
// or heap block behind.
TEST_F(ScriptRules, RequestsWithoutMemoryAnswerNullOrTheRightSet) {
  write_set(rule_set({1}), "m", kMapped);
  write_set(rule_set({2}), "p", kPlain);
  write_list(list({{"m", "m"}, {"p", "p"}, {"none", "x"}}), kPlain);
  release_held();
  const int fds = count_fds();
  zarp_script_rules *m = nullptr, *p = nullptr, *none = nullptr, *again = nullptr;
  for (auto mode : {zarp::testing::sweep_mode::fail_rest, zarp::testing::sweep_mode::fail_one}) {
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        mode, [] { zarp::release_autorules(); },
        [&] {
          zarp_load_script_rules();
          m = zarp_get_script_rules("m", &identity_[0], 0);
          p = zarp_get_script_rules("p", &identity_[0], 1);
          none = zarp_get_script_rules("none", &identity_[0], 2);
          again = zarp_get_script_rules("m", &identity_[1], 0);
        },
        [&](const zarp::testing::sweep_step &step) {
          if (zarp_autorules == nullptr) {
            EXPECT_EQ(zarp_autorules_region, nullptr);
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(again, nullptr);
            EXPECT_EQ(zarp_script_rules_cache.base.nnodes, 0u);
          }
          if (m != nullptr) {
            EXPECT_EQ(ids(m), std::vector<uint32_t>{1});
            EXPECT_EQ(again, m);  // from the cache
          } else if (again != nullptr) {
            EXPECT_EQ(ids(again), std::vector<uint32_t>{1});
          }
          if (p != nullptr) {
            EXPECT_EQ(ids(p), std::vector<uint32_t>{2});
          }
          EXPECT_EQ(none, nullptr);
          // The cache holds only entries it answered or the mark of none.
          map_iter it = map_iter_();
          while (ZARP_MAP_NEXT(&zarp_script_rules_cache, &it) != nullptr) {
            zarp_script_rules *entry;
            std::memcpy(&entry, map_value_(&it), sizeof entry);
            EXPECT_TRUE(entry == ZARP_SCRIPT_RULES_NONE || entry == m || entry == p ||
                        entry == again);
          }
          if (!step.failed) {
            EXPECT_NE(m, nullptr);
            EXPECT_NE(p, nullptr);
          }
          zarp::release_autorules();
          EXPECT_EQ(count_rules_mappings(), 0);
          EXPECT_EQ(count_fds(), fds);
        });
    EXPECT_TRUE(r.completed);
    std::printf("per-script requests: %d allocation sites\n", r.sites);
  }
}

TEST_F(ScriptRules, ThousandLoadsAndResetsLeaveNoMappingOrDescriptor) {
  write_set(rule_set({1}), "m", kMapped);
  write_set(rule_set({2}), "p", kPlain);
  write_list(list({{"m", "m"}, {"p", "p"}, {"none", "x"}}), kMapped);
  int fds = count_fds();
  for (int i = 0; i < 1000; ++i) {
    load();
    ASSERT_NE(zarp_get_script_rules("m", &identity_[0], 0), nullptr);
    ASSERT_NE(zarp_get_script_rules("p", &identity_[0], 1), nullptr);
    ASSERT_EQ(zarp_get_script_rules("none", &identity_[0], 2), nullptr);
    if (i % 2 == 0) zarp_reset_script_rules();
    zarp::release_autorules();
  }
  EXPECT_EQ(count_rules_mappings(), 0);
  EXPECT_EQ(count_fds(), fds);
}

}  // namespace
