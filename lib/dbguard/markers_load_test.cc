// Loading the markers file: attribute and ownership checks on real files, the
// attribute cache, the warning flag, the busy flag, going back to the built-in
// set, and keeping the active set when a reload yields the same set again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "lib/dbguard/dbguard_test_support.h"
#include "lib/util/failing_alloc.h"
#include "tests/support/allocation_sweep.h"
#include "tests/support/scratch_dir.h"

namespace zarp {
namespace {

using zarp::testing::allocation_hook_scope;
using zarp::testing::failing_allocations;
using zarp::testing::scratch_dir;

const std::string kGood =
    "# site markers\nzarp-db-markers 1\neval(\n<Script\nxyzzy\n"
    "exclude option_name _transient_x\n";

constexpr uint32_t kNone = ZARP_MARKERS_SOURCE_NONE;
constexpr uint32_t kBuiltin = ZARP_MARKERS_SOURCE_BUILTIN;
constexpr uint32_t kFile = ZARP_MARKERS_SOURCE_FILE;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;  // the sanitizer's allocator is not in mallinfo2
#else
constexpr bool kGlibcHeap = true;
#endif

// Wrapped allocations since the last reset (the library's own, through the
// link-time seam).
std::atomic<int> g_allocs{0};
void count_allocation(size_t) { g_allocs.fetch_add(1); }

bool has(std::string_view text) { return zarp_sql_has_marker(text.data(), text.size()) == 1; }

zarp_markers_info info() {
  zarp_markers_info i;
  zarp_db_markers_info(&i);
  return i;
}

// Source, last status, literal count and exclude count, in that order.
using fields = std::array<uint32_t, 4>;
fields info_fields() {
  zarp_markers_info i = info();
  return {i.source, i.status, i.literal_count, i.exclude_count};
}

// Sets the file's modification time to `second` (a new attribute set, same bytes).
bool touch(const std::string &path, time_t second) {
  const struct timespec times[2] = {{second, 0}, {second, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

class MarkersLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    zarp_db_markers_shutdown();
    ASSERT_EQ(zarp_db_markers_startup(nullptr), ZARP_MARKERS_NO_FILE);
  }
  void TearDown() override { zarp_db_markers_shutdown(); }
  int reload() { return zarp_db_markers_reload(path_.c_str()); }
  bool root() const { return ::geteuid() == 0; }

  scratch_dir dir_{"dbguard_load"};
  std::string path_ = dir_.file("markers");
};

TEST_F(MarkersLoad, StartupMakesTheBuiltinSetActive) {
  EXPECT_EQ(info_fields(), (fields{kBuiltin, ZARP_MARKERS_NO_FILE, 8, 1}));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_EQ(zarp_db_markers_reload(nullptr), ZARP_MARKERS_NO_FILE);
  zarp_db_markers_info(nullptr);  // ignored
}

TEST_F(MarkersLoad, ValidFileReplacesTheBuiltinSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_EQ(info_fields(), (fields{kFile, ZARP_MARKERS_OK, 3, 1}));
  EXPECT_TRUE(has("select xyzzy"));
  EXPECT_TRUE(has("<SCRIPT>"));
  EXPECT_FALSE(has("base64_decode(x)"));  // the file lists everything it wants
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
}

TEST_F(MarkersLoad, StartupWithAPathReturnsTheLoadStatus) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  zarp_db_markers_shutdown();
  EXPECT_EQ(zarp_db_markers_startup(path_.c_str()), ZARP_MARKERS_OK);
  EXPECT_EQ(info().source, kFile);
  zarp_db_markers_shutdown();
  EXPECT_EQ(zarp_db_markers_startup(dir_.file("absent").c_str()), ZARP_MARKERS_NO_FILE);
  EXPECT_EQ(info().source, kBuiltin);
}

TEST_F(MarkersLoad, RefusesFilesByTypeOwnerModeAndSize) {
  if (!root()) GTEST_SKIP() << "needs root to chown and to own the files";
  struct Case {
    const char *name;
    int status;
    void (*prepare)(const std::string &path, const scratch_dir &dir);
  };
  const Case cases[] = {
      {"owned by another user", ZARP_MARKERS_NOT_ROOT,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"group-writable", ZARP_MARKERS_WRITABLE,
       [](const std::string &p, const scratch_dir &) { ASSERT_TRUE(write_file(p, kGood, 0664)); }},
      {"world-writable", ZARP_MARKERS_WRITABLE,
       [](const std::string &p, const scratch_dir &) { ASSERT_TRUE(write_file(p, kGood, 0646)); }},
      {"symbolic link to a valid file", ZARP_MARKERS_NOT_REGULAR,
       [](const std::string &p, const scratch_dir &d) {
         ASSERT_TRUE(write_file(d.file("real"), kGood));
         ASSERT_EQ(::symlink(d.file("real").c_str(), p.c_str()), 0);
       }},
      {"directory", ZARP_MARKERS_NOT_REGULAR,
       [](const std::string &p, const scratch_dir &) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"FIFO", ZARP_MARKERS_NOT_REGULAR,
       [](const std::string &p, const scratch_dir &) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"larger than 32768 bytes", ZARP_MARKERS_TOO_LARGE,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(32769 - kGood.size(), '#')));
       }},
      {"exactly 32768 bytes", ZARP_MARKERS_OK,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(32768 - kGood.size(), '#')));
       }},
      {"contains a NUL byte", ZARP_MARKERS_NUL_BYTE,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood + std::string("a\0b\n", 4)));
       }},
      {"socket", ZARP_MARKERS_NOT_REGULAR,
       [](const std::string &p, const scratch_dir &) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
      // When several faults apply, the first check in the order type, owner,
      // mode, size, content decides.
      {"owned by another user and group-writable", ZARP_MARKERS_NOT_ROOT,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood, 0664));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"group-writable and larger than 32768 bytes", ZARP_MARKERS_WRITABLE,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(40000, '#'), 0664));
       }},
      {"larger than 32768 bytes with a NUL byte", ZARP_MARKERS_TOO_LARGE,
       [](const std::string &p, const scratch_dir &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(40000, '\0')));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir("dbguard_refuse");  // short: a socket path has at most 107 bytes
    const std::string path = dir.file("m");
    zarp_db_markers_shutdown();
    ASSERT_EQ(zarp_db_markers_startup(nullptr), ZARP_MARKERS_NO_FILE);
    c.prepare(path, dir);
    EXPECT_EQ(zarp_db_markers_reload(path.c_str()), c.status);
    bool ok = c.status == ZARP_MARKERS_OK;
    EXPECT_EQ(info().source, ok ? kFile : kBuiltin);  // a failure keeps the built-in set
    EXPECT_EQ(zarp_db_markers_take_warning(), ok ? 0 : 1);
    EXPECT_EQ(info().status, static_cast<uint32_t>(c.status));
  }
}

