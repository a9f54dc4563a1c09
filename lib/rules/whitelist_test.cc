// Tests of the rules whitelist reader (versions 3 and 4, the global entry, the
// dump, refusals, damaged and unterminated records, the image buffer, a map
// filled exactly as map_set_ fills it) and of the builder's whitelist writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/byte_reader.h"
#include "lib/util/failing_alloc.h"
#include "lib/util/map_reserve.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/rules.h"

namespace {

using zarp::rulesbuild::whitelist_entry;
using zarp::rulesbuild::whitelist_image;
using ids = std::vector<uint32_t>;
using bytes = std::vector<uint8_t>;

constexpr size_t kV3Ids = offsetof(zarp_wl_record_v3, ids);

bytes image_of(const std::vector<whitelist_entry> &entries, uint32_t version) {
  bytes out;
  EXPECT_TRUE(whitelist_image(entries, version, &out));
  return out;
}

// The ids of an entry as the engine reads it under zarp_wl_api_ver.
ids entry_ids(zarp_wl_ids entry) {
  auto *p = static_cast<const uint8_t *>(entry);
  ids out;
  if (zarp_wl_api_ver == 3)
    for (size_t i = 0; i < ZARP_WL_V3_IDS; ++i) out.push_back(zarp::load_le<uint32_t>(p + 4 * i));
  else
    for (size_t i = 0; i < p[0]; ++i) out.push_back(zarp::load_le<uint32_t>(p + 1 + 4 * i));
  return out;
}

// 32 version 3 slots: the given ids, then zeros.
ids slots(ids v) {
  v.resize(ZARP_WL_V3_IDS, 0);
  return v;
}

std::string format_addr(const char *fmt, const void *addr) {
  char line[128];
  std::snprintf(line, sizeof line, fmt, addr);
  return line;
}

std::string padding_ok(const void *addr) { return format_addr("# rules padding ok [%p]\n", addr); }
std::string padding_bad(const void *addr) {
  return format_addr("# rules bad padding warning [%p]\n", addr);
}

class Whitelist : public ::testing::Test {
 protected:
  void SetUp() override { static_area_ = zarp_wl_buffer; }
  void TearDown() override {
    zarp_free_rules_whitelist(&map_);
    zarp_free_wl_buffer();
    zarp_wl_api_ver = 3;
  }

