// Signature database: choosing, mapping and releasing the file, the function
// walks, and the refusal of damaged copies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/rules/pd_check.h"
#include "lib/util/byte_reader.h"
#include "lib/util/fixed_paths.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/atomic_file.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "zarp/map.h"
#include "zarp/pd_database.h"
#include "zarp/rules.h"

namespace {

using namespace zarp::rulesbuild;
using zarp::pd_status;

// Match ids from 100 up index the confirmation table at id minus 100, so 100, 101 and 102 reach
// the three entries of sample(). Ids below 100 are final and need no confirmation.
constexpr uint32_t kFirstConfirm = 100;

// A small database that uses every kind of record.
sigdb_description sample(int signature = 7) {
  sigdb_description d;
  d.db_signature = signature;
  // Two 64-bit words give bits 0 to 127. The bits used below, 40 and 41, lie in the first word.
  d.bitset_words = 2;
  d.first_confirm_id = kFirstConfirm;
  d.bitset_template = {0x1302, 0};
  // The *_db fields below are indexes into this list. Database 0 mixes a final id (5) with one
  // that needs confirming (100); database 1 is shared by the header, fopen and rinit, so several
  // references lead to one listed database.
  d.databases = {{{"eval\\(", 5, 0}, {"base64_decode", 100, 0}},
                 {{"/cache/", 1, 0}},
                 {{"evil\\.example", 2, 0}}};
  d.exclusion_db = 1;
  d.domain_db = 2;
  sigdb_function eval;
  eval.name = "eval";
  eval.code = 'e';
  // Bit 0x8000 makes zarp_pd_database_is_db_func return 1. Bit 0 is clear, so the walk reports
  // second_set 0.
  eval.flags = 0x8004;
  eval.value_db = 0;
  // One exclusion makes the inline list two slots long, the reference and its null end. Tests that
  // patch or read eval rely on this when they look for the rule list 16 bytes further on.
  eval.exclusions = {{40, {0x4}}};
  eval.rules = {{1001, 1, 2, sigdb_keys{7, 0}, "eval injection", {0x4, 0}}};
  sigdb_function mail;
  mail.name = "mail";
  // Bit 0 is set and no code is given, so the walk must report this function as not hooked but in
  // the second set: the opposite of eval.
  mail.flags = 0x801;
  // This rule has no name and no mask of its own, and its key record has all_keys set, so the
  // optional parts are covered next to eval's full rule.
  mail.rules = {{1002, 0, 0, sigdb_keys{0, 1}, std::nullopt, {}}};
  // Without a name the record holds a null reference, which must pass the check and reach the
  // callback as a null pointer.
  sigdb_function unnamed;
  unnamed.code = 'x';
  d.functions = {eval, mail, unnamed};
  sigdb_function fopen;
  fopen.name = "fopen";
  fopen.code = 'f';
  fopen.flags = 0x1001;
  fopen.params_db = 1;
  // The header refers to fopen directly, not through the function list, so the walk visits it
  // before the listed functions.
  d.fopen_entry = fopen;
  sigdb_function rinit;
  rinit.name = "rinit";
  rinit.flags = 0x10;
  rinit.script_db = 1;
  // rinit also has its own header field, but zarp_pd_database_func_foreach does not read it. It is
  // checked at load and must not appear among the visits.
  d.rinit_entry = rinit;
  // Entry 0 has no match limit and so no pcre_extra, entry 1 is null, and entry 2 carries a limit
  // of 1000 in a pcre_extra. The file therefore holds two confirmation records for three table
  // slots.
  d.confirms = {sigdb_confirm{40, "base64_decode\\(", 0, std::nullopt}, std::nullopt,
                sigdb_confirm{41, "gz", 0, 1000ul}};
  return d;
}

sigdb_image build(const sigdb_description &d) {
  sigdb_image img;
  std::string err;
  // A failed build marks the test as failed but does not stop it, so the caller goes on with
  // whatever img holds.
  EXPECT_EQ(build_sigdb(d, &img, &err), 0) << err;
  return img;
}

// Returns the n-th record of the given part, counting from 0 in file order. The result refers into
// img.records, so img must outlive it; patching img.bytes leaves it valid.
const sigdb_record &nth(const sigdb_image &img, sigdb_part part, int n = 0) {
  for (const sigdb_record &r : img.records)
    if (r.part == part && n-- == 0) return r;
  ADD_FAILURE() << "no " << sigdb_part_name(part);
  // The function must return some record after a failure, so the list may not be empty here.
  return img.records.front();
}

// Overwrites eight bytes at file offset at, with no bounds check. Where the target is a 4-byte
// field, its neighbour changes too, so callers shift the value or start four bytes earlier.
void put_u64(sigdb_image &img, uint64_t at, uint64_t v) {
  zarp::store_le(img.bytes.data() + at, v);
}

// pd_check_image on a page-aligned copy, as the library sees a mapped file.
pd_status check(const std::vector<uint8_t> &bytes, size_t len) {
  // aligned_alloc wants a size that is a multiple of the alignment. The rounding gives one that is
  // never zero and holds len: 100 bytes take 4096, and exactly 4096 take 8192.
  std::unique_ptr<uint8_t, decltype(&std::free)> copy(
      static_cast<uint8_t *>(std::aligned_alloc(4096, (len / 4096 + 1) * 4096)), &std::free);
  // len may be less than bytes.size(), which is how truncated files are imitated, but it must not
  // be more.
  std::memcpy(copy.get(), bytes.data(), len);
  return zarp::pd_check_image(copy.get(), len);
}
pd_status check(const sigdb_image &img) { return check(img.bytes, img.bytes.size()); }

// Lines of /proc/self/maps and entries of /proc/self/fd that name path.
int mappings_of(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  // The path is searched for as a substring, so a mapping is still counted after its file was
  // deleted, when the kernel appends a note to the name.
  for (std::string line; std::getline(maps, line);)
    if (line.find(path) != std::string::npos) ++n;
  return n;
}
// Compares the whole link target, unlike mappings_of, so a descriptor whose file was deleted or
// replaced no longer counts for path.
int descriptors_of(const std::string &path) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no zero byte, so the text is built from the returned length. It fails on the
    // "." and ".." entries, and those are skipped by len > 0.
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  closedir(d);
  return n;
}

