// Rule-id whitelist test over version 3 and 4 entries, the script's own and the global one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/engine.h"
#include "zarp/map.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

using bytes = std::vector<unsigned char>;

// A version 3 entry: 32 slots, the given ids first (already descending).
bytes v3(std::vector<uint32_t> ids) {
  // Padding with zeros keeps the list descending. With no ids given, slot 0 holds 0, which exempts
  // the script when the entry is its own and exempts nothing when it is the global one.
  ids.resize(ZARP_WL_V3_IDS, 0);
  bytes b(ids.size() * 4);
  std::memcpy(b.data(), ids.data(), b.size());
  return b;
}

// A version 4 entry: count byte, then the ids.
bytes v4(const std::vector<uint32_t> &ids) {
  bytes b(1 + ids.size() * 4);
  // The count is one byte, so an entry holds at most 255 ids; 256 would be stored as count 0.
  b[0] = static_cast<unsigned char>(ids.size());
  if (!ids.empty()) std::memcpy(b.data() + 1, ids.data(), ids.size() * 4);
  return b;
}

// use() turns this into a null pointer, meaning no entry at all, unlike v4({}), which is one byte
// holding count 0.
const bytes kNone;

// Owns the bytes that the two global entry pointers refer to. TearDown clears those pointers
// before the vectors are destroyed, so none is left on freed storage.
class WhitelistIds : public ::testing::Test {
 protected:
  void TearDown() override {
    zarp_cur_wl_ids = nullptr;
    zarp_wl_global = nullptr;
    zarp_wl_api_ver = 3;
  }
  // Places the entries at odd offsets of their storage (so every version 4
  // id is unaligned, as it is in a file) and makes them current.
  void use(uint32_t ver, const bytes &own, const bytes &global) {
    zarp_wl_api_ver = ver;
    // Both vectors are filled before their addresses are taken, because assign may reallocate and
    // leave an earlier pointer dangling.
    own_.assign(own.size() + 3, 0xEE);
    global_.assign(global.size() + 3, 0xEE);
    std::copy(own.begin(), own.end(), own_.begin() + 3);
    std::copy(global.begin(), global.end(), global_.begin() + 3);
    zarp_cur_wl_ids = own.empty() ? nullptr : own_.data() + 3;
    zarp_wl_global = global.empty() ? nullptr : global_.data() + 3;
  }
  bytes own_, global_;
};

// The unsigned cases need the high bit set. Searching 0x80000000 in 32 slots reads slot 16 first,
// which is padding 0; unsigned, the id is larger, so the search moves left through slots 8 and 4
// and finds it at slot 2. A signed comparison would take it as negative, go right and miss it.
TEST_F(WhitelistIds, EntriesOfBothVersions) {
  struct Case {
    const char *what;
    uint32_t ver;
    bytes own, global;
    uint32_t id;
    int expected;
  } cases[] = {
      {"v3 listed, first", 3, v3({9, 7, 5}), kNone, 9, 1},
      {"v3 listed, middle", 3, v3({9, 7, 5}), kNone, 7, 1},
      {"v3 listed, last", 3, v3({9, 7, 5}), kNone, 5, 1},
      {"v3 between ids", 3, v3({9, 7, 5}), kNone, 6, 0},
      {"v3 above all", 3, v3({9, 7, 5}), kNone, 10, 0},
      {"v3 first id 0 exempts all", 3, v3({}), kNone, 1234, 1},
      {"v3 global lists it", 3, v3({9}), v3({42, 3}), 3, 1},
      {"v3 global all zero exempts nothing", 3, kNone, v3({}), 77, 0},
      {"v3 global alone", 3, kNone, v3({42, 3}), 42, 1},
      {"v3 ids compare unsigned", 3, v3({0xFFFFFFFFu, 0x80000001u, 0x80000000u, 1}), kNone,
       0x80000000u, 1},
      {"v3 unsigned, high id absent", 3, v3({0xFFFFFFFFu, 0x80000001u, 1}), kNone, 0x80000000u, 0},
      {"v4 listed", 4, v4({300, 200, 100}), kNone, 100, 1},
      {"v4 only count ids searched", 4, v4({300, 200}), kNone, 100, 0},
      {"v4 first id 0 exempts all", 4, v4({0, 0}), kNone, 5, 1},
      {"v4 count 0 exempts nothing", 4, v4({}), kNone, 5, 0},
      {"v4 count 0 goes on to global", 4, v4({}), v4({5}), 5, 1},
      {"v4 global first id 0 exempts nothing", 4, kNone, v4({0}), 5, 0},
      {"v4 global count 0", 4, kNone, v4({}), 0, 0},
      {"v4 unsigned", 4, v4({0xFFFFFFF0u, 0x90000000u, 7}), kNone, 0x90000000u, 1},
      {"unknown version, own first id 0", 5, v3({}), kNone, 5, 0},
      {"unknown version, global lists it", 2, kNone, v3({5}), 5, 0},
      {"no entries", 3, kNone, kNone, 5, 0},
  };
  for (const Case &c : cases) {
    use(c.ver, c.own, c.global);
    EXPECT_EQ(zarp_is_file_white_listed(c.id), c.expected) << c.what;
  }
}