  std::string put(const bytes &b) {
    return dir_.write("wl", std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
  }

  // Reads path with the dump on and returns the dump's text.
  std::string read_dumped(const std::string &path) {
    std::string dump_path = dir_.file("dump");
    int fd = ::open(dump_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    zarp_read_whitelist_from_file2(&map_, path.c_str(), fd);
    ::close(fd);
    return zarp::testing::scratch_dir::read(dump_path);
  }

  // The map node's value slot for name, or null when name is absent.
  const void *lookup(const char *name) { return map_get_(&map_.base, name); }
  zarp_wl_ids stored(const char *name) {
    void *v = map_get_(&map_.base, name);
    if (v == nullptr) return nullptr;
    zarp_wl_ids entry;
    std::memcpy(&entry, v, sizeof entry);
    return entry;
  }

  zarp::testing::scratch_dir dir_{"whitelist"};
  zarp_ptr_map map_{};
  uint8_t *static_area_ = nullptr;
};

// ---- both versions: entries, the global entry, duplicates --------------

TEST_F(Whitelist, Version3RecordsPointAtSortedIdsInTheImage) {
  std::string path =
      put(image_of({{"/home/a/index.php", {5, 9, 1}}, {"/home/b/x.php", {}}, {"", {5, 0, 7}}}, 3));
  EXPECT_EQ(zarp_read_whitelist_from_file(&map_, path.c_str()), 0);
  EXPECT_EQ(zarp_wl_api_ver, 3u);
  EXPECT_EQ(map_.base.nnodes, 2u);
  EXPECT_EQ(stored("/home/a/index.php"), zarp_wl_buffer + 4 + kV3Ids);
  EXPECT_EQ(entry_ids(stored("/home/a/index.php")), slots({9, 5, 1}));
  EXPECT_EQ(entry_ids(stored("/home/b/x.php")), slots({}));
  EXPECT_EQ(zarp_wl_global, zarp_wl_buffer + 4 + 2 * ZARP_WL_V3_RECORD_SIZE + kV3Ids);
  EXPECT_EQ(entry_ids(zarp_wl_global), slots({7, 5}));
  EXPECT_EQ(lookup(""), nullptr);
}

TEST_F(Whitelist, Version4RecordsPointAtTheirCountByte) {
  std::string path = put(image_of({{"/a.php", {3, 0xFFFFFFFF, 0, 8}}, {"/b.php", {}}}, 4));
  zarp_read_whitelist_from_file2(&map_, path.c_str(), -1);
  EXPECT_EQ(zarp_wl_api_ver, 4u);
  EXPECT_EQ(stored("/a.php"), zarp_wl_buffer + 4 + 2 + 7);
  EXPECT_EQ(entry_ids(stored("/a.php")), (ids{0xFFFFFFFF, 8, 3, 0}));
  // A count of 0: the value points at that zero count and exempts nothing.
  EXPECT_EQ(stored("/b.php"), zarp_wl_buffer + 4 + (2 + 7 + 1 + 16) + 2 + 7);
  EXPECT_EQ(entry_ids(stored("/b.php")), ids{});
  EXPECT_EQ(zarp_wl_global, nullptr);
}

struct global_case {
  const char *name;
  std::vector<whitelist_entry> entries;
  uint32_t global_first;  // largest id of the global entry; 0: no global entry
  bool empty_in_map;      // "" is a key of the map
  ids empty_ids;          // its ids (as listed in a version 4 record)
  uint32_t x_first;       // largest id stored under "/x"; 0: absent
};

// The first empty-name record with a non-zero id becomes the global entry and
// stays out of the map; every other record is stored, the last of a name
// winning.
TEST_F(Whitelist, GlobalEntryIsTheFirstEmptyNameRecordWithAnId) {
  const global_case cases[] = {
      {"second empty name goes to the map", {{"", {4}}, {"", {2, 6}}}, 4, true, {6, 2}, 0},
      {"all-zero empty name is stored, not global", {{"", {}}, {"/x", {1}}}, 0, true, {}, 1},
      {"all-zero before a qualifying one", {{"", {0}}, {"", {0, 3}}}, 3, true, {0}, 0},
      {"duplicate names keep the last", {{"/x", {1}}, {"/x", {2}}, {"", {9}}}, 9, false, {}, 2},
  };
  for (uint32_t version : {3u, 4u}) {
    for (const global_case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      zarp_read_whitelist_from_file(&map_, put(image_of(c.entries, version)).c_str());
      if (c.global_first == 0) {
        EXPECT_EQ(zarp_wl_global, nullptr);
      } else {
        ASSERT_NE(zarp_wl_global, nullptr);
        EXPECT_EQ(entry_ids(zarp_wl_global).front(), c.global_first);
      }
      if (c.empty_in_map) {
        ASSERT_NE(lookup(""), nullptr);
        EXPECT_EQ(entry_ids(stored("")), version == 3 ? slots(c.empty_ids) : c.empty_ids);
      } else {
        EXPECT_EQ(lookup(""), nullptr);
      }
      if (c.x_first == 0) {
        EXPECT_EQ(lookup("/x"), nullptr);
      } else {
        ASSERT_NE(lookup("/x"), nullptr);
        EXPECT_EQ(entry_ids(stored("/x")).front(), c.x_first);
      }
      zarp_free_rules_whitelist(&map_);
    }
  }
}

TEST_F(Whitelist, AnExistingGlobalEntryIsKept) {
  static const uint32_t earlier[ZARP_WL_V3_IDS] = {42};
  zarp_wl_global = earlier;
  zarp_read_whitelist_from_file(&map_, put(image_of({{"", {1}}}, 3)).c_str());
  EXPECT_EQ(zarp_wl_global, earlier);
  EXPECT_EQ(entry_ids(stored("")), slots({1}));
}

TEST_F(Whitelist, ReadingAddsToTheMapItIsGiven) {
  zarp_read_whitelist_from_file(&map_, put(image_of({{"/a", {1}}}, 4)).c_str());
  ASSERT_EQ(ZARP_MAP_SET(&map_, "/kept", nullptr), 0);
  zarp_read_whitelist_from_file(&map_, put(image_of({{"/b", {2}}}, 4)).c_str());
  EXPECT_NE(lookup("/a"), nullptr);
  EXPECT_NE(lookup("/kept"), nullptr);
  EXPECT_NE(lookup("/b"), nullptr);
}

// ---- refusals ----------------------------------------------------------

struct refusal_case {
  const char *name;
  bytes file;
  uint32_t api_ver_after;  // kUnchanged: keeps the value it had
  const char *dump;
};

constexpr uint32_t kUnchanged = 77;

bytes concat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Whitelist, FilesThatLoadNothing) {
  bytes v3 = image_of({{"/a", {1}}}, 3);
  bytes v4body = image_of({{"/a", {1}}}, 4);
  bytes v5 = v4body;
  v5[0] = 5;
  const refusal_case cases[] = {
      {"empty file", {}, kUnchanged, "---\n...\n"},
      {"three bytes", {3, 0, 0}, kUnchanged, "---\n...\n"},
      {"version 3 with no record", {3, 0, 0, 0}, 3, "---\n# API_VER: 3\n...\n"},
      {"version 3 one byte too long", concat(v3, {0}), 3, "---\n# API_VER: 3\n...\n"},
      {"version 3 one byte short", bytes(v3.begin(), v3.end() - 1), 3, "---\n# API_VER: 3\n...\n"},
      {"unknown version 5", v5, 5, "---\n# API_VER: 5\n...\n"},
      {"version 4 header only", {4, 0, 0, 0}, 4, "---\n# API_VER: 4\n...\n"},
      {"version 4 with one stray byte", {4, 0, 0, 0, 9}, 4, "---\n# API_VER: 4\n...\n"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.name);
    zarp_wl_api_ver = kUnchanged;
    EXPECT_EQ(read_dumped(put(c.file)), c.dump);
    EXPECT_EQ(zarp_wl_api_ver, c.api_ver_after);
    EXPECT_EQ(map_.base.nnodes, 0u);
    EXPECT_EQ(zarp_wl_global, nullptr);
  }
}

// A missing file writes no dump at all; a directory or a FIFO in the file's
// place reads as nothing, at once, without blocking on the FIFO.
TEST_F(Whitelist, PathsWithoutARegularFile) {
  std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir(dir_.file("dir").c_str(), 0700);
  const struct {
    std::string path;
    const char *dump;
  } cases[] = {{dir_.file("missing"), ""}, {dir_.file("dir"), "---\n...\n"}, {fifo, "---\n...\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    zarp_wl_api_ver = kUnchanged;
    EXPECT_EQ(read_dumped(c.path), c.dump);
    EXPECT_EQ(zarp_read_whitelist_from_file(&map_, c.path.c_str()), 0);
    EXPECT_EQ(zarp_wl_api_ver, kUnchanged);
    EXPECT_EQ(map_.base.nnodes, 0u);
    EXPECT_EQ(zarp_wl_buffer, static_area_);
  }
  zarp_read_whitelist_from_file2(nullptr, dir_.file("missing").c_str(), -1);
  zarp_read_whitelist_from_file2(&map_, nullptr, -1);
}

// Every cut inside the last record loads exactly the records before it.
TEST_F(Whitelist, Version4CutShortLoadsTheRecordsBefore) {
  bytes full = image_of({{"/a.php", {2, 5}}, {"", {1}}, {"/last.php", {7, 8}}}, 4);
  size_t last_start = 4 + (2 + 7 + 1 + 8) + (2 + 1 + 1 + 4);
  for (size_t cut = last_start + 1; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    zarp_read_whitelist_from_file(&map_, put(bytes(full.begin(), full.begin() + cut)).c_str());
    EXPECT_EQ(map_.base.nnodes, 1u);
    EXPECT_EQ(entry_ids(stored("/a.php")), (ids{5, 2}));
    ASSERT_NE(zarp_wl_global, nullptr);
    EXPECT_EQ(lookup("/last.php"), nullptr);
    zarp_free_rules_whitelist(&map_);
  }
}

// ---- the dump ----------------------------------------------------------

TEST_F(Whitelist, DumpOfVersion3) {
  std::string path = put(image_of({{"/a.php", {5, 0, 9}}, {"/b.php", {}}, {"", {0}}}, 3));
  std::string dump = read_dumped(path);
  EXPECT_EQ(dump, "---\n# API_VER: 3\n\"/a.php\":\n" + padding_ok(zarp_wl_buffer + 4 + kV3Ids) +
                      "- 5\n- 9\n\"/b.php\": []\n\"\": []\n...\n");
  // Printed before sorting; stored sorted. The all-zero "" record, dumped as
  // an empty list, is stored and exempts its script from every rule.
  EXPECT_EQ(entry_ids(stored("/a.php")), slots({9, 5}));
  EXPECT_EQ(entry_ids(stored("")), slots({}));
}

TEST_F(Whitelist, DumpOfVersion4ShowsZerosAndPadding) {
  ASSERT_EQ(reinterpret_cast<uintptr_t>(zarp_wl_buffer) % 8, 0u);
  // Ids at image offsets 14 (unaligned) and 28 (aligned).
  std::string path = put(image_of({{"/a.php", {0, 0}}, {"ab", {1, 7}}, {"/c.php", {}}}, 4));
  std::string dump = read_dumped(path);
  EXPECT_EQ(dump, "---\n# API_VER: 4\n\"/a.php\":\n" + padding_bad(zarp_wl_buffer + 14) +
                      "- 0\n- 0\n\"ab\":\n" + padding_ok(zarp_wl_buffer + 28) +
                      "- 1\n- 7\n\"/c.php\": []\n...\n");
  EXPECT_EQ(entry_ids(stored("/a.php")), (ids{0, 0}));
  EXPECT_EQ(entry_ids(stored("ab")), (ids{7, 1}));
}

// ---- names without their terminating zero ----------------------------------

// Such a record is dumped with the bytes of its field and not stored; the walk
// goes on with the next record. The image is large enough for a heap buffer of
// exactly its size, so reading past the record would leave the allocation.
TEST_F(Whitelist, UnterminatedNamesAreNotStored) {
  std::vector<whitelist_entry> v3entries(24, {"/p", {3}});
  v3entries[0].name = "/first";
  v3entries[23].ids = ids(ZARP_WL_V3_IDS, 0x01010101);  // no zero byte after the name
  bytes v3 = image_of(v3entries, 3);
  ASSERT_GE(v3.size(), size_t{ZARP_WL_STATIC_CAPACITY});
  size_t last_name = v3.size() - ZARP_WL_V3_RECORD_SIZE + 4;
  std::memset(v3.data() + last_name, 'A', ZARP_WL_V3_NAME_SIZE);
  std::string dump = read_dumped(put(v3));
  EXPECT_EQ(map_.base.nnodes, 2u);  // "/first" and "/p"
  EXPECT_NE(zarp_wl_buffer, static_area_);
  EXPECT_NE(dump.find("\"" + std::string(ZARP_WL_V3_NAME_SIZE, 'A') + "\":\n"), std::string::npos);
  zarp_free_rules_whitelist(&map_);

  // Version 4: a zero-length name, a name whose zero was overwritten, sound
  // records, and last an unterminated name whose count and id bytes are not
  // zero either, ending the file.
  const uint32_t no_zero_bytes = 0x01010101;
  std::string big(50000, 'n');
  bytes v4 = image_of({{"", {5}},
                       {"/x.php", {6}},
                       {"/ok.php", {1}},
                       {std::string(50000, 'm'), {}},
                       {big, {no_zero_bytes}}},
                      4);
  v4[4] = 0;  // name_len 1 -> 0, and the name's one byte removed
  v4.erase(v4.begin() + 6);
  size_t x_zero = 4 + (2 + 0 + 1 + 4) + 2 + 6;
  v4[x_zero] = '!';
  v4[v4.size() - 6] = 'n';
  ASSERT_GE(v4.size(), size_t{ZARP_WL_STATIC_CAPACITY});
  dump = read_dumped(put(v4));
  EXPECT_EQ(map_.base.nnodes, 2u);
  EXPECT_NE(lookup("/ok.php"), nullptr);
  EXPECT_NE(lookup(std::string(50000, 'm').c_str()), nullptr);
  EXPECT_EQ(zarp_wl_global, nullptr);
  EXPECT_TRUE(dump.starts_with("---\n# API_VER: 4\n\"\":\n"));
  EXPECT_NE(dump.find("\"/x.php!\":\n"), std::string::npos);
  EXPECT_NE(dump.find("\"" + big + "n\":\n"), std::string::npos);
  EXPECT_TRUE(dump.ends_with("\n- 16843009\n...\n"));
}

TEST_F(Whitelist, Version4NameWithAnInnerZeroIsKeyedUpToIt) {
  bytes v4 = image_of({{"/a.php+tail", {4}}}, 4);
  v4[4 + 2 + 6] = 0;
  zarp_read_whitelist_from_file(&map_, put(v4).c_str());
  EXPECT_EQ(entry_ids(stored("/a.php")), ids{4});
}

// ---- the image buffer ------------------------------------------------------

// Two version 4 records with names padding the file to a chosen size.
bytes v4_of_size(size_t size) {
  size_t names = size - 4 - 2 * (2 + 1 + 1);  // two records with count 0
  return image_of({{std::string(names / 2, 'a'), {}}, {std::string(names - names / 2, 'b'), {}}},
                  4);
}

TEST_F(Whitelist, FilesOfTheStaticCapacityOrMoreGetAnExactHeapBuffer) {
  zarp_read_whitelist_from_file(&map_, put(v4_of_size(ZARP_WL_STATIC_CAPACITY - 1)).c_str());
  EXPECT_EQ(zarp_wl_buffer, static_area_);
  EXPECT_EQ(map_.base.nnodes, 2u);
  zarp_free_rules_whitelist(&map_);

  zarp_read_whitelist_from_file(&map_, put(v4_of_size(ZARP_WL_STATIC_CAPACITY)).c_str());
  EXPECT_NE(zarp_wl_buffer, static_area_);
  EXPECT_EQ(zarp_wl_capacity, size_t{ZARP_WL_STATIC_CAPACITY});
  EXPECT_EQ(map_.base.nnodes, 2u);
  zarp_free_rules_whitelist(&map_);

  // A file of the same size or smaller reuses the heap buffer; a larger one
  // replaces it.
  uint8_t *heap = zarp_wl_buffer;
  zarp_read_whitelist_from_file(&map_, put(v4_of_size(ZARP_WL_STATIC_CAPACITY)).c_str());
  EXPECT_EQ(zarp_wl_buffer, heap);
  EXPECT_EQ(map_.base.nnodes, 2u);
  zarp_free_rules_whitelist(&map_);
  zarp_read_whitelist_from_file(&map_, put(image_of({{"/a", {1}}}, 4)).c_str());
  EXPECT_EQ(zarp_wl_buffer, heap);
  EXPECT_EQ(stored("/a"), heap + 4 + 2 + 3);
  zarp_free_rules_whitelist(&map_);
  zarp_read_whitelist_from_file(&map_, put(v4_of_size(ZARP_WL_STATIC_CAPACITY + 5)).c_str());
  EXPECT_EQ(zarp_wl_capacity, size_t{ZARP_WL_STATIC_CAPACITY + 5});
  zarp_free_rules_whitelist(&map_);

  zarp_free_wl_buffer();
  EXPECT_EQ(zarp_wl_buffer, static_area_);
  EXPECT_EQ(zarp_wl_capacity, size_t{ZARP_WL_STATIC_CAPACITY});
  zarp_free_wl_buffer();  // the static area is never released
  EXPECT_EQ(zarp_wl_buffer, static_area_);
}

TEST_F(Whitelist, FailedHeapBufferLoadsNothingAndFallsBackToTheStaticArea) {
  zarp_read_whitelist_from_file(&map_, put(v4_of_size(ZARP_WL_STATIC_CAPACITY + 1)).c_str());
  ASSERT_NE(zarp_wl_buffer, static_area_);
  zarp_free_rules_whitelist(&map_);
  std::string path = put(v4_of_size(ZARP_WL_STATIC_CAPACITY + 2));
  zarp_wl_api_ver = kUnchanged;
  std::string dump;
  {
    zarp::testing::failing_allocations fail(0);
    dump = read_dumped(path);
  }
  EXPECT_EQ(dump, "---\n...\n");
  EXPECT_EQ(map_.base.nnodes, 0u);
  EXPECT_EQ(zarp_wl_api_ver, kUnchanged);
  EXPECT_EQ(zarp_wl_buffer, static_area_);
  EXPECT_EQ(zarp_wl_capacity, size_t{ZARP_WL_STATIC_CAPACITY});
}

// A name that cannot be stored is missing; the reading goes on.
TEST_F(Whitelist, NameThatCannotBeStoredIsSkipped) {
  std::string path = put(image_of({{"/a", {1}}, {"/b", {2}}, {"", {3}}}, 3));
  {
    zarp::testing::failing_allocations fail(2);  // the first node and its bucket array
    zarp_read_whitelist_from_file(&map_, path.c_str());
  }
  EXPECT_NE(lookup("/a"), nullptr);
  EXPECT_EQ(lookup("/b"), nullptr);
  ASSERT_NE(zarp_wl_global, nullptr);
  EXPECT_EQ(entry_ids(zarp_wl_global).front(), 3u);
}

size_t g_allocations = 0;
void count_allocation(size_t) { ++g_allocations; }

// The map's buckets are sized once, at the first name stored, for the
// records of the file: a load allocates one node a name and one bucket array,
// and a file that stores no name leaves the map object untouched.
TEST_F(Whitelist, MapIsSizedOnceForTheFile) {
  std::vector<whitelist_entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"/s" + std::to_string(i) + ".php", {1}});
  for (uint32_t version : {3u, 4u}) {
    SCOPED_TRACE(version);
    std::string path = put(image_of(entries, version));
    g_allocations = 0;
    {
      zarp::testing::allocation_hook_scope hook(count_allocation);
      zarp_read_whitelist_from_file(&map_, path.c_str());
    }
    EXPECT_EQ(map_.base.nnodes, 20u);
    EXPECT_EQ(map_.base.nbuckets, 32u);
    EXPECT_EQ(g_allocations, 21u);
    zarp_free_rules_whitelist(&map_);

    zarp_read_whitelist_from_file(&map_, put(image_of({{"", {1}}}, version)).c_str());
    static const zarp_ptr_map zero{};
    EXPECT_EQ(std::memcmp(&map_, &zero, sizeof map_), 0);
    EXPECT_NE(zarp_wl_global, nullptr);
    zarp_free_rules_whitelist(&map_);
  }
}

// ---- the fill matches map_set_ ----------------------------------------------

// Paths of one account (one map hash, one chain), some a prefix of others,
// some short; name(k) for k and k + 137 is the same path.
std::string fill_name(size_t i) {
  size_t k = i % 137;
  if (k % 10 == 0) return "/s" + std::to_string(k);
  return "/home/user1/public_html/" + std::to_string(k) + (k % 2 ? "" : "/x.php");
}

// An empty name with ids 0 (stored), the global entry, records repeating
// names, then a second empty name with an id (stored, replacing the first).
std::vector<whitelist_entry> fill_records(size_t n) {
  std::vector<whitelist_entry> out{{"", {0}}, {"", {7}}};
  for (size_t i = 0; i < n; ++i) out.push_back({fill_name(i), {static_cast<uint32_t>(i + 1)}});
  out.push_back({"", {9}});
  return out;
}

// Where each record's map value points in the image read last.
std::vector<zarp_wl_ids> record_values(const std::vector<whitelist_entry> &entries,
                                       uint32_t version) {
  std::vector<zarp_wl_ids> out;
  size_t off = 4;
  for (const whitelist_entry &e : entries) {
    if (version == 3) {
      out.push_back(zarp_wl_buffer + off + kV3Ids);
      off += ZARP_WL_V3_RECORD_SIZE;
    } else {
      out.push_back(zarp_wl_buffer + off + 2 + e.name.size() + 1);
      off += 2 + e.name.size() + 1 + 1 + 4 * e.ids.size();
    }
  }
  return out;
}

// The reader's rules with one map_set_ a record: the first empty name with
// a non-zero id is the global entry, the buckets are sized at the first name.
void fill_with_map_set(zarp_ptr_map *m, const std::vector<whitelist_entry> &entries,
                       const std::vector<zarp_wl_ids> &values) {
  bool global = false, sized = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    bool nonzero = entries[i].ids != ids(entries[i].ids.size(), 0);
    if (entries[i].name.empty() && nonzero && !global) {
      global = true;
      continue;
    }
    if (!sized) zarp::map_reserve(&m->base, size_t{m->base.nnodes} + entries.size());
    sized = true;
    ASSERT_EQ(ZARP_MAP_SET(m, entries[i].name.c_str(), const_cast<void *>(values[i])), 0);
  }
}