// Gives each test a process without a database or a rules region, with the default paths and no
// file at either. The library keeps its state in globals and the paths are fixed, so two of these
// tests must not run at the same time.
class PdDatabase : public ::testing::Test {
 protected:
  const std::string primary = zarp_path_pd_db_primary;
  const std::string secondary = zarp_path_pd_db_secondary;

  void SetUp() override {
    zarp_pd_database_deinit();
    // A test may have left zarp_pd_db_paths pointing into a string that is gone by now, since the
    // setter keeps the pointer. The defaults must be back before the next init.
    zarp_pd_set_v2_database_paths(zarp_path_pd_db_primary, zarp_path_pd_db_secondary);
    for (const std::string &p : {primary, secondary}) {
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      // remove_all rather than remove, because one test puts a directory where the file belongs.
      std::filesystem::remove_all(p);
    }
    // Releasing a database does not clear the path, so without this a test could see the name
    // chosen by an earlier one.
    zarp_current_db_path[0] = '\0';
    zarp_global_root = nullptr;
  }
  void TearDown() override {
    zarp_pd_database_deinit();
    zarp_global_root = nullptr;
    std::filesystem::remove_all(primary);
    std::filesystem::remove_all(secondary);
  }

  // An mtime of 0 keeps the time of writing. A failed ASSERT here leaves this helper but not the
  // test that called it.
  static void write(const std::string &path, const std::vector<uint8_t> &bytes, time_t mtime = 0) {
    ASSERT_EQ(write_file_atomic(path, bytes), 0);
    if (mtime != 0) {
      // The access time and the modification time, both with zero nanoseconds, so that cases
      // differ in whole seconds alone.
      struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }

  // The file at primary is refused: result 0, nothing of it mapped or open.
  void expect_refused(const std::string &why) {
    EXPECT_EQ(zarp_pd_database_init(), 0) << why;
    // Init releases the previous database before it opens the file and sets these globals after
    // the last check, so a refusal at any step from the open onwards must leave them empty.
    EXPECT_EQ(zarp_pd_db, nullptr) << why;
    EXPECT_EQ(zarp_pd_db_fd, -1) << why;
    EXPECT_EQ(zarp_pd_scratch, nullptr) << why;
    // A mapping or descriptor that init failed to give back would not show in the globals, so the
    // process itself is asked.
    EXPECT_EQ(mappings_of(primary), 0) << why;
    EXPECT_EQ(descriptors_of(primary), 0) << why;
  }
};

// ---- choosing and mapping ----------------------------------------------------

TEST_F(PdDatabase, ChoosesCandidateByModificationSecond) {
  // The two images differ in their signature alone, and the signature read back tells which file
  // was loaded.
  const std::vector<uint8_t> one = build(sample(1)).bytes, two = build(sample(2)).bytes;
  struct {
    const char *name;
    time_t primary_mtime, secondary_mtime;  // 0: file absent; -1: nanoseconds only differ
    long expected_sig;                      // 1 primary, 2 secondary
  } cases[] = {
      {"only the secondary", 0, 1000, 2}, {"only the primary", 1000, 0, 1},
      {"same second", 1000, -1, 1},       {"secondary newer", 1000, 1001, 2},
      {"primary newer", 1001, 1000, 1},
  };
  for (const auto &c : cases) {
    // Run again for each case to unload and to delete both files. Otherwise "only the primary"
    // would still find the secondary written by the case before it.
    SetUp();
    if (c.primary_mtime) write(primary, one, c.primary_mtime);
    if (c.secondary_mtime > 0) write(secondary, two, c.secondary_mtime);
    if (c.secondary_mtime < 0) {
      write(secondary, two);
      // The secondary is 0.9 s newer but in the same second. choose_candidate compares tv_sec, and
      // 1000 > 1000 is false, so the primary is taken.
      struct timespec times[2] = {{1000, 900000000}, {1000, 900000000}};
      ASSERT_EQ(utimensat(AT_FDCWD, secondary.c_str(), times, 0), 0);
    }
    EXPECT_EQ(zarp_pd_database_init(), 1) << c.name;
    EXPECT_EQ(zarp_get_current_db_sig(), c.expected_sig) << c.name;
    EXPECT_STREQ(zarp_get_current_db_path(), (c.expected_sig == 1 ? primary : secondary).c_str())
        << c.name;
    EXPECT_NE(zarp_pd_scratch, nullptr) << c.name;
    EXPECT_EQ(mappings_of(c.expected_sig == 1 ? primary : secondary), 1) << c.name;
  }
}

TEST_F(PdDatabase, SetPathsReplacesOnlyTheGivenOnes) {
  zarp::testing::scratch_dir dir("pd_paths");
  const std::string alt = dir.file("alt.rules.v2");
  write(alt, build(sample(5)).bytes);
  // Null leaves that path as it was. No file exists at the primary, so init falls through to the
  // secondary.
  zarp_pd_set_v2_database_paths(nullptr, alt.c_str());
  EXPECT_STREQ(zarp_pd_db_paths[0], zarp_path_pd_db_primary);
  EXPECT_EQ(zarp_pd_db_paths[1], alt.c_str());  // kept by reference
  EXPECT_EQ(zarp_pd_database_init(), 1);
  EXPECT_STREQ(zarp_current_db_path, alt.c_str());
  EXPECT_EQ(zarp_get_current_db_sig(), 5);
  // Unloads while the directory still exists: dir and alt are destroyed at the end of this body,
  // before TearDown runs.
  zarp_pd_database_deinit();
}

TEST_F(PdDatabase, NoCandidateKeepsEarlierMappingAndPath) {
  write(primary, build(sample()).bytes);
  ASSERT_EQ(zarp_pd_database_init(), 1);
  const uint8_t *mapped = zarp_pd_db;
  std::filesystem::remove(primary);
  // With neither file present init returns before it writes the path or releases anything. The old
  // mapping also outlives the removed file, because the kernel keeps the contents while they are
  // mapped.
  EXPECT_EQ(zarp_pd_database_init(), 0);
  EXPECT_EQ(zarp_pd_db, mapped);
  EXPECT_STREQ(zarp_current_db_path, primary.c_str());
}

TEST_F(PdDatabase, FormatMismatchIsRefusedButNamed) {
  sigdb_image img = build(sample());
  put_u64(img, offsetof(zarp_pd_header, format), 0x701);
  write(primary, img.bytes);
  expect_refused("format 0x701");
  // Init stores the path before it opens and checks the file, so a refused file can still be
  // reported by name.
  EXPECT_STREQ(zarp_current_db_path, primary.c_str());
}

TEST_F(PdDatabase, FilesThatCannotBeMappedAreRefused) {
  // Opening a directory read-only succeeds, so it is the S_ISREG test after fstat that refuses it.
  std::filesystem::create_directories(primary);
  expect_refused("a directory");
  EXPECT_STREQ(zarp_current_db_path, primary.c_str());
  std::filesystem::remove_all(primary);
  // Refused by its size before mmap, which would fail on a length of zero.
  write(primary, {});
  expect_refused("an empty file");
  const std::vector<uint8_t> valid = build(sample()).bytes;
  // Forty bytes get through fstat and mmap, so here pd_check_image has to notice that the header
  // is incomplete.
  write(primary, std::vector<uint8_t>(valid.begin(), valid.begin() + 40));
  expect_refused("shorter than the header");
}

TEST_F(PdDatabase, SecondInitReleasesTheFirstMapping) {
  write(primary, build(sample()).bytes);
  ASSERT_EQ(zarp_pd_database_init(), 1);
  const int first_fd = zarp_pd_db_fd;
  // The second init closes the old descriptor and unmaps the old image before it opens the file
  // again, so the two are not held side by side.
  ASSERT_EQ(zarp_pd_database_init(), 1);
  EXPECT_EQ(mappings_of(primary), 1);
  EXPECT_EQ(descriptors_of(primary), 1);
  EXPECT_EQ(zarp_pd_db_fd, first_fd);  // the lowest free number: the first was closed
  EXPECT_NE(zarp_pd_scratch, nullptr);
  zarp_pd_database_deinit();
  EXPECT_EQ(zarp_pd_db, nullptr);
  EXPECT_EQ(zarp_pd_db_len, 0u);
  EXPECT_EQ(zarp_pd_db_fd, -1);
  EXPECT_EQ(zarp_pd_scratch, nullptr);
  EXPECT_EQ(mappings_of(primary), 0);
  EXPECT_EQ(descriptors_of(primary), 0);
}

TEST_F(PdDatabase, NoListedDatabaseMeansNoScratch) {
  sigdb_description d = sample();
  d.databases.clear();
  // Each reference to a database must go along with the list, since an index with no database
  // behind it makes build_sigdb fail.
  d.exclusion_db = d.domain_db = kNoDatabase;
  d.functions[0].value_db = kNoDatabase;
  d.fopen_entry->params_db = kNoDatabase;
  d.rinit_entry->script_db = kNoDatabase;
  // allocate_scratch succeeds with a null scratch in two ways: the header's list reference is
  // null, or the list's first entry is null.
  for (bool null_list : {false, true}) {
    d.null_scratch_list = null_list;
    write(primary, build(d).bytes);
    EXPECT_EQ(zarp_pd_database_init(), 1) << null_list;
    EXPECT_NE(zarp_pd_db, nullptr) << null_list;
    EXPECT_EQ(zarp_pd_scratch, nullptr) << null_list;
  }
}

// A database without match bitset words has no template to point to.
TEST_F(PdDatabase, BitsetWordsBelowOneNeedNoTemplate) {
  for (int words : {0, -3}) {
    sigdb_description d = sample();
    d.bitset_words = words;
    sigdb_image img = build(d);
    // The writer leaves the reference null. The check accepts that here, while the same null is
    // refused with pd_bad_template when bitset_words is 2.
    EXPECT_EQ(zarp::load_le<uint64_t>(img.bytes.data() + offsetof(zarp_pd_header, bitset_template)),
              0u);
    write(primary, img.bytes);
    EXPECT_EQ(zarp_pd_database_init(), 1) << words;
  }
}

TEST_F(PdDatabase, ScratchThatCannotBeAllocatedLeavesDatabaseMapped) {
  write(primary, build(sample()).bytes);
  // The allocator is process-wide. hs_alloc_scratch now reports lack of memory, which
  // allocate_scratch treats as a load without scratch space and not as an invalid database.
  ASSERT_EQ(hs_set_scratch_allocator([](size_t) -> void * { return nullptr; }, nullptr),
            HS_SUCCESS);
  // EXPECT and not ASSERT, so that the next line still restores the default allocator for later
  // tests when this fails.
  EXPECT_EQ(zarp_pd_database_init(), 1);
  hs_set_scratch_allocator(nullptr, nullptr);
  EXPECT_NE(zarp_pd_db, nullptr);
  EXPECT_EQ(zarp_pd_scratch, nullptr);
}

// The databases of the mapped file are scanned where they lie, with the one
// scratch space.
TEST_F(PdDatabase, DatabasesScanInPlace) {
  write(primary, build(sample()).bytes);
  ASSERT_EQ(zarp_pd_database_init(), 1);
  const zarp_pd_header *h = zarp::pd_header();
  // The function list starts right behind the header, so its first slot refers to eval. The record
  // is copied out because it may lie at any offset.
  const zarp_pd_func eval =
      zarp::pd_load<zarp_pd_func>(zarp::load_le<uint64_t>(zarp_pd_db + sizeof(zarp_pd_header)));
  std::vector<unsigned> ids;
  auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
    static_cast<std::vector<unsigned> *>(ctx)->push_back(id);
    // Zero tells Hyperscan to go on scanning; another value would end the scan at the first match.
    return 0;
  };
  const char text[] = "x=eval($_GET['a']); base64_decode";
  const hs_database_t *value_db = zarp::pd_database(eval.value_db);
  ASSERT_EQ(hs_scan(value_db, text, sizeof text - 1, 0, zarp_pd_scratch, on_match, &ids),
            HS_SUCCESS);
  // Matches arrive in the order of their ends: "eval(" ends at byte 7 and "base64_decode" at 33.
  // Id 100 is the raw match, which no confirmation has looked at yet.
  EXPECT_EQ(ids, (std::vector<unsigned>{5, 100}));
  ids.clear();
  const char path[] = "/home/u/cache/x.php";
  // The scratch space was grown for all listed databases, so it serves this one too, as long as
  // the scans follow one another.
  ASSERT_EQ(hs_scan(zarp::pd_database(h->exclusion_db), path, sizeof path - 1, 0, zarp_pd_scratch,
                    on_match, &ids),
            HS_SUCCESS);
  EXPECT_EQ(ids, (std::vector<unsigned>{1}));
}