TEST_F(MarkersLoad, PathFaultsGiveNoFileOrCannotBeOpened) {
  ASSERT_TRUE(write_file(dir_.file("plain"), kGood));
  EXPECT_EQ(zarp_db_markers_reload(dir_.file("absent").c_str()), ZARP_MARKERS_NO_FILE);
  EXPECT_EQ(zarp_db_markers_reload(dir_.file("plain/below").c_str()),
            ZARP_MARKERS_NO_FILE);               // ENOTDIR
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);  // "no file" never warns
  std::string too_long = dir_.file(std::string(300, 'n'));
  EXPECT_EQ(zarp_db_markers_reload(too_long.c_str()), ZARP_MARKERS_CANNOT_OPEN);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);
}

TEST_F(MarkersLoad, SizeThatDisagreesWithTheBytesReadIsAReadError) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  // A proc file reports size 0 but reads back text.
  const char *proc = "/proc/self/status";
  struct stat st;
  if (::lstat(proc, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) GTEST_SKIP();
  EXPECT_EQ(zarp_db_markers_reload(proc), ZARP_MARKERS_READ_ERROR);
  EXPECT_EQ(info().source, kBuiltin);
}

TEST_F(MarkersLoad, PermissionAndContentFailuresAreRemembered) {
  if (!root()) GTEST_SKIP() << "needs root to chown";
  struct Case {
    const char *name;
    std::string content;
    mode_t mode;
    bool foreign_owner;
    int status;
  };
  const Case cases[] = {
      {"owned by another user", kGood, 0644, true, ZARP_MARKERS_NOT_ROOT},
      {"group-writable", kGood, 0664, false, ZARP_MARKERS_WRITABLE},
      {"larger than 32768 bytes", kGood + std::string(40000, '#'), 0644, false,
       ZARP_MARKERS_TOO_LARGE},
      {"contains a NUL byte", std::string("zarp-db-markers 1\n\0\n", 20), 0644, false,
       ZARP_MARKERS_NUL_BYTE},
      {"no literals", "zarp-db-markers 1\n", 0644, false, ZARP_MARKERS_NO_LITERALS},
  };
  allocation_hook_scope counting(count_allocation);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path_, c.content, c.mode));
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(reload(), c.status);
    EXPECT_EQ(zarp_db_markers_take_warning(), 1);
    // The unchanged file is neither opened nor read again: same status, no
    // allocation, no second warning.
    g_allocs = 0;
    EXPECT_EQ(reload(), c.status);
    EXPECT_EQ(g_allocs, 0);
    EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  }
}