// Every chain in order, node by node: its stored hash, key and value, and
// whether the node's value pointer leads to its own value bytes.
struct node_view {
  uint32_t hash;
  std::string key;
  void *value;
  bool value_inline;
  bool operator==(const node_view &) const = default;
};

std::vector<std::vector<node_view>> chains_of(const zarp_ptr_map &m) {
  std::vector<std::vector<node_view>> out(m.base.nbuckets);
  for (uint32_t i = 0; i < m.base.nbuckets; ++i)
    for (const map_node *n = m.base.buckets[i]; n != nullptr; n = n->next) {
      const char *key = reinterpret_cast<const char *>(n + 1);
      size_t padded = (std::strlen(key) + 1 + 7) & ~size_t{7};
      void *value;
      std::memcpy(&value, n->value, sizeof value);
      out[i].push_back({n->hash, key, value, n->value == key + padded});
    }
  return out;
}

void expect_same_map(const zarp_ptr_map &got, const zarp_ptr_map &want) {
  EXPECT_EQ(got.base.nbuckets, want.base.nbuckets);
  EXPECT_EQ(got.base.nnodes, want.base.nnodes);
  EXPECT_EQ(got.tmp, want.tmp);
  EXPECT_TRUE(chains_of(got) == chains_of(want));
}