// ---- signature and function information --------------------------------------

TEST_F(PdDatabase, SignatureFromDatabaseThenRegionThenZero) {
  EXPECT_EQ(zarp_get_current_db_sig(), 0);
  static zarp_global_data root;
  root.db_signature = 77;
  zarp_global_root = &root;
  EXPECT_EQ(zarp_get_current_db_sig(), 77);
  write(primary, build(sample(-1)).bytes);
  ASSERT_EQ(zarp_pd_database_init(), 1);
  // The region with 77 is still set, so the database takes precedence, and a negative signature is
  // passed on as it is.
  EXPECT_EQ(zarp_get_current_db_sig(), -1);
}

TEST(PdFunctionInfo, MakeInfoAndDatabaseFunctionBit) {
  // The third byte is 16 * (3 + bit 0 + 1 if any bit of 0x7de8 is set). Flags 0x9 have both,
  // giving 16 * 5 = 0x50. Flags 0x8006 have neither, giving 0x30, although the second byte is 'd'
  // because the flags are not zero.
  struct {
    uint8_t code;
    uint64_t flags;
    // Three bytes without a zero byte at the end. The first may itself be zero, so the comparison
    // uses a length and not C strings.
    const char expected[3];
    int db_func;
  } cases[] = {
      {0x66, 0x1, {0x66, 0x64, 0x40}, 0},
      {0x66, 0x0, {0x66, 0x30, 0x30}, 0},
      {'e', 0x8, {'e', 'd', 0x40}, 0},
      {'e', 0x9, {'e', 'd', 0x50}, 0},
      {'e', 0x8000, {'e', 'd', 0x30}, 1},
      {0, 0x8006, {0, 'd', 0x30}, 1},
      {'m', 0x7de8 & 0x800, {'m', 'd', 0x40}, 0},
  };
  for (const auto &c : cases) {
    zarp_pd_func f{};
    f.code = c.code;
    f.flags = c.flags;
    // Filled with a value that no case expects, so a byte make_info did not write shows up.
    char out[3] = {1, 1, 1};
    zarp_pd_database_make_info(&f, out);
    EXPECT_EQ(std::string(out, 3), std::string(c.expected, 3)) << std::hex << c.flags;
    EXPECT_EQ(zarp_pd_database_is_db_func(&f), c.db_func) << std::hex << c.flags;
  }
  EXPECT_EQ(zarp_pd_database_is_db_func(nullptr), 0);
}