// 255 is the largest count a version 4 entry can hold. The ids run from 2550 down to 10, and each
// id plus 5 falls between two neighbours or, for 2555, above them all.
TEST_F(WhitelistIds, Full255IdEntrySearchesEveryPosition) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 255; i >= 1; --i) ids.push_back(i * 10);
  use(4, v4(ids), kNone);
  for (uint32_t i = 1; i <= 255; ++i) {
    EXPECT_EQ(zarp_is_file_white_listed(i * 10), 1) << i;
    EXPECT_EQ(zarp_is_file_white_listed(i * 10 + 5), 0) << i;
  }
}

// The whole path: a version 4 file whose first record leaves its ids at an
// unaligned address, read by the whitelist reader and looked up for the
// current script as the host does it.
TEST_F(WhitelistIds, EntryReadFromAVersion4FileForTheCurrentScript) {
  zarp::testing::scratch_dir dir("wl_ids");
  const std::vector<zarp::rulesbuild::whitelist_entry> entries = {
      {"/var/www/a.php", {11, 900, 70}}, {"", {5}}, {"/var/www/b.php", {}}};
  const std::string path = dir.file("rules_whitelist");
  ASSERT_EQ(zarp::rulesbuild::write_whitelist(path, entries, 4), 0);
  zarp_ptr_map map{};
  zarp_read_whitelist_from_file(&map, path.c_str());
  ASSERT_EQ(zarp_wl_api_ver, 4u);

  zarp_set_cur_php_fname("/var/www/a.php", &map.base, 1);
  ASSERT_NE(zarp_cur_wl_ids, nullptr);
  EXPECT_NE(
      reinterpret_cast<uintptr_t>(static_cast<const unsigned char *>(zarp_cur_wl_ids) + 1) % 4, 0u);
  EXPECT_EQ(zarp_is_file_white_listed(900), 1);
  EXPECT_EQ(zarp_is_file_white_listed(70), 1);
  // The ids were given as 11, 900, 70. In that order the search for 11 would read 900, then 70,
  // and end without a match, so this passes only if the file holds them in descending order.
  EXPECT_EQ(zarp_is_file_white_listed(11), 1);
  EXPECT_EQ(zarp_is_file_white_listed(5), 1);  // global
  EXPECT_EQ(zarp_is_file_white_listed(12), 0);

  zarp_set_cur_php_fname("/var/www/b.php", &map.base, 1);
  EXPECT_EQ(zarp_is_file_white_listed(900), 0);
  EXPECT_EQ(zarp_is_file_white_listed(5), 1);

  // The current script is unset before the map and buffer are freed, since lookups read ids in
  // place in the file image.
  zarp_set_cur_php_fname(nullptr, nullptr, 1);
  zarp_free_rules_whitelist(&map);
  zarp_free_wl_buffer();
}

}  // namespace