class WhitelistFill : public Whitelist {
 protected:
  void TearDown() override {
    map_deinit_(&want_.base);
    Whitelist::TearDown();
  }

  // Puts the same names in map_ and want_ before the read, as a map given
  // to the reader may hold them.
  void prefill(size_t first, size_t n) {
    for (size_t k = first; k < first + n; ++k) {
      ASSERT_EQ(ZARP_MAP_SET(&map_, fill_name(k).c_str(), &map_), 0);
      ASSERT_EQ(ZARP_MAP_SET(&want_, fill_name(k).c_str(), &map_), 0);
    }
  }

  // Reads the file of entries into map_ and fills want_ with map_set_.
  void read_and_fill(const std::vector<whitelist_entry> &entries, uint32_t version) {
    zarp_read_whitelist_from_file(&map_, put(image_of(entries, version)).c_str());
    fill_with_map_set(&want_, entries, record_values(entries, version));
  }

  zarp_ptr_map want_{};
};

// The reader finds names in a table of its own and links new ones without a
// chain walk; the map must come out node for node as map_set_ leaves it.
// Small loads keep the table on the stack, larger ones on the heap, and names
// already in the map count as present.
TEST_F(WhitelistFill, MapIsTheOneMapSetBuilds) {
  const struct {
    uint32_t version;
    size_t records;
    size_t prefill_from, prefill;  // names put in the map before the read
  } cases[] = {
      {3, 300, 0, 0}, {4, 300, 0, 0}, {4, 40, 30, 20}, {4, 300, 100, 150}, {3, 60, 0, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "v" << c.version << " records " << c.records << " prefill " << c.prefill);
    prefill(c.prefill_from, c.prefill);
    std::vector<whitelist_entry> entries = fill_records(c.records);
    read_and_fill(entries, c.version);
    expect_same_map(map_, want_);
    ASSERT_NE(zarp_wl_global, nullptr);
    EXPECT_EQ(entry_ids(zarp_wl_global).front(), 7u);
    EXPECT_EQ(entry_ids(stored("")).front(), 9u);
    zarp_free_rules_whitelist(&map_);
    map_deinit_(&want_.base);
  }
}