// ---- function walks ------------------------------------------------------------

struct visit {
  std::string name;   // "(null)" for a null name
  std::string value;  // three bytes, or "(null)"
  int hooked, second_set;
  bool has_entry;
  bool operator==(const visit &) const = default;
};
// The callback has no context argument, so the visits are gathered in a global. Each test clears
// it before a walk.
std::vector<visit> g_visits;
// Reads exactly three bytes of a non-null value, which therefore needs no zero byte. Null pointers
// are turned into text so that visits can be compared.
void record_visit(const char *name, const char *value, int hooked, int second_set,
                  const zarp_pd_func *entry) {
  g_visits.push_back({name ? name : "(null)", value ? std::string(value, 3) : "(null)", hooked,
                      second_set, entry != nullptr});
}

TEST_F(PdDatabase, DatabaseWalkVisitsFopenThenEntries) {
  g_visits.clear();
  // Without a database the walk returns 0 and calls nothing, which is what sends zarp_func_foreach
  // on to the region.
  EXPECT_EQ(zarp_pd_database_func_foreach(record_visit), 0);
  EXPECT_TRUE(g_visits.empty());
  write(primary, build(sample()).bytes);
  ASSERT_EQ(zarp_pd_database_init(), 1);
  static zarp_global_data root;  // a loaded region is not walked beside the database
  ASSERT_EQ(map_set_(&root.func_dict.base, "exec", "x0@", 3), 0);
  zarp_global_root = &root;
  EXPECT_EQ(zarp_func_foreach(record_visit), 1);
  map_deinit_(&root.func_dict.base);
  // hooked is code != 0 and second_set is bit 0 of the flags: fopen with 'f' and 0x1001 gives 1
  // and 1, mail without a code and with 0x801 gives 0 and 1. "exec" from the region must be
  // missing.
  const std::vector<visit> expected = {{"fopen", "(null)", 1, 1, true},
                                       {"eval", "(null)", 1, 0, true},
                                       {"mail", "(null)", 0, 1, true},
                                       {"(null)", "(null)", 1, 0, true}};
  EXPECT_EQ(g_visits, expected);
}

