// Rules loader: source choice, the shared lock, result codes, whitelist and
// script entry through a real load, byte-order conversion, damaged files and
// a teardown that leaves nothing behind.
#include <gtest/gtest.h>
#include <pcre.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/rules/global_copy_test_support.h"
#include "lib/rules/loaded_map_index.h"
#include "lib/util/byte_reader.h"
#include "lib/util/fixed_paths.h"
#include "tests/support/scratch_dir.h"
#include "tools/rulesbuild/region_builder.h"
#include "tools/rulesbuild/sigdb_writer.h"
#include "tools/rulesbuild/whitelist_writer.h"
#include "zarp/dump.h"
#include "zarp/pd_database.h"
#include "zarp/request.h"
#include "zarp/rules.h"

namespace {

namespace rb = zarp::rulesbuild;
using zarp::testing::make_dirs;
using zarp::testing::process_resources;
using zarp::testing::region;
using zarp::testing::scratch_dir;
using zarp::testing::write_mapped;
using zarp::testing::write_plain;
using zarp::testing::write_sigdb;

// SetUp and TearDown delete this whole tree, and rules_mappings searches for it as a substring of
// each mapping line.
const std::string kOpts = zarp_path_opts_dir;
// The release function tells which form a load used: use_region stores std::free for the heap copy
// of a plain dump and, for a mapped dump, the function restore_mmap_dump handed back.
const brp_free_fn kFree = std::free;
const brp_free_fn kUnmap = mmapdumpfile_free;

// ---- files -----------------------------------------------------------------

void set_mtime(const std::string &path, time_t sec) {
  // Access and modification time both get a whole second, since the loader compares st_mtim.tv_sec
  // and ignores the nanoseconds.
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  // A fatal assertion in a helper ends the helper alone; the calling test carries on with the
  // failure recorded.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void write_whitelist(const std::string &path, std::vector<rb::whitelist_entry> entries) {
  // Version 4 is the layout first_id decodes, so the two have to change together.
  ASSERT_EQ(rb::write_whitelist(path, entries, 4), 0) << path;
}

// ---- state -----------------------------------------------------------------

// db_signature of the loaded rules region, or -1 when none is loaded.
int64_t loaded_signature() {
  // Both conditions are needed: a signature database load sets a root, zarp_empty_root, but no
  // region, and that must read as -1 rather than as the signature of an empty record.
  return zarp_global_root && zarp_rules_region
             ? static_cast<int64_t>(zarp_global_root->db_signature)
             : -1;
}

// The first id of a version 4 whitelist entry (count byte, then ids), or 0.
uint32_t first_id(zarp_wl_ids ids) {
  // An entry with a count of 0 has no id bytes to read. Since 0 also stands for a null entry, the
  // tests list non-zero ids.
  if (ids == nullptr || *static_cast<const uint8_t *>(ids) == 0) return 0;
  // The id begins one byte into the entry and so may be unaligned, which is why it is not read
  // through a uint32_t pointer. For the ids {7} the entry's bytes are 1, 7, 0, 0, 0.
  return zarp::load_le<uint32_t>(static_cast<const uint8_t *>(ids) + 1);
}

// The whitelist entry of name in the loaded root's map, or null.
zarp_wl_ids entry_of(const char *name) {
  if (zarp_global_root == nullptr) return nullptr;
  // The map is searched directly, not through the whitelist index, so the result can serve as an
  // independent check of what the current script's lookup found.
  const void *slot = map_get_(&zarp_global_root->whitelist.base, name);
  if (slot == nullptr) return nullptr;
  zarp_wl_ids ids;
  // The slot holds a pointer to the ids, not the ids themselves; the pointer is copied out of it.
  std::memcpy(&ids, slot, sizeof ids);
  return ids;
}

// Covers the pointers a load sets and the signature database. The database version is left out
// because the teardown keeps it.
bool copy_is_empty() {
  return zarp_global_root == nullptr && zarp_rules_region == nullptr &&
         zarp_rules_release == nullptr && zarp_func_dict == nullptr &&
         zarp_domain_list == nullptr && zarp_func_dict2 == nullptr &&
         zarp_default_index == nullptr && zarp_fp_targets == nullptr && zarp_pd_db == nullptr;
}

// Lines of /proc/self/maps that name a file under the package directory.
int rules_mappings() {
  // A mapped dump appears here under its file's path, whereas a heap copy does not, so 0 after a
  // teardown means the dump was unmapped.
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(kOpts) != std::string::npos) ++n;
  return n;
}