int g_calls = 0;
int g_fail_at = -1;
// Fails exactly the allocation numbered g_fail_at (from 0) and lets the
// others through.
void fail_one_allocation(size_t) {
  if (g_calls++ == g_fail_at)
    zarp::testing::fail_allocations_after(0);
  else
    zarp::testing::stop_failing_allocations();
}

// A large load allocates the bucket array, then the table of names, then one
// node a name. When the table cannot be had, names are found by map_set_ and
// the map comes out the same. (Failing any other of these allocations would
// change the map: fewer buckets or a missing name.)
TEST_F(WhitelistFill, WithoutTheTableMapSetFillsTheSameMap) {
  std::vector<whitelist_entry> entries = fill_records(300);
  std::string path = put(image_of(entries, 4));
  for (int fail_at : {-1, 1}) {
    SCOPED_TRACE(fail_at);
    g_calls = 0;
    g_fail_at = fail_at;
    {
      zarp::testing::allocation_hook_scope hook(fail_one_allocation);
      zarp_read_whitelist_from_file(&map_, path.c_str());
    }
    zarp::testing::stop_failing_allocations();
    if (fail_at < 0) {
      EXPECT_EQ(g_calls, static_cast<int>(map_.base.nnodes) + 2);
    }
    fill_with_map_set(&want_, entries, record_values(entries, 4));
    expect_same_map(map_, want_);
    zarp_free_rules_whitelist(&map_);
    map_deinit_(&want_.base);
  }
}