TEST_F(PdDatabase, RegionWalkVisitsBothDictionaries) {
  static zarp_global_data root;
  // The object is static, so it is emptied in case the test runs more than once in a process.
  root = {};
  ASSERT_EQ(map_set_(&root.func_dict.base, "exec", "x0@", 3), 0);
  ASSERT_EQ(map_set_(&root.func_dict.base, "system", "s0P", 3), 0);
  // For the second dictionary the walk asks only whether a name is present; its values are not
  // handed to the callback.
  ASSERT_EQ(map_set_(&root.func_dict2.base, "system", "", 1), 0);
  ASSERT_EQ(map_set_(&root.func_dict2.base, "passthru", "", 1), 0);
  g_visits.clear();
  EXPECT_EQ(zarp_func_foreach(record_visit), 0);  // no region: nothing
  EXPECT_TRUE(g_visits.empty());
  zarp_global_root = &root;
  // Zero again, although three names are visited: the result is 1 only when a database was walked.
  EXPECT_EQ(zarp_func_foreach(record_visit), 0);
  ASSERT_EQ(g_visits.size(), 3u);
  // The dictionary's names in its own order, then the second set's others.
  std::vector<visit> first(g_visits.begin(), g_visits.begin() + 2);
  // The order within a dictionary is not fixed, so the two visits are put in a known order first.
  if (first[0].name != "exec") std::swap(first[0], first[1]);
  EXPECT_EQ(first[0], (visit{"exec", "x0@", 1, 0, false}));
  // "system" is in both dictionaries. It is visited once, with second_set 1, and skipped in the
  // pass over the second dictionary.
  EXPECT_EQ(first[1], (visit{"system", "s0P", 1, 1, false}));
  EXPECT_EQ(g_visits[2], (visit{"passthru", "(null)", 0, 1, false}));
  map_deinit_(&root.func_dict.base);
  map_deinit_(&root.func_dict2.base);
}

// ---- the image writer ---------------------------------------------------------

TEST(SigdbWriter, RefusesDescriptionsItCannotBuild) {
  struct {
    const char *name;
    // Changes one thing in a fresh sample, so each refusal has a single cause. With databases 0 to
    // 2 in the sample, index 3 is the first that does not exist.
    void (*spoil)(sigdb_description &);
    const char *reason;
  } cases[] = {
      {"empty pattern set", [](sigdb_description &d) { d.databases[2].clear(); }, "pattern"},
      {"bad Hyperscan pattern", [](sigdb_description &d) { d.databases[0][0].expression = "(("; },
       "Hyperscan"},
      {"bad PCRE pattern", [](sigdb_description &d) { d.confirms[0]->pattern = "[a"; }, "PCRE"},
      {"missing database", [](sigdb_description &d) { d.functions[1].param1_db = 3; }, "database"},
      {"missing exclusion_db", [](sigdb_description &d) { d.exclusion_db = 9; }, "exclusion_db"},
  };
  for (const auto &c : cases) {
    sigdb_description d = sample();
    c.spoil(d);
    sigdb_image img;
    std::string err;
    EXPECT_EQ(build_sigdb(d, &img, &err), -1) << c.name;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.name << ": " << err;
  }
}

// Records lie in file order without overlap, and databases at 64-byte
// boundaries.
TEST(SigdbWriter, ReportsRecordBoundaries) {
  const sigdb_image img = build(sample());
  uint64_t end = 0;
  for (const sigdb_record &r : img.records) {
    // Gaps between records are allowed, since databases are moved up to their boundary; overlaps
    // are not.
    EXPECT_GE(r.offset, end) << sigdb_part_name(r.part);
    if (r.part == sigdb_part::hs_database) {
      EXPECT_EQ(r.offset % 64, 0u);
    }
    end = r.offset + r.size;
  }
  // The last record ends the file, so no trailing byte goes unreported.
  EXPECT_EQ(end, img.bytes.size());
}

// ---- damaged copies --------------------------------------------------------------

TEST(PdCheck, ValidImagePasses) { EXPECT_EQ(check(build(sample())), zarp::pd_ok); }