TEST_F(MarkersLoad, OutOfMemoryIsRetriedOnTheNextReload) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  // The set's record, then the read buffer.
  for (int successes : {0, 1}) {
    SCOPED_TRACE(successes);
    {
      failing_allocations fail(successes);
      EXPECT_EQ(reload(), ZARP_MARKERS_NO_MEMORY);
    }
    EXPECT_EQ(info().source, kBuiltin);
    EXPECT_EQ(zarp_db_markers_take_warning(), successes == 0 ? 1 : 0);  // once per new status
  }
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);  // the cache was invalidated
}

// Replacing a file set with memory failing at each allocation in turn: every
// failed attempt reports status 17, keeps the file set and its counts, and
// leaves the cache invalid so that the attempt after it reads the file again.
TEST_F(MarkersLoad, ReplacementWithoutMemoryKeepsTheFileSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  const fields before = info_fields();
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nplugh\n"));
  int status = -1;
  zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
      zarp::testing::sweep_mode::fail_rest, nullptr, [&] { status = reload(); },
      [&](const zarp::testing::sweep_step &step) {
        if (!step.failed) return;
        EXPECT_EQ(status, ZARP_MARKERS_NO_MEMORY);
        fields now = info_fields();
        now[1] = before[1];
        EXPECT_EQ(now, before);
        EXPECT_TRUE(has("select xyzzy"));
        EXPECT_FALSE(has("select plugh"));
      });
  EXPECT_EQ(r.sites, 2);  // the new set, the read buffer
  EXPECT_EQ(status, ZARP_MARKERS_OK);
  EXPECT_TRUE(has("select plugh"));
  EXPECT_FALSE(has("select xyzzy"));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);  // cleared by the good load
}

TEST_F(MarkersLoad, FailedReplacementKeepsTheFileSetAndWarnsOnce) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n bad\n"));
  EXPECT_EQ(reload(), ZARP_MARKERS_BLANK_EDGE);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_TRUE(has("xyzzy"));  // the previous file set is still active
  EXPECT_EQ(info().source, kFile);

  // Unchanged file: same status, no read (no allocation), no new warning.
  {
    allocation_hook_scope counting(count_allocation);
    g_allocs = 0;
    EXPECT_EQ(reload(), ZARP_MARKERS_BLANK_EDGE);
    EXPECT_EQ(g_allocs, 0);
  }
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);

  // Another file with the same fault does not warn again; a new fault does.
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nbad \n"));
  EXPECT_EQ(reload(), ZARP_MARKERS_BLANK_EDGE);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n"));
  EXPECT_EQ(reload(), ZARP_MARKERS_NO_LITERALS);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);

  // A new good file is loaded and clears a pending warning.
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 2\n"));
  EXPECT_EQ(reload(), ZARP_MARKERS_BAD_HEADER);
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nplugh\n"));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_TRUE(has("plugh"));
  EXPECT_FALSE(has("xyzzy"));
}

