// Loading the markers file: attribute and ownership checks on real files, the
// attribute cache, the warning flag, the busy flag and going back to the
// built-in set.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/dbguard/dbguard_test_util.h"

namespace zarp {
namespace {

const std::string kGood =
    "# site markers\nzarp-db-markers 1\neval(\n<Script\nxyzzy\n"
    "exclude option_name _transient_x\n";

int g_allocs = 0;
void *counting_alloc(size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
void *failing_alloc(size_t) { return nullptr; }

bool has(std::string_view text) { return zarp_sql_has_marker(text.data(), text.size()) == 1; }

zarp_markers_info info() {
  zarp_markers_info i;
  zarp_db_markers_info(&i);
  return i;
}

// Source, last status, literal count and exclude count, in that order.
std::array<uint32_t, 4> info_fields() {
  zarp_markers_info i = info();
  return {i.source, i.status, i.literal_count, i.exclude_count};
}
using fields = std::array<uint32_t, 4>;

class MarkersLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(ZARP_TEST_BINARY_DIR) + "/dbguard_load_" + std::to_string(::getpid());
    ::mkdir(dir_.c_str(), 0755);
    path_ = dir_ + "/markers";
    ::unlink(path_.c_str());
    markers_alloc = counting_alloc;
    zarp_db_markers_shutdown();
    ASSERT_EQ(zarp_db_markers_startup(nullptr), 1);
  }
  void TearDown() override {
    markers_alloc = counting_alloc;
    zarp_db_markers_shutdown();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  int reload() { return zarp_db_markers_reload(path_.c_str()); }
  bool root() const { return ::geteuid() == 0; }

  std::string dir_, path_;
};

TEST_F(MarkersLoad, StartupMakesTheBuiltinSetActive) {
  EXPECT_EQ(info_fields(), (fields{1, 1, 8, 1}));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_EQ(zarp_db_markers_reload(nullptr), 1);
  zarp_db_markers_info(nullptr);  // ignored
}

TEST_F(MarkersLoad, ValidFileReplacesTheBuiltinSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), 0);
  EXPECT_EQ(info_fields(), (fields{2, 0, 3, 1}));
  EXPECT_TRUE(has("select xyzzy"));
  EXPECT_TRUE(has("<SCRIPT>"));
  EXPECT_FALSE(has("base64_decode(x)"));  // the file lists everything it wants
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
}

TEST_F(MarkersLoad, StartupWithAPathReturnsTheLoadStatus) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  zarp_db_markers_shutdown();
  EXPECT_EQ(zarp_db_markers_startup(path_.c_str()), 0);
  EXPECT_EQ(info().source, 2u);
  zarp_db_markers_shutdown();
  EXPECT_EQ(zarp_db_markers_startup((dir_ + "/absent").c_str()), 1);
  EXPECT_EQ(info().source, 1u);
}

TEST_F(MarkersLoad, RefusesFilesByTypeOwnerModeAndSize) {
  if (!root()) GTEST_SKIP() << "needs root to chown and to own the files";
  struct Case {
    const char *name;
    int status;
    void (*prepare)(const std::string &path, const std::string &dir);
  };
  const Case cases[] = {
      {"owned by another user", 4,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"group-writable", 5,
       [](const std::string &p, const std::string &) { ASSERT_TRUE(write_file(p, kGood, 0664)); }},
      {"world-writable", 5,
       [](const std::string &p, const std::string &) { ASSERT_TRUE(write_file(p, kGood, 0646)); }},
      {"symbolic link to a valid file", 3,
       [](const std::string &p, const std::string &d) {
         ASSERT_TRUE(write_file(d + "/real", kGood));
         ASSERT_EQ(::symlink((d + "/real").c_str(), p.c_str()), 0);
       }},
      {"directory", 3,
       [](const std::string &p, const std::string &) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"FIFO", 3,
       [](const std::string &p, const std::string &) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"larger than 32768 bytes", 6,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(32769 - kGood.size(), '#')));
       }},
      {"exactly 32768 bytes", 0,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(32768 - kGood.size(), '#')));
       }},
      {"contains a NUL byte", 8,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood + std::string("a\0b\n", 4)));
       }},
      {"socket", 3,
       [](const std::string &p, const std::string &) {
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
      {"owned by another user and group-writable", 4,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood, 0664));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"group-writable and larger than 32768 bytes", 5,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(40000, '#'), 0664));
       }},
      {"larger than 32768 bytes with a NUL byte", 6,
       [](const std::string &p, const std::string &) {
         ASSERT_TRUE(write_file(p, kGood + std::string(40000, '\0')));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = "rm -rf '" + path_ + "' '" + dir_ + "/real'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    zarp_db_markers_shutdown();
    ASSERT_EQ(zarp_db_markers_startup(nullptr), 1);
    c.prepare(path_, dir_);
    EXPECT_EQ(reload(), c.status);
    EXPECT_EQ(info().source, c.status == 0 ? 2u : 1u);  // a failure keeps the built-in set
    EXPECT_EQ(zarp_db_markers_take_warning(), c.status == 0 ? 0 : 1);
    EXPECT_EQ(info().status, static_cast<uint32_t>(c.status));
  }
}