// ---- freeing, comparator ---------------------------------------------------

TEST_F(Whitelist, FreeRulesWhitelist) {
  static const uint32_t global[ZARP_WL_V3_IDS] = {1};
  zarp_wl_global = global;
  zarp_free_rules_whitelist(nullptr);
  EXPECT_EQ(zarp_wl_global, global);

  zarp_free_rules_whitelist(&map_);  // never filled: untouched, global forgotten
  EXPECT_EQ(zarp_wl_global, nullptr);

  zarp_read_whitelist_from_file(&map_, put(image_of({{"/a", {1}}, {"", {2}}}, 3)).c_str());
  ZARP_MAP_GET(&map_, "/a");
  ASSERT_NE(zarp_wl_global, nullptr);
  zarp_free_rules_whitelist(&map_);
  EXPECT_EQ(zarp_wl_global, nullptr);
  static const zarp_ptr_map zero{};
  EXPECT_EQ(std::memcmp(&map_, &zero, sizeof map_), 0);
}

TEST(WhitelistItemComp, SortsDescendingAsUnsignedFromUnalignedIds) {
  const struct {
    uint32_t a, b;
    int want;
  } cases[] = {{1, 2, 1}, {2, 1, -1}, {3, 3, 0}, {0, 0xFFFFFFFF, 1}, {0x80000000, 1, -1}};
  uint8_t raw[9];
  for (const auto &c : cases) {
    zarp::store_le(raw + 1, c.a);
    zarp::store_le(raw + 5, c.b);
    EXPECT_EQ(zarp_wl_item_comp(raw + 1, raw + 5), c.want) << c.a << " vs " << c.b;
  }
  uint32_t list[] = {4, 0, 0xFFFFFFFF, 9, 4};
  std::qsort(list, 5, sizeof list[0], zarp_wl_item_comp);
  EXPECT_EQ(ids(list, list + 5), (ids{0xFFFFFFFF, 9, 4, 4, 0}));
}