double load_seconds(const zarp_copy_options *options, int *result) {
  // The steady clock does not jump when the system time is set, so the bounds of the waiting test
  // hold.
  auto start = std::chrono::steady_clock::now();
  *result = zarp_make_global_copy(options);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- a writer holding the lock ------------------------------------------------

// A child process holding an exclusive lock on the lock file for hold_ms
// milliseconds (until it is killed for a negative hold).
class lock_holder {
 public:
  // The lock is taken in a child because fcntl locks belong to a process: one held by the test
  // itself would never block the loader running in it. The constructor returns after the child has
  // reported over the pipe, so a load started afterwards is sure to meet the lock.
  explicit lock_holder(int hold_ms) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      // A write lock needs a descriptor open for writing, unlike the loader's shared lock, which
      // does with O_RDONLY.
      int fd = open(zarp_path_rules_lock, O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // F_SETLK does not wait: if somebody else holds the lock, the child reports 0 and the test
      // fails at once instead of hanging. The zeroed start and length cover the whole file.
      char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
      if (write(fds[1], &ok, 1) != 1) _exit(1);
      if (hold_ms < 0) pause();
      usleep(static_cast<useconds_t>(hold_ms) * 1000);
      // _exit skips the exit handlers and the stdio buffers inherited from the test process. The
      // end of the process also drops the lock, which is what lets a waiting reader go on.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before reporting gives read an end of
    // file, hence locked_ false, instead of blocking it for good.
    close(fds[1]);
    char ok = 0;
    locked_ = read(fds[0], &ok, 1) == 1 && ok == 1;
    close(fds[0]);
  }
  ~lock_holder() {
    kill(pid_, SIGKILL);
    // Once the child has been waited for, its lock is gone, so the next holder or load in the same
    // test does not run into it.
    waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// ---- fixture ---------------------------------------------------------------

class Loader : public ::testing::Test {
 public:
  // Also called by hand at the top of the table-driven loops, so it has to clear whatever the case
  // before left, loaded copy and files alike. The copy is unloaded before its files are removed.
  void SetUp() override {
    zarp_free_global_copy();
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
    scratch_dir::remove_tree(kOpts);
    for (const char *dir :
         {zarp_path_opts_dir, zarp_path_applications_dir, zarp_path_script_rules_dir})
      make_dirs(dir);
    // The part up to and including the last slash is the directory of the primary plain file;
    // /a/b/rules would give /a/b/.
    make_dirs(primary_plain.substr(0, primary_plain.rfind('/') + 1));
    // The loader opens the lock file without O_CREAT, so without this file every read of a plain
    // dump would fail. The tests of that failure unlink it.
    std::ofstream(zarp_path_rules_lock).put('\0');
  }
  void TearDown() override {
    zarp_free_global_copy();
    zarp_set_cur_php_fname(nullptr, nullptr, 0);
    scratch_dir::remove_tree(kOpts);
  }

  // Plain and mapped dump of one location, of signatures plain_sig and
  // mapped_sig, with the given modification seconds; a missing time makes no
  // file.
  void write_rules(bool primary, std::optional<time_t> plain_time,
                   std::optional<time_t> mapped_time, uint64_t plain_sig, uint64_t mapped_sig) {
    const std::string &plain = primary ? primary_plain : secondary_plain;
    const std::string &mapped = primary ? primary_mapped : secondary_mapped;
    // The two dumps get different signatures so that loaded_signature can tell which one was
    // loaded. Times are set after each write, so the order of writing has no influence on the
    // choice.
    if (mapped_time) {
      write_mapped(region(mapped_sig), mapped);
      set_mtime(mapped, *mapped_time);
    }
    if (plain_time) {
      write_plain(region(plain_sig), plain);
      set_mtime(plain, *plain_time);
    }
  }

  const std::string primary_plain = zarp_path_rules_primary;
  const std::string primary_mapped = zarp_path_rulesdump_primary;
  const std::string secondary_plain = zarp_path_rules_secondary;
  const std::string secondary_mapped = zarp_path_rulesdump_secondary;
  scratch_dir scratch_{"loader"};
};

// ---- sources and their choice ------------------------------------------------

TEST_F(Loader, SignatureDatabaseIsPreferredWithTheCommonWhitelistInTheEmptyRoot) {
  write_sigdb(zarp_path_pd_db_secondary);
  // A usable plain and mapped dump are present as well, so the load below shows a preference and
  // not a fallback.
  write_rules(true, 1000, 1000, 1, 2);
  write_whitelist(zarp_path_rules_whitelist, {{"/var/www/a.php", {7}}});

  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  EXPECT_EQ(zarp_get_database_version(), 1);
  // There is no region to hold a root record, so the process-wide empty one serves; the rules
  // pointers stay null and just its whitelist is filled.
  EXPECT_EQ(zarp_get_global_data(), &zarp_empty_root);
  EXPECT_EQ(zarp_rules_region, nullptr);
  EXPECT_EQ(zarp_func_dict, nullptr);
  EXPECT_EQ(zarp_default_index, nullptr);
  EXPECT_EQ(zarp_fp_targets, nullptr);
  EXPECT_NE(zarp_pd_db, nullptr);
  // zarp_make_global_copy writes this path for rules files alone, so here it must have been set
  // while the signature database was opened.
  EXPECT_STREQ(zarp_get_current_db_path(), zarp_path_pd_db_secondary);
  EXPECT_EQ(first_id(entry_of("/var/www/a.php")), 7u);

  zarp_free_global_copy();
  EXPECT_TRUE(copy_is_empty());
  // The teardown zeroes the root record in place. This one is static and outlives the copy, so a
  // node count left in it would be visible here.
  EXPECT_EQ(zarp_empty_root.whitelist.base.nnodes, 0u);
  EXPECT_EQ(zarp_get_database_version(), 1);  // kept by the teardown
}

// The plain files decide the location first, the secondary winning when strictly later; then the
// dump of that location alone is considered. With primary 1000/1000 and secondary 1001 without a
// dump the result is signature 3: the primary's dump is not used, though it is fresh for its own
// plain file.
TEST_F(Loader, UsualFilesAreChosenByModificationSecond) {
  // Signatures: primary plain 1, its dump 2; secondary plain 3, its dump 4.
  struct choice {
    const char *name;
    std::optional<time_t> p_plain, p_mapped, s_plain, s_mapped;
    int64_t expected_sig;
    bool primary_path;
  } cases[] = {
      {"dump of the same second is mapped", 1000, 1000, {}, {}, 2, true},
      {"newer dump is mapped", 1000, 1001, {}, {}, 2, true},
      {"older dump gives way to the plain file", 1000, 999, {}, {}, 1, true},
      {"no dump: the plain file", 1000, {}, {}, {}, 1, true},
      {"newer secondary with its dump", 1000, 1000, 1001, 1001, 4, false},
      {"newer secondary without a dump", 1000, 1000, 1001, {}, 3, false},
      {"plain files of the same second: primary", 1000, 1000, 1000, 1000, 2, true},
      {"older secondary: primary", 1001, 1001, 1000, 1000, 2, true},
      {"only the secondary", {}, {}, 1000, 1000, 4, false},
  };
  for (const choice &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the previous case; a leftover dump would otherwise change the choice in
    // cases that expect none.
    SetUp();
    write_rules(true, c.p_plain, c.p_mapped, 1, 2);
    write_rules(false, c.s_plain, c.s_mapped, 3, 4);
    ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
    EXPECT_EQ(zarp_get_database_version(), 0);
    EXPECT_EQ(loaded_signature(), c.expected_sig);
    // The dumps carry the even signatures 2 and 4, the plain files the odd 1 and 3, so parity
    // gives the expected release function.
    bool mapped = c.expected_sig % 2 == 0;
    EXPECT_EQ(zarp_rules_release, mapped ? kUnmap : kFree);
    // The reported path is that of the plain file even when its mapped dump was loaded, because
    // the path is copied from the chosen pair before the dump is tried.
    EXPECT_STREQ(zarp_get_current_db_path(),
                 (c.primary_path ? primary_plain : secondary_plain).c_str());
    // The dictionary pointers point into the loaded root itself, so they become invalid together
    // with the region.
    EXPECT_EQ(zarp_func_dict, &zarp_global_root->func_dict);
    EXPECT_EQ(zarp_domain_list, &zarp_global_root->domain_black_list);
    EXPECT_EQ(zarp_func_dict2, &zarp_global_root->func_dict2);
    EXPECT_EQ(zarp_default_index, &zarp_global_root->default_index);
    EXPECT_EQ(zarp_fp_targets, &zarp_global_root->fp_targets);
    zarp_free_global_copy();
    EXPECT_TRUE(copy_is_empty());
    EXPECT_EQ(rules_mappings(), 0);
  }
}

TEST_F(Loader, RulesPathReadsThatPlainDumpAndSkipsTheSignatureDatabase) {
  // This database would win a load without a rules path. With one, the loader returns before it
  // tries the database, so zarp_pd_db stays null below.
  write_sigdb(zarp_path_pd_db_primary);
  std::string path = scratch_.file("given.rules");
  write_plain(region(9), path);
  zarp_copy_options options = {path.c_str(), "t1"};
  ASSERT_EQ(zarp_make_global_copy(&options), zarp_copy_loaded);
  EXPECT_EQ(loaded_signature(), 9);
  EXPECT_EQ(zarp_rules_release, kFree);
  EXPECT_EQ(zarp_pd_db, nullptr);
  EXPECT_STREQ(zarp_get_cur_tenant(), "t1");
}

// ---- failures ----------------------------------------------------------------

TEST_F(Loader, FailuresTearTheCopyDown) {
  struct failure {
    const char *name;
    // The lambdas capture nothing, so they convert to plain function pointers; the fixture reaches
    // them as an argument.
    void (*make)(Loader *);
    int expected;
  } cases[] = {
      {"no rules file", [](Loader *) {}, zarp_copy_failed},
      {"mapped dump without its plain file",
       [](Loader *t) { t->write_rules(true, {}, 1000, 1, 2); }, zarp_copy_failed},
      {"damaged plain dump",
       [](Loader *t) { std::ofstream(t->primary_plain) << "not a rules dump"; }, zarp_copy_failed},
      {"plain dump without a root record",
       [](Loader *t) { ASSERT_EQ(rb::write_plain_dump(rb::rootless_desc{}, t->primary_plain), 0); },
       zarp_copy_no_root},
      {"mapped dump without a root record",
       [](Loader *t) {
         // A mapped dump is made from a plain one, which is staged in the scratch directory first.
         std::string staged = t->scratch_.file("rootless");
         ASSERT_EQ(rb::write_plain_dump(rb::rootless_desc{}, staged), 0);
         ASSERT_EQ(rb::write_mapped_dump(staged, t->primary_mapped), 0);
         // The plain file has to exist too: a location is chosen by its plain file, and a dump
         // without one is not looked at, as the case above shows.
         ASSERT_EQ(rb::write_plain_dump(rb::rootless_desc{}, t->primary_plain), 0);
         // Equal seconds make the dump fresh, so the result comes from the mapped region and not
         // from the plain file, which has no root either.
         set_mtime(t->primary_plain, 1000);
         set_mtime(t->primary_mapped, 1000);
       },
       zarp_copy_no_root},
      {"no lock file for the plain dump",
       [](Loader *t) {
         // Without a mapped dump the plain file has to be read, and that needs the lock. With a
         // fresh dump the missing lock file would go unnoticed.
         t->write_rules(true, 1000, {}, 1, 2);
         unlink(zarp_path_rules_lock);
       },
       zarp_copy_failed},
  };
  for (const failure &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A copy still loaded is torn down too.
    std::string earlier = scratch_.file("earlier.rules");
    // The loader does not unload at its start; the failing path itself calls the teardown. A copy
    // loaded beforehand makes that call observable.
    write_plain(region(5), earlier);
    zarp_copy_options options = {earlier.c_str(), nullptr};
    ASSERT_EQ(zarp_make_global_copy(&options), zarp_copy_loaded);
    // The case's files are made after the earlier copy is loaded, since the last case removes the
    // lock file that the earlier load needs.
    c.make(this);
    EXPECT_EQ(zarp_make_global_copy(nullptr), c.expected);
    EXPECT_TRUE(copy_is_empty());
    // For the mapped dump without a root this also shows that the rejected region was released: it
    // never became zarp_rules_region, so the teardown could not do it.
    EXPECT_EQ(rules_mappings(), 0);
  }
}

TEST_F(Loader, RulesPathLockFailuresLeaveTheCopyAsItWas) {
  write_sigdb(zarp_path_pd_db_primary);
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  ASSERT_EQ(zarp_get_database_version(), 1);
  // Comparing the pointer after the failed load shows that the database was neither closed nor
  // opened again.
  const uint8_t *db = zarp_pd_db;

  std::string path = scratch_.file("given.rules");
  write_plain(region(9), path);
  // A rules path returns on a lock failure before use_region is reached, so nothing is torn down,
  // in contrast to the usual files.
  unlink(zarp_path_rules_lock);
  zarp_copy_options options = {path.c_str(), "t1"};
  EXPECT_EQ(zarp_make_global_copy(&options), zarp_copy_no_lock_file);
  EXPECT_EQ(zarp_get_global_data(), &zarp_empty_root);
  EXPECT_EQ(zarp_pd_db, db);
  EXPECT_EQ(zarp_rules_region, nullptr);
  // The tenant and the database version are set before the lock is tried.
  EXPECT_STREQ(zarp_get_cur_tenant(), "t1");
  EXPECT_EQ(zarp_get_database_version(), 0);
}

// A shared lock wait cut short by a signal is a failed lock: result 4 with a
// rules path (the copy unchanged), 2 for the usual files (torn down).
TEST_F(Loader, SignalDuringTheLockWaitFailsTheLock) {
  write_rules(true, 1000, 1000, 1, 2);
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  void *region_before = zarp_rules_region;
  // Holds the lock until the destructor kills the child, so the signal alone can end the loader's
  // wait.
  lock_holder writer(-1);
  ASSERT_TRUE(writer.locked());

  struct sigaction sa {
  }, old{};
  // The default action of SIGALRM would end the process. A handler that does nothing lets fcntl
  // return with an error instead.
  sa.sa_handler = [](int) {};
  sigaction(SIGALRM, &sa, &old);  // no SA_RESTART: the wait ends with EINTR
  auto interrupt_soon = [] {
    itimerval t{};
    // Fires once after 100 ms, since the interval stays zero. That leaves the load time to reach
    // the lock wait; each load needs its own call.
    t.it_value.tv_usec = 100 * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
  };

  std::string path = scratch_.file("given.rules");
  write_plain(region(9), path);
  zarp_copy_options options = {path.c_str(), nullptr};
  interrupt_soon();
  EXPECT_EQ(zarp_make_global_copy(&options), zarp_copy_no_lock);
  // The mapped region loaded at the start is still in place, with signature 2.
  EXPECT_EQ(zarp_rules_region, region_before);
  EXPECT_EQ(loaded_signature(), 2);

  zarp_free_global_copy();
  set_mtime(primary_mapped, 999);  // older than the plain file: read under the lock
  interrupt_soon();
  // For the usual files the result of the locked read is not looked at: the region stays null, and
  // use_region turns that into a teardown and the general failure.
  EXPECT_EQ(zarp_make_global_copy(nullptr), zarp_copy_failed);
  EXPECT_TRUE(copy_is_empty());
  sigaction(SIGALRM, &old, nullptr);
}

TEST_F(Loader, PlainDumpReadersWaitForTheWriterAndMappedDumpReadersDoNot) {
  // Seconds the writer holds the lock. The bounds below are 0.2 s for a load that does not wait
  // and 0.3 s for one that does; the latter is under the full 0.4 s because the child's sleep may
  // begin before the timing does.
  constexpr double kHold = 0.4;
  write_rules(true, 1000, 1000, 1, 2);
  int result = -1;
  {
    lock_holder writer(static_cast<int>(kHold * 1000));
    ASSERT_TRUE(writer.locked());
    EXPECT_LT(load_seconds(nullptr, &result), kHold / 2);
    EXPECT_EQ(result, zarp_copy_loaded);
    EXPECT_EQ(loaded_signature(), 2);
  }
  zarp_free_global_copy();
  // One second older than the plain file, so the same files now lead to the locked read. The first
  // holder is gone by the end of its block, so the next one can take the lock.
  set_mtime(primary_mapped, 999);
  {
    lock_holder writer(static_cast<int>(kHold * 1000));
    ASSERT_TRUE(writer.locked());
    EXPECT_GT(load_seconds(nullptr, &result), kHold * 3 / 4);
    EXPECT_EQ(result, zarp_copy_loaded);
    EXPECT_EQ(loaded_signature(), 1);
  }
}

// A plain dump caught while the builder rewrites it in place.
TEST_F(Loader, PlainDumpCutShortFailsWithoutHarm) {
  std::string whole = scratch_.file("whole.rules");
  write_plain(region(1), whole);
  std::string bytes = scratch_dir::read(whole);
  // Makes sure that the fixed lengths, up to 40, are real cuts and lie inside the buffer.
  ASSERT_GT(bytes.size(), 64u);
  for (size_t len : {size_t{0}, size_t{1}, size_t{20}, size_t{21}, size_t{40}, bytes.size() / 2,
                     bytes.size() - 1}) {
    SCOPED_TRACE(len);
    // No mapped dump and no secondary file exist, so the cut file is the one source and each load
    // must fail rather than fall back.
    std::ofstream(primary_plain, std::ios::binary | std::ios::trunc).write(bytes.data(), len);
    EXPECT_EQ(zarp_make_global_copy(nullptr), zarp_copy_failed);
    EXPECT_TRUE(copy_is_empty());
  }
}

TEST_F(Loader, MappedDumpThatCannotBeUsedGivesWayToThePlainFile) {
  write_rules(true, 1000, 1000, 1, 2);
  std::string dump = scratch_dir::read(primary_mapped);
  ASSERT_GE(dump.size(), sizeof(brp_mmap_dump_header));
  // The address at which the dump wants to be placed is read from its header, to be occupied
  // before the load.
  uint64_t base = zarp::load_le<uint64_t>(dump.data() + offsetof(brp_mmap_dump_header, base));

  // Its address taken in this process.
  void *taken = mmap(reinterpret_cast<void *>(base), 4096, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE makes mmap fail rather than replace a mapping already there. A kernel that
  // does not know the flag treats the address as a hint, so the result is compared with base. One
  // occupied page is enough to keep the dump from being placed.
  ASSERT_EQ(taken, reinterpret_cast<void *>(base));
  EXPECT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  EXPECT_EQ(loaded_signature(), 1);
  EXPECT_EQ(zarp_rules_release, kFree);
  zarp_free_global_copy();
  // Frees the address again, so that the next part fails for the dump's length and not for its
  // place.
  munmap(taken, 4096);

  // Cut short.
  std::ofstream(primary_mapped, std::ios::binary | std::ios::trunc).write(dump.data(), 40);
  // The same second as the plain file, so the dump is not turned down for its age.
  set_mtime(primary_mapped, 1000);
  EXPECT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  EXPECT_EQ(loaded_signature(), 1);
}

// ---- whitelist and the current script ------------------------------------------

TEST_F(Loader, AppIdChoosesTenantAndWhitelist) {
  write_rules(true, 1000, 1000, 1, 2);
  write_whitelist(zarp_path_rules_whitelist, {{"/common.php", {1}}});
  write_whitelist(std::string(zarp_path_applications_dir) + "app1_rules_whitelist",
                  {{"/app1.php", {2}}});
  const std::string long_id(256, 'a');
  struct app_case {
    const char *name;
    bool with_options;
    const char *app_id;
    const char *tenant;
    const char *listed;  // the script whose entry is loaded, or null for none
  } cases[] = {
      {"no options", false, nullptr, "", "/common.php"},
      {"null app id", true, nullptr, "", "/common.php"},
      {"no application", true, "-1", "", "/common.php"},
      {"empty app id", true, "", "", "/common.php"},
      {"app id of 256 characters", true, long_id.c_str(), "", "/common.php"},
      {"application whitelist", true, "app1", "app1", "/app1.php"},
      {"application without a whitelist", true, "app2", "app2", nullptr},
  };
  for (const app_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant left from before, so that the cases expecting an empty one show that the load
    // resets it.
    zarp_set_tenant("earlier");
    zarp_copy_options options = {nullptr, c.app_id};
    ASSERT_EQ(zarp_make_global_copy(c.with_options ? &options : nullptr), zarp_copy_loaded);
    EXPECT_STREQ(zarp_get_cur_tenant(), c.tenant);
    // For app2 the count is 0: a usable id whose whitelist file is missing gives an empty map, not
    // the common whitelist.
    EXPECT_EQ(zarp_global_root->whitelist.base.nnodes, c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_NE(entry_of(c.listed), nullptr);
    }
    // The files serve all the cases unchanged, so unloading is enough between them and SetUp is
    // not called again.
    zarp_free_global_copy();
  }
}

TEST_F(Loader, ScriptEntryIsFoundAgainAfterANewLoadOnlyWithForce) {
  write_rules(true, 1000, 1000, 1, 2);
  write_whitelist(zarp_path_rules_whitelist, {{"/var/www/a.php", {11}}});
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  // The suffix that PHP adds for evaluated code is cut off before the lookup, so the entry of the
  // enclosing script is found.
  zarp_set_cur_php_fname("/var/www/a.php(3) : eval()'d code", nullptr, 0);
  EXPECT_STREQ(zarp_get_cur_php_fname(), "/var/www/a.php");
  zarp_wl_ids first = zarp_cur_wl_ids;
  EXPECT_EQ(first_id(first), 11u);
  // Found through the index built at the end of the load.
  EXPECT_EQ(zarp::loaded_whitelist_index().map, &zarp_global_root->whitelist.base);

  // The next whitelist places the entry elsewhere in the buffer.
  zarp_free_global_copy();
  // The extra name comes first to move the script's record, so a pointer kept from the old image
  // would lead to the wrong ids.
  write_whitelist(zarp_path_rules_whitelist, {{"/other.php", {5}}, {"/var/www/a.php", {22}}});
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  // The teardown forgot the entry: it pointed into the old image, where the
  // new file now puts /other.php's record.
  zarp_set_cur_php_fname("/var/www/a.php", nullptr, 0);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);  // the same name: nothing looked up
  // A non-zero last argument forces the lookup although the name has not changed.
  zarp_set_cur_php_fname("/var/www/a.php", nullptr, 1);
  EXPECT_NE(zarp_cur_wl_ids, first);
  EXPECT_EQ(first_id(zarp_cur_wl_ids), 22u);
  EXPECT_EQ(zarp_cur_wl_ids, entry_of("/var/www/a.php"));

  zarp_free_global_copy();
  EXPECT_EQ(zarp::loaded_whitelist_index().map, nullptr);
  zarp_set_cur_php_fname("/var/www/a.php", nullptr, 1);
  EXPECT_EQ(zarp_cur_wl_ids, nullptr);  // no root record loaded
}

// ---- byte-order conversion -------------------------------------------------------

// The patterns of a mapped dump are given the other byte order's magic number
// and flags word; the load must swap back exactly the listed ones.
TEST_F(Loader, ListedPatternsAreBroughtToHostByteOrder) {
  auto re = [](const char *source, std::optional<int32_t> size = {}) {
    return rb::regex{.source = source, .size_field = size};
  };
  auto pattern_test = [&](uint32_t kind, const char *source, std::optional<int32_t> size = {}) {
    return rb::value_test_desc{.kind = kind, .pattern = re(source, size)};
  };
  // The region holds patterns on the different routes the conversion could take: parameter list,
  // rule, value tests, rule chain, own index and default index. Those with size 0, a test of the
  // text kind and the script test are there to be left alone.
  rb::rules_region_desc d;
  d.param_patterns = {{re("pp0")}, {re("pp1", 0)}};
  rb::rule_desc rule{.id = 1, .pattern = re("main")};
  rule.param_test = pattern_test(zarp_test_pattern, "param");
  // Has a pattern although its kind is text, to show that the kind decides and not the presence of
  // a pattern.
  rule.param0_test = pattern_test(zarp_test_text, "param0-text-kind");
  rule.param1_test = pattern_test(zarp_test_pattern, "param1-size-0", 0);
  rule.script_test = {.kind = zarp_test_pattern, .pattern = re("script")};
  rule.index.entries = {{"a", {rb::rule_desc{.id = 2, .pattern = re("own-chain")}}}};
  d.rules = {rule, rb::rule_desc{.id = 3, .pattern = re("second-rule")}};
  d.default_index.entries = {{"b",
                              {rb::rule_desc{.id = 4, .pattern = re("default-chain")},
                               rb::rule_desc{.id = 5, .pattern = re("size-0", 0)}}}};
  write_plain(d, primary_plain);
  write_mapped(d, primary_mapped);
  set_mtime(primary_plain, 1000);
  set_mtime(primary_mapped, 1000);

  // Where each pattern lies in the file, and whether the load converts it.
  struct listed {
    const char *name;
    void *pattern;
    bool converted;
  };
  // This first load, of the unmodified dump, serves to learn where the patterns lie.
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  ASSERT_EQ(zarp_rules_release, kUnmap);
  const zarp_global_data *root = zarp_global_root;
  const zarp_rule *r = root->rules;
  // Each index was given a single key, so its rules are taken from chain 0.
  const zarp_rule *own = r->index.chains[0];
  const zarp_rule *dflt = root->default_index.chains[0];
  std::vector<listed> patterns = {
      {"param pattern", root->param_patterns->pattern, true},
      {"param pattern of size 0", root->param_patterns->next->pattern, false},
      {"rule", r->pattern, true},
      {"param test", r->param_test.pattern, true},
      {"param0 test of kind 1", r->param0_test.pattern, false},
      {"param1 test of size 0", r->param1_test.pattern, false},
      {"script test", r->script_test.pattern, false},
      {"own index chain", own->pattern, true},
      {"second rule", r->next->pattern, true},
      {"default index chain", dflt->pattern, true},
      {"default index chain, size 0", dflt->next->pattern, false},
  };
  // A position in the file is the distance from the region's start plus the header, because the
  // region follows the header in the dump. A pattern 512 bytes into the region lies at header size
  // + 512.
  std::vector<uint64_t> offsets;
  for (const listed &p : patterns)
    offsets.push_back(static_cast<uint64_t>(static_cast<char *>(p.pattern) -
                                            static_cast<char *>(zarp_rules_region)) +
                      sizeof(brp_mmap_dump_header));
  // From here on the pointers in patterns lead into an unmapped region; they are not followed
  // until the second load has placed the dump at the same address.
  zarp_free_global_copy();

  // The image's magic number (first word) and flags (fourth word).
  constexpr uint32_t kMagic = 0x50435245;  // "PCRE"
  constexpr size_t kFlags = 12;
  int fd = open(primary_mapped.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (uint64_t off : offsets) {
    uint32_t words[4];
    ASSERT_EQ(pread(fd, words, sizeof words, static_cast<off_t>(off)), 16);
    // Confirms that the computed offset really hits a compiled pattern before anything is written
    // there.
    ASSERT_EQ(words[0], kMagic);
    // The magic 0x50435245 becomes 0x45524350. The flags are words[3], as 12 / 4 = 3; the other
    // words stay in host order.
    uint32_t swapped[2] = {__builtin_bswap32(words[0]), __builtin_bswap32(words[kFlags / 4])};
    ASSERT_EQ(pwrite(fd, &swapped[0], 4, static_cast<off_t>(off)), 4);
    ASSERT_EQ(pwrite(fd, &swapped[1], 4, static_cast<off_t>(off + kFlags)), 4);
  }
  close(fd);
  // Writing moved the modification time; it is put back to the second of the plain file.
  set_mtime(primary_mapped, 1000);

  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  // Without this check a fallback to the plain file, whose patterns were never swapped, could be
  // mistaken for a conversion.
  ASSERT_EQ(zarp_rules_release, kUnmap);
  for (const listed &p : patterns) {
    SCOPED_TRACE(p.name);
    uint32_t magic = zarp::load_le<uint32_t>(p.pattern);
    // A pattern the load passes over must still have the swapped magic, so converting too much
    // fails just as converting too little does.
    EXPECT_EQ(magic, p.converted ? kMagic : __builtin_bswap32(kMagic));
  }
}

// PCRE's conversion of an image already in host order only clears its
// tables pointer; the loader leaves images whose pointer is null untouched.
TEST_F(Loader, HostOrderPatternGetsItsTablesPointerCleared) {
  // Where the tables pointer lies in a compiled image of the linked PCRE.
  constexpr size_t kTables = 48;
  const unsigned char *tables = pcre_maketables();
  const char *error = nullptr;
  int error_at = 0;
  // Compiled with tables of its own, so that PCRE records their address in the image; with the
  // built-in tables it would store null. Finding the address at kTables proves the offset for the
  // linked library before the test relies on it.
  pcre *probe = pcre_compile("a", 0, &error, &error_at, tables);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(zarp::load_le<uint64_t>(reinterpret_cast<char *>(probe) + kTables),
            reinterpret_cast<uintptr_t>(tables));
  pcre_free(probe);
  pcre_free(const_cast<unsigned char *>(tables));

  write_rules(true, 1000, 1000, 1, 2);
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  ASSERT_EQ(zarp_rules_release, kUnmap);
  // File position of the first rule's tables pointer: its distance from the region's start, plus
  // the header, plus the field's offset in the image.
  const off_t at = static_cast<char *>(zarp_global_root->rules->pattern) -
                   static_cast<char *>(zarp_rules_region) + sizeof(brp_mmap_dump_header) + kTables;
  zarp_free_global_copy();

  int fd = open(primary_mapped.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // It has to be non-null, or the loader would leave the image alone and the zero expected below
  // would prove nothing.
  const uint64_t stale = 0x7f0000001000;  // a writer's tables pointer
  ASSERT_EQ(pwrite(fd, &stale, sizeof stale, at), 8);
  close(fd);
  set_mtime(primary_mapped, 1000);
  ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
  ASSERT_EQ(zarp_rules_release, kUnmap);
  EXPECT_EQ(
      zarp::load_le<uint64_t>(static_cast<char *>(zarp_global_root->rules->pattern) + kTables), 0u);
}

// ---- teardown ------------------------------------------------------------------

TEST_F(Loader, LoadAndTeardownThousandTimesLeaveNothingBehind) {
  struct source {
    const char *name;
    void (*make)(Loader *);
  } sources[] = {
      {"mapped dump", [](Loader *t) { t->write_rules(true, 1000, 1000, 1, 2); }},
      {"plain dump", [](Loader *t) { t->write_rules(true, 1000, {}, 1, 2); }},
      {"signature database", [](Loader *) { write_sigdb(zarp_path_pd_db_primary); }},
  };
  for (const source &s : sources) {
    SCOPED_TRACE(s.name);
    SetUp();
    s.make(this);
    // The entry with the empty name is the global one, which gives the final check of
    // zarp_wl_global something to clear.
    write_whitelist(zarp_path_rules_whitelist, {{"/a.php", {1}}, {"", {2}}});
    // One load first, so that buffers kept for the process exist before.
    ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
    zarp_free_global_copy();
    // Taken with nothing loaded, the same state as after the loop, so any difference comes from
    // the repeated loads.
    std::multiset<std::string> before = process_resources();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(zarp_make_global_copy(nullptr), zarp_copy_loaded);
      zarp_free_global_copy();
    }
    EXPECT_EQ(process_resources(), before);
    EXPECT_TRUE(copy_is_empty());
    // This pointer led into the whitelist's buffer and is not among those copy_is_empty looks at.
    EXPECT_EQ(zarp_wl_global, nullptr);
  }
}

}  // namespace