TEST_F(MarkersLoad, ReloadOfTheSameSetKeepsTheActiveSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  const published_set *first = marker_set_active();
  struct Case {
    const char *name;
    std::string content;  // empty: only the modification time changes
  };
  const Case cases[] = {
      {"touched", ""},
      {"same bytes written again", kGood},
      {"a comment and a blank line added", kGood + "\n# more\n"},
      {"letter case and line ends changed",
       "zarp-db-markers 1\r\nEVAL(\r\n<script\r\nXYZZY\r\nexclude option_name _transient_x\r\n"},
  };
  time_t second = 1000000000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) {
      ASSERT_TRUE(write_file(path_, c.content));
    }
    ASSERT_TRUE(touch(path_, ++second));
    EXPECT_EQ(reload(), ZARP_MARKERS_OK);
    EXPECT_EQ(marker_set_active(), first);
    EXPECT_EQ(info_fields(), (fields{kFile, ZARP_MARKERS_OK, 3, 1}));
  }
  // A failed load in between changes nothing: the same set comes back as the
  // active one, and the success clears the warning.
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n"));
  ASSERT_EQ(reload(), ZARP_MARKERS_NO_LITERALS);
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_EQ(marker_set_active(), first);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  // Another order of the same literals is another record: a new set.
  ASSERT_TRUE(write_file(path_,
                         "zarp-db-markers 1\nxyzzy\neval(\n<script\n"
                         "exclude option_name _transient_x\n"));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_NE(marker_set_active(), first);
  // The built-in set is not compared: a file equal to it is still a file set.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(reload(), ZARP_MARKERS_NO_FILE);
  std::string builtin = "zarp-db-markers 1\n";
  for (std::string_view lit : kBuiltinLiterals) builtin += std::string(lit) + "\n";
  builtin += "exclude option_name _transient_tessary_security_rules_\n";
  ASSERT_TRUE(write_file(path_, builtin));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_EQ(info_fields(), (fields{kFile, ZARP_MARKERS_OK, 8, 1}));
}

TEST_F(MarkersLoad, TouchesDoNotGrowTheHeapAndChangesGrowItByOneSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  if (!kGlibcHeap) GTEST_SKIP() << "mallinfo2 does not see the sanitizer's heap";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  constexpr int kTouches = 10000;
  size_t before = heap_in_use();
  for (int i = 0; i < kTouches; ++i) {
    ASSERT_TRUE(touch(path_, 1000000000 + i));
    ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  }
  EXPECT_LT(heap_in_use() - before, sizeof(published_set));  // was one set per touch

  constexpr int kChanges = 100;
  before = heap_in_use();
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nm" + std::to_string(i) + "\n"));
    ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  }
  size_t per_change = (heap_in_use() - before) / kChanges;
  EXPECT_GE(per_change, sizeof(published_set));
  EXPECT_LT(per_change, sizeof(published_set) + 64);
}

TEST_F(MarkersLoad, DeletedFileBringsBackTheBuiltinSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), ZARP_MARKERS_OK);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(reload(), ZARP_MARKERS_NO_FILE);
  EXPECT_EQ(info_fields(), (fields{kBuiltin, ZARP_MARKERS_NO_FILE, 8, 1}));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_FALSE(has("xyzzy"));
  EXPECT_TRUE(has("base64_decode("));
  // The same file put back is loaded again.
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_EQ(info().source, kFile);
}

TEST_F(MarkersLoad, ShutdownLeavesNoSetAndTheFallbackSearches) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nbad \n"));
  ASSERT_EQ(reload(), ZARP_MARKERS_BLANK_EDGE);
  zarp_db_markers_shutdown();
  EXPECT_EQ(info_fields(), (fields{kNone, ZARP_MARKERS_OK, 0, 0}));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_TRUE(has("x=gzinflate(y)"));
  // A reload with no set active builds the built-in set first.
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), ZARP_MARKERS_OK);
  EXPECT_EQ(info().source, kFile);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(reload(), ZARP_MARKERS_NO_FILE);
  EXPECT_EQ(info().literal_count, 8u);
}

// Holds the first load that allocates a set record until released.
std::atomic<int> g_stage{0};
void block_set_allocation(size_t size) {
  if (size < sizeof(zarp_marker_set)) return;
  int idle = 0;
  if (g_stage.compare_exchange_strong(idle, 1))
    while (g_stage.load() != 2) std::this_thread::yield();
}

TEST_F(MarkersLoad, ConcurrentReloadReturnsTheLastStatusAtOnce) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n"));
  ASSERT_EQ(reload(), ZARP_MARKERS_NO_LITERALS);
  ASSERT_TRUE(write_file(path_, kGood));
  g_stage = 0;
  allocation_hook_scope blocking(block_set_allocation);
  int loaded = -1;
  std::thread loader([&] { loaded = reload(); });
  while (g_stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(reload(), ZARP_MARKERS_NO_LITERALS);  // the running load holds the busy flag
  g_stage = 2;
  loader.join();
  EXPECT_EQ(loaded, ZARP_MARKERS_OK);
}

}  // namespace
}  // namespace zarp