// ---- the writer's limits ---------------------------------------------------

TEST(WhitelistWriter, RefusesEntriesThatDoNotFitTheVersion) {
  const struct {
    whitelist_entry entry;
    uint32_t version;
    bool fits;
  } cases[] = {
      {{std::string(4095, 'a'), ids(32, 1)}, 3, true},
      {{std::string(4096, 'a'), {}}, 3, false},
      {{"/a", ids(33, 1)}, 3, false},
      {{std::string(65534, 'a'), ids(255, 1)}, 4, true},
      {{std::string(65535, 'a'), {}}, 4, false},
      {{"/a", ids(256, 1)}, 4, false},
      {{std::string("/a\0b", 4), {}}, 4, false},
      {{"/a", {}}, 5, false},
  };
  for (const auto &c : cases) {
    bytes out{1, 2};
    EXPECT_EQ(whitelist_image({&c.entry, 1}, c.version, &out), c.fits)
        << c.entry.name.size() << " name bytes, " << c.entry.ids.size() << " ids, version "
        << c.version;
    if (!c.fits) {
      EXPECT_EQ(out, (bytes{1, 2}));
    }
  }
  zarp::testing::scratch_dir dir("wlwriter");
  whitelist_entry bad{"/a", ids(33, 1)};
  EXPECT_EQ(zarp::rulesbuild::write_whitelist(dir.file("wl"), {&bad, 1}, 3), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