// One reference or field damaged at a time; each is refused for its reason.
TEST_F(PdDatabase, DamagedReferencesAreRefused) {
  const sigdb_image valid = build(sample());
  const uint64_t len = valid.bytes.size();
  const sigdb_record &eval = nth(valid, sigdb_part::function, 2);  // after rinit and fopen
  const uint64_t eval_excl_slot = eval.offset + sizeof(zarp_pd_func);
  // Skips the one exclusion reference and the null that ends its list, 8 bytes each, to reach the
  // first slot of the rule list.
  const uint64_t eval_rule_slot = eval_excl_slot + 16;
  const uint64_t rule = zarp::load_le<uint64_t>(valid.bytes.data() + eval_rule_slot);
  const sigdb_record &db0 = nth(valid, sigdb_part::hs_database);
  const uint64_t scratch = nth(valid, sigdb_part::scratch_list).offset;
  // Some values start inside the file and fail by their size: a function at len - 8 has 8 bytes
  // left, too few for the record. Two cases aim at the upper half of the u64 with << 32:
  // bitset_words follows the 4-byte db_signature, and the engine offset at 36 is reached from 32.
  // An offset of 72 is past the header's minimum of 40 but not on a 64-byte boundary.
  struct {
    const char *name;
    uint64_t at;  // where a u64 is written
    // ~0ull itself reads as a null reference. ~0ull - 1 is the largest value that does not, and
    // adding a record size to it would wrap around.
    uint64_t value;
    pd_status expected;
  } cases[] = {
      {"func entry outside", sizeof(zarp_pd_header), len, zarp::pd_bad_function},
      {"func entry at the end", sizeof(zarp_pd_header), len - 8, zarp::pd_bad_function},
      {"fopen outside", offsetof(zarp_pd_header, fopen_entry), len + 64, zarp::pd_bad_function},
      {"rinit outside", offsetof(zarp_pd_header, rinit_entry), ~0ull - 1, zarp::pd_bad_function},
      {"func name outside", eval.offset + offsetof(zarp_pd_func, name), len, zarp::pd_bad_name},
      {"exclusion outside", eval_excl_slot, len - 8, zarp::pd_bad_exclusion},
      {"rule outside", eval_rule_slot, len - 16, zarp::pd_bad_rule},
      {"keys outside", rule + offsetof(zarp_pd_rule, keys), len - 4, zarp::pd_bad_keys},
      {"rule name outside", rule + offsetof(zarp_pd_rule, name), len + 1, zarp::pd_bad_name},
      {"template outside", offsetof(zarp_pd_header, bitset_template), len - 8,
       zarp::pd_bad_template},
      {"template null", offsetof(zarp_pd_header, bitset_template), 0, zarp::pd_bad_template},
      {"value_db unlisted", eval.offset + offsetof(zarp_pd_func, value_db), rule,
       zarp::pd_unlisted_database},
      {"exclusion_db unlisted", offsetof(zarp_pd_header, exclusion_db), db0.offset + 64,
       zarp::pd_unlisted_database},
      {"listed database outside", scratch, len - 64, zarp::pd_bad_hs_database},
      {"listed database not one", scratch, rule, zarp::pd_bad_hs_database},
      {"scratch list outside", offsetof(zarp_pd_header, scratch_dbs), len, zarp::pd_bad_list},
      {"database length", db0.offset + 8, 0x7fffffff, zarp::pd_bad_hs_database},
      {"database version", db0.offset, 0xdbdbdbdb | (uint64_t{0x05030000} << 32),
       zarp::pd_bad_hs_database},
      {"engine offset", db0.offset + 32, uint64_t{72} << 32, zarp::pd_bad_hs_database},
      {"bitset_words too large", offsetof(zarp_pd_header, db_signature),
       uint64_t{ZARP_PD_MAX_BITSET_WORDS + 1} << 32, zarp::pd_bad_bitset},
  };
  for (const auto &c : cases) {
    // Starts from the undamaged image each time, so that damage does not add up and hide the
    // expected status.
    sigdb_image img = valid;
    put_u64(img, c.at, c.value);
    EXPECT_EQ(check(img), c.expected) << c.name;
    write(primary, img.bytes);
    expect_refused(c.name);
  }
}

TEST_F(PdDatabase, NameWithoutZeroByteIsRefused) {
  sigdb_description d = sample();
  // The first build measures the image; asking for 64 bytes more makes the writer add padding to
  // work with.
  d.min_size = build(d).bytes.size() + 64;
  sigdb_image img = build(d);
  const sigdb_record &pad = nth(img, sigdb_part::padding);
  // The whole padding is filled, so from its start to the end of the file there is no zero byte to
  // end the name.
  std::memset(img.bytes.data() + pad.offset, 'x', pad.size);
  const sigdb_record &eval = nth(img, sigdb_part::function, 2);
  put_u64(img, eval.offset + offsetof(zarp_pd_func, name), pad.offset);
  EXPECT_EQ(check(img), zarp::pd_bad_name);
  write(primary, img.bytes);
  expect_refused("name runs to the end");
}

// Names are checked without searching the rest of the file once for each:
// many rule names that share one long run before the file's last zero byte
// are checked at once.
TEST(PdCheck, NamesSharingALongRunAreCheckedInLinearTime) {
  sigdb_description d = sample();
  // With 20000 names over a run of 8 MiB, a search for each name would read about 168 GB. One pass
  // over the run stays far below the limit of a second.
  d.functions[0].rules.assign(20000, d.functions[0].rules[0]);
  d.min_size = build(d).bytes.size() + (8u << 20);
  sigdb_image img = build(d);
  const sigdb_record &pad = nth(img, sigdb_part::padding);
  std::memset(img.bytes.data() + pad.offset, 'x', pad.size - 1);  // the last byte stays zero
  for (const sigdb_record &r : img.records)
    if (r.part == sigdb_part::rule)
      put_u64(img, r.offset + offsetof(zarp_pd_rule, name), pad.offset);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(img), zarp::pd_ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A database whose body was damaged passes the header checks; the runtime's
// own check, made while the scratch space is sized, refuses it.
TEST_F(PdDatabase, DamagedDatabaseBodyIsRefused) {
  sigdb_image img = build(sample());
  const sigdb_record &db = nth(img, sigdb_part::hs_database, 1);
  // One flipped bit in the middle of the database, well behind the header fields that
  // pd_check_image reads.
  img.bytes[db.offset + db.size / 2] ^= 0x40;
  EXPECT_EQ(check(img), zarp::pd_ok);
  write(primary, img.bytes);
  // allocate_scratch frees whatever it had grown for databases listed earlier before it reports
  // failure, so the scratch pointer must be null here as well.
  expect_refused("damaged database body");
}

// Hyperscan reads its header as 8-byte fields and runs an engine laid out at a
// 64-byte boundary; a database moved off either is refused.
TEST_F(PdDatabase, MisplacedDatabasesAreRefused) {
  struct {
    uint32_t skew;
    bool loads;
  } cases[] = {{4, false}, {8, false}, {16, false}, {32, false}, {64, true}, {128, true}};
  for (const auto &c : cases) {
    sigdb_description d = sample();
    d.database_skew = c.skew;
    sigdb_image img = build(d);
    EXPECT_EQ(check(img) == zarp::pd_ok, c.loads) << c.skew;
    write(primary, img.bytes);
    if (c.loads) {
      EXPECT_EQ(zarp_pd_database_init(), 1) << c.skew;
      EXPECT_NE(zarp_pd_scratch, nullptr) << c.skew;
      zarp_pd_database_deinit();
    } else {
      expect_refused("skew " + std::to_string(c.skew));
    }
  }
}

TEST_F(PdDatabase, TruncatedCopiesAreRefused) {
  const sigdb_image img = build(sample());
  const sigdb_record &rule = nth(img, sigdb_part::rule);
  const sigdb_record &db = nth(img, sigdb_part::hs_database, 1);
  const sigdb_record &name = nth(img, sigdb_part::name);
  // cut is the number of bytes kept. With the header and 12 bytes, the first function slot is
  // whole and the second has 4 of its 8 bytes.
  struct {
    const char *name;
    uint64_t cut;
    pd_status expected;
  } cases[] = {
      {"inside the header", 0x30, zarp::pd_bad_header},
      {"inside the function list", sizeof(zarp_pd_header) + 12, zarp::pd_bad_list},
      {"inside a rule", rule.offset + 0x24, zarp::pd_bad_rule},
      {"inside a Hyperscan database", db.offset + db.size / 2, zarp::pd_bad_hs_database},
      {"inside a name", name.offset + 2, zarp::pd_bad_name},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check(img.bytes, c.cut), c.expected) << c.name;
    write(primary, std::vector<uint8_t>(img.bytes.begin(), img.bytes.begin() + c.cut));
    expect_refused(c.name);
  }
  // A cut just inside any record that the header reaches is refused; the
  // confirmation records are reached only by matches.
  for (const sigdb_record &r : img.records) {
    if (r.part == sigdb_part::confirm_table || r.part == sigdb_part::confirm ||
        r.part == sigdb_part::pcre_extra)
      continue;
    // Keeps one byte of the record. The status is not compared, because a shorter file also loses
    // later records and any of them may be met first.
    EXPECT_NE(check(img.bytes, r.offset + 1), zarp::pd_ok)
        << sigdb_part_name(r.part) << " at " << r.offset;
  }
}