TEST_F(MarkersLoad, PathFaultsGiveNoFileOrCannotBeOpened) {
  ASSERT_TRUE(write_file(dir_ + "/plain", kGood));
  EXPECT_EQ(zarp_db_markers_reload((dir_ + "/absent").c_str()), 1);
  EXPECT_EQ(zarp_db_markers_reload((dir_ + "/plain/below").c_str()), 1);  // ENOTDIR
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);                           // 1 never warns
  std::string too_long = dir_ + "/" + std::string(300, 'n');
  EXPECT_EQ(zarp_db_markers_reload(too_long.c_str()), 2);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);
}

TEST_F(MarkersLoad, SizeThatDisagreesWithTheBytesReadIsAReadError) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  // A proc file reports size 0 but reads back text.
  const char *proc = "/proc/self/status";
  struct stat st;
  if (::lstat(proc, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) GTEST_SKIP();
  EXPECT_EQ(zarp_db_markers_reload(proc), 7);
  EXPECT_EQ(info().source, 1u);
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
      {"owned by another user", kGood, 0644, true, 4},
      {"group-writable", kGood, 0664, false, 5},
      {"larger than 32768 bytes", kGood + std::string(40000, '#'), 0644, false, 6},
      {"contains a NUL byte", std::string("zarp-db-markers 1\n\0\n", 20), 0644, false, 8},
      {"no literals", "zarp-db-markers 1\n", 0644, false, 10},
  };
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
  markers_alloc = failing_alloc;
  EXPECT_EQ(reload(), 17);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);
  markers_alloc = counting_alloc;
  EXPECT_EQ(reload(), 0);  // the cache was invalidated
}

TEST_F(MarkersLoad, FailedReplacementKeepsTheFileSetAndWarnsOnce) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), 0);
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n bad\n"));
  EXPECT_EQ(reload(), 13);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_TRUE(has("xyzzy"));  // the previous file set is still active
  EXPECT_EQ(info().source, 2u);

  // Unchanged file: same status, no read (no allocation), no new warning.
  g_allocs = 0;
  EXPECT_EQ(reload(), 13);
  EXPECT_EQ(g_allocs, 0);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);

  // Another file with the same fault does not warn again; a new fault does.
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nbad \n"));
  EXPECT_EQ(reload(), 13);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n"));
  EXPECT_EQ(reload(), 10);
  EXPECT_EQ(zarp_db_markers_take_warning(), 1);

  // A new good file is loaded and clears a pending warning.
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 2\n"));
  EXPECT_EQ(reload(), 9);
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nplugh\n"));
  EXPECT_EQ(reload(), 0);
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_TRUE(has("plugh"));
  EXPECT_FALSE(has("xyzzy"));
}

TEST_F(MarkersLoad, DeletedFileBringsBackTheBuiltinSet) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, kGood));
  ASSERT_EQ(reload(), 0);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(reload(), 1);
  EXPECT_EQ(info_fields(), (fields{1, 1, 8, 1}));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_FALSE(has("xyzzy"));
  EXPECT_TRUE(has("base64_decode("));
  // The same file put back is loaded again.
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), 0);
}

TEST_F(MarkersLoad, ShutdownLeavesNoSetAndTheFallbackSearches) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\nbad \n"));
  ASSERT_EQ(reload(), 13);
  zarp_db_markers_shutdown();
  EXPECT_EQ(info_fields(), (fields{0, 0, 0, 0}));
  EXPECT_EQ(zarp_db_markers_take_warning(), 0);
  EXPECT_TRUE(has("x=gzinflate(y)"));
  // A reload with no set active builds the built-in set first.
  ASSERT_TRUE(write_file(path_, kGood));
  EXPECT_EQ(reload(), 0);
  EXPECT_EQ(info().source, 2u);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(reload(), 1);
  EXPECT_EQ(info().literal_count, 8u);
}

// Holds the busy flag inside a load until released.
std::atomic<int> g_stage{0};
void *blocking_alloc(size_t n) {
  int idle = 0;
  if (g_stage.compare_exchange_strong(idle, 1))
    while (g_stage.load() != 2) std::this_thread::yield();
  return std::malloc(n);
}

TEST_F(MarkersLoad, ConcurrentReloadReturnsTheLastStatusAtOnce) {
  if (!root()) GTEST_SKIP() << "the file must be owned by root";
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\n"));
  ASSERT_EQ(reload(), 10);
  ASSERT_TRUE(write_file(path_, kGood));
  g_stage.store(0);
  markers_alloc = blocking_alloc;
  int loaded = -1;
  std::thread loader([&] { loaded = reload(); });
  while (g_stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(reload(), 10);  // the running load holds the busy flag
  g_stage.store(2);
  loader.join();
  EXPECT_EQ(loaded, 0);
}

}  // namespace
}  // namespace zarp