// The format puts no alignment on the library's own records: a file whose
// records all lie at odd offsets loads, and every field reads back; only the
// Hyperscan databases stay aligned, as their runtime needs.
TEST_F(PdDatabase, RecordsAtOddOffsetsLoadAndReadBack) {
  for (uint32_t skew : {1u, 3u, 5u}) {
    sigdb_description d = sample();
    d.record_skew = skew;
    const sigdb_image img = build(d);
    int odd = 0;
    for (const sigdb_record &r : img.records) {
      if (r.part == sigdb_part::hs_database) {
        EXPECT_EQ(r.offset % 64, 0u) << skew;
      }
      if (r.part != sigdb_part::function && r.part != sigdb_part::rule &&
          r.part != sigdb_part::exclusion && r.part != sigdb_part::keys &&
          r.part != sigdb_part::confirm)
        continue;
      // The skew is what remains after dividing by 8, so none of these records can be read through
      // an aligned pointer.
      EXPECT_EQ(r.offset % 8, skew) << sigdb_part_name(r.part);
      ++odd;
    }
    // Guards against a loop that skipped everything. The sample has 5 functions, 2 rules, 1
    // exclusion, 2 key records and 2 confirmations, 12 in all.
    EXPECT_GT(odd, 10) << skew;
    write(primary, img.bytes);
    ASSERT_EQ(zarp_pd_database_init(), 1) << skew;
    EXPECT_NE(zarp_pd_scratch, nullptr) << skew;

    const zarp_pd_header *h = zarp::pd_header();
    EXPECT_EQ(zarp::pd_load_field<uint64_t>(h->bitset_template, 0), 0x1302u);
    const uint64_t eval = zarp::load_le<uint64_t>(zarp_pd_db + sizeof(zarp_pd_header));
    const zarp_pd_func f = zarp::pd_load<zarp_pd_func>(eval);
    EXPECT_STREQ(zarp::pd_text(f.name), "eval");
    EXPECT_EQ(f.code, 'e');
    EXPECT_EQ(f.flags, 0x8004u);
    char info[3];
    zarp_pd_database_make_info(zarp::pd_func_at(eval), info);
    // Flags 0x8004 are not zero, hence 'd', but hold neither bit 0 nor a bit of 0x7de8, hence 16 *
    // 3 = 0x30.
    EXPECT_EQ(std::string(info, 3), std::string("ed\x30", 3));
    EXPECT_EQ(zarp_pd_database_is_db_func(zarp::pd_func_at(eval)), 1);

    const uint64_t excl = zarp::pd_load_field<uint64_t>(eval, sizeof(zarp_pd_func));
    EXPECT_EQ(zarp::pd_load<zarp_pd_exclusion>(excl).bit, 40);
    // The mask words follow the fixed record directly, so word 0 is at its size.
    EXPECT_EQ(zarp::pd_load_field<uint64_t>(excl, sizeof(zarp_pd_exclusion)), 0x4u);
    // As in the damaged copies, 16 bytes pass over one exclusion reference and the null behind it.
    const uint64_t rule = zarp::pd_load_field<uint64_t>(eval, sizeof(zarp_pd_func) + 16);
    const zarp_pd_rule r = zarp::pd_load<zarp_pd_rule>(rule);
    EXPECT_EQ(r.id, 1001u);
    EXPECT_EQ(r.action, 1);
    EXPECT_EQ(r.level, 2);
    EXPECT_STREQ(zarp::pd_text(r.name), "eval injection");
    EXPECT_EQ(zarp::pd_load<zarp_pd_keys>(r.keys).key, 7);
    EXPECT_EQ(zarp::pd_load<zarp_pd_keys>(r.keys).all_keys, 0);
    EXPECT_EQ(zarp::pd_load_field<uint64_t>(rule, sizeof(zarp_pd_rule)), 0x4u);

    g_visits.clear();
    EXPECT_EQ(zarp_pd_database_func_foreach(record_visit), 1);
    const std::vector<visit> expected = {{"fopen", "(null)", 1, 1, true},
                                         {"eval", "(null)", 1, 0, true},
                                         {"mail", "(null)", 0, 1, true},
                                         {"(null)", "(null)", 1, 0, true}};
    EXPECT_EQ(g_visits, expected) << skew;

    std::vector<unsigned> ids;
    auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned, void *ctx) {
      static_cast<std::vector<unsigned> *>(ctx)->push_back(id);
      return 0;
    };
    const char text[] = "eval(base64_decode";
    ASSERT_EQ(hs_scan(zarp::pd_database(f.value_db), text, sizeof text - 1, 0, zarp_pd_scratch,
                      on_match, &ids),
              HS_SUCCESS);
    // Same ids as in the aligned file; here the matches end at bytes 5 and 18.
    EXPECT_EQ(ids, (std::vector<unsigned>{5, 100}));
    // PCRE reads a compiled pattern in place through its own 8-byte-aligned
    // record, so a pattern behind an odd confirmation record is unconfirmed.
    EXPECT_EQ(zarp_pd_confirm_at(kFirstConfirm).code, nullptr) << skew;
    zarp_pd_database_deinit();
  }
}

// ---- confirmations ----------------------------------------------------------------

TEST_F(PdDatabase, ConfirmEntriesAreReadWithinTheFile) {
  EXPECT_EQ(zarp_pd_confirm_at(kFirstConfirm).code, nullptr);  // no database
  sigdb_description d = sample();
  d.min_size = build(d).bytes.size() + 128;
  sigdb_image img = build(d);
  // The second entry's pcre_extra moved to an odd offset: it is copied out.
  const sigdb_record &pad = nth(img, sigdb_part::padding);
  const sigdb_record &extra = nth(img, sigdb_part::pcre_extra);
  std::memcpy(img.bytes.data() + pad.offset + 3, img.bytes.data() + extra.offset, extra.size);
  // Record 1 in the file belongs to table slot 2, because slot 1 is null and has no record. Its
  // extra is therefore read through id 102.
  put_u64(img, nth(img, sigdb_part::confirm, 1).offset + offsetof(zarp_pd_confirm, extra),
          pad.offset + 3);
  write(primary, img.bytes);
  ASSERT_EQ(zarp_pd_database_init(), 1);
  EXPECT_EQ(zarp_pd_confirm_at(kFirstConfirm - 1).code, nullptr);  // a final id
  EXPECT_EQ(zarp_pd_confirm_at(kFirstConfirm + 1).code, nullptr);  // a null entry
  EXPECT_EQ(zarp_pd_confirm_at(0xFFFFFFFFu).code, nullptr);        // entry past the end
  const zarp::pd_confirm_entry c = zarp_pd_confirm_at(kFirstConfirm);
  ASSERT_NE(c.code, nullptr);
  EXPECT_EQ(c.bit, 40);
  EXPECT_FALSE(c.has_extra);
  // The inline pattern runs in place, anchored at the start of the text.
  int ov[30];
  EXPECT_GT(pcre_exec(c.code, nullptr, "base64_decode(x)", 16, 0, 0x04000010, ov, 30), 0);
  // The phrase is there, but from byte 2, so an anchored run must fail with a negative result.
  // Both texts are 16 bytes long.
  EXPECT_LT(pcre_exec(c.code, nullptr, "a base64_decode(", 16, 0, 0x04000010, ov, 30), 0);
  const zarp::pd_confirm_entry limited = zarp_pd_confirm_at(kFirstConfirm + 2);
  ASSERT_NE(limited.code, nullptr);
  EXPECT_EQ(limited.bit, 41);
  ASSERT_TRUE(limited.has_extra);
  // Equality, not a bit test: no other kind of extra data may be left in the copy.
  EXPECT_EQ(limited.extra.flags, static_cast<unsigned long>(PCRE_EXTRA_MATCH_LIMIT));
  EXPECT_EQ(limited.extra.match_limit, 1000ul);
  EXPECT_GT(pcre_exec(limited.code, &limited.extra, "gzip", 4, 0, 0x04000010, ov, 30), 0);
}

// The table is not looked at during the load, so each damaged file must load and then give no
// confirmation for the id that leads to the damage.
TEST_F(PdDatabase, DamagedConfirmEntriesCountAsUnconfirmed) {
  const sigdb_image valid = build(sample());
  const uint64_t len = valid.bytes.size();
  const uint64_t table = nth(valid, sigdb_part::confirm_table).offset;
  const uint64_t first = nth(valid, sigdb_part::confirm, 0).offset;
  const uint64_t second = nth(valid, sigdb_part::confirm, 1).offset;
  const uint64_t extra = nth(valid, sigdb_part::pcre_extra).offset;
  // In "table wraps around" the table is put 16 bytes below 2^64; slot 2 lies 16 bytes further, so
  // its address wraps to 0, inside the file. The compiled pattern starts 16 bytes into its record,
  // and its size is the upper half of the first u64 there.
  struct {
    const char *name;
    uint64_t at, value;
    uint32_t id;
  } cases[] = {
      {"table outside", offsetof(zarp_pd_header, confirm_table), len, kFirstConfirm},
      {"table wraps around", offsetof(zarp_pd_header, confirm_table), ~0ull - 15,
       kFirstConfirm + 2},
      {"entry outside", table, len - 8, kFirstConfirm},
      {"entry inside its record", table, first + 4, kFirstConfirm},
      {"code size past the end", first + 16, 0x50435245 | (uint64_t{0x7fffffff} << 32),
       kFirstConfirm},
      {"not a compiled pattern", first + 16, 0, kFirstConfirm},
      {"own character tables", first + 16 + 48, 0x1000, kFirstConfirm},
      {"extra outside", second + 8, len - 8, kFirstConfirm + 2},
      {"extra with its own tables", extra, PCRE_EXTRA_TABLES | PCRE_EXTRA_MATCH_LIMIT,
       kFirstConfirm + 2},
  };
  for (const auto &c : cases) {
    sigdb_image img = valid;
    put_u64(img, c.at, c.value);
    write(primary, img.bytes);
    ASSERT_EQ(zarp_pd_database_init(), 1) << c.name;
    // Damage to the extra alone also drops the pattern, so a match is not confirmed without the
    // limit stored for it.
    EXPECT_EQ(zarp_pd_confirm_at(c.id).code, nullptr) << c.name;
  }
}

}  // namespace
