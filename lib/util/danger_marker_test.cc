// Tests of danger-marked files: digests and hex formatting, the marker
// lookup (tenant form, then the path), the check with relative parameters and
// one followed symbolic link, and the malware-directory setting.
#include "zarp/danger.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/parent_directory.h"
#include "tests/support/scratch_dir.h"
#include "zarp/strutil.h"

namespace {

namespace fs = std::filesystem;

// The digest function writes 64 characters and no NUL, so the zeroed 65th byte ends the string.
// mark() names its entries with this helper, and the known digests below tie it to fixed values.
std::string sha256_hex(const std::string &text) {
  char out[65] = {};
  zarp_make_sha256_ex(text.data(), text.size(), out);
  return out;
}

// Computes the digest through OpenSSL directly, so a comparison with sha256_hex() does not test
// the library against itself.
std::string one_shot_hex(const std::string &text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
  std::string hex;
  char two[3];
  for (unsigned char c : d) {
    // Two digits per byte keep a leading zero: 0x0a gives "0a", not "a", and the text stays 64
    // characters long.
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

TEST(Sha256Hex, KnownDigestsAndTheOneShotResult) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  char out[66];
  std::memset(out, '#', sizeof out);
  zarp_make_sha256_ex("abc", 3, out);
  EXPECT_EQ(out[64], '#');  // no NUL after the 64 characters
  // 55 bytes is the longest text whose padding still fits one 64-byte SHA-256 block (55 + 1 + 8 =
  // 64); 56 spills into a second block and 64 fills the first exactly.
  for (size_t len : {1, 55, 56, 64, 4095, 10000}) {
    std::string s(len, 'p');
    s[len / 2] = '\xff';
    EXPECT_EQ(sha256_hex(s), one_shot_hex(s)) << len;
  }
}

TEST(Sha256Hex, ThreadsShareTheAlgorithmButNotTheContext) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  // t is captured by value because the loop goes on changing it. Each thread writes only its own
  // element of ok, which is read after the joins, so no lock is needed.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &ok] {
      std::string s = "/home/user" + std::to_string(t) + "/public_html/index.php";
      const std::string want = one_shot_hex(s);
      int good = 0;
      for (int i = 0; i < 200; ++i) good += sha256_hex(s) == want;
      ok[t] = good;
    });
  for (auto &th : threads) th.join();
  for (int good : ok) EXPECT_EQ(good, 200);
}

TEST(Hex, SignificantDigitsOnly) {
  struct {
    uint64_t value;
    const char *want;
  } const cases[] = {
      {0, ""},
      {1, "1"},
      {15, "f"},
      {255, "ff"},
      {0x1000, "1000"},
      {0xdeadbeefULL, "deadbeef"},
      {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const auto &c : cases) {
    // Room for the 16 digits of UINT64_MAX and the NUL; zero yields an empty string and length 0.
    char out[17];
    EXPECT_EQ(zarp_hex(c.value, out), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(out, c.want);
  }
}

// A path without a slash gives "/", where dirname() would give ".", and a trailing slash counts as
// the last one, so "a/b/" loses nothing but that slash.
TEST(ParentDirectory, KeepsEverythingBeforeTheLastSlash) {
  struct {
    const char *path, *want;
  } const cases[] = {
      {"/var/www/l.php", "/var/www"},
      {"./l.php", "."},
      {"/l.php", "/"},
      {"l.php", "/"},
      {"a/b/", "a/b"},
  };
  for (const auto &c : cases) {
    char out[64];
    zarp::parent_directory(c.path, out);
    EXPECT_STREQ(out, c.want) << c.path;
  }
}

// A marker directory and a site tree in a private temporary directory.
class DangerMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Markers are found by the exact text of a path, so the root is made absolute and free of
    // links and dot components before any path is built from it.
    root_ = fs::canonical(scratch_.path()).string();
    fs::create_directories(markers());
    fs::create_directories(site() + "/inc");
    dirfd_ = open(markers().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With a negative descriptor every check answers 0, and the expectations of 0 would pass
    // without testing anything.
    ASSERT_GE(dirfd_, 0);
  }
  // The setting is process-wide and keeps the caller's pointer, so it is cleared here before it
  // can reach the next test.
  void TearDown() override {
    close(dirfd_);
    zarp_set_malware_directory_config(nullptr);
  }
  std::string markers() const { return root_ + "/markers"; }
  std::string site() const { return root_ + "/www"; }
  // Marks a path by creating an empty file named after the digest of its text. The text is hashed
  // as given, and the path itself need not exist.
  void mark(const std::string &path) {
    FILE *f = std::fopen((markers() + "/" + sha256_hex(path)).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  void touch(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  int check(const std::string &param, const std::string &script, const char *tenant) {
    return zarp_check_if_file_marked_as_danger(param.c_str(), script.c_str(), dirfd_, tenant);
  }

  zarp::testing::scratch_dir scratch_{"danger"};
  std::string root_;
  int dirfd_ = -1;
};

TEST_F(DangerMarkers, TenantFormThenPlainForm) {
  mark("/t1/var/www/a.php");
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "t1", "/var/www/a.php"), 1);
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, nullptr, "/var/www/a.php"), 0);
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "t2", "/var/www/a.php"), 0);
  mark("/var/www/b.php");
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "t1", "/var/www/b.php"), 1);
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "", "/var/www/b.php"), 1);
  // No tenant form for a relative path or when it would not fit.
  mark("/t1rel.php");
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "t1", "rel.php"), 0);
  // The path alone is 4094 bytes and fits with its NUL; it is the added "/t1" that makes the
  // tenant form too long. The lookup then falls back to the plain path, which has no marker.
  std::string long_path = "/" + std::string(4093, 'x');
  mark("/t1" + long_path);  // 4098 bytes with its NUL: the form is not built
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "t1", long_path.c_str()), 0);
  // Never a negative descriptor (AT_FDCWD included) or a null path.
  EXPECT_EQ(zarp_danger_marker_present(-1, "t1", "/var/www/b.php"), 0);
  EXPECT_EQ(zarp_danger_marker_present(AT_FDCWD, "t1", "/var/www/b.php"), 0);
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, "t1", nullptr), 0);
}

TEST_F(DangerMarkers, AnyEntryCountsButNotADanglingLink) {
  fs::create_directory(markers() + "/" + sha256_hex("/dir-entry"));
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, nullptr, "/dir-entry"), 1);
  fs::create_symlink(root_ + "/nowhere", markers() + "/" + sha256_hex("/dangling"));
  EXPECT_EQ(zarp_danger_marker_present(dirfd_, nullptr, "/dangling"), 0);
}

TEST_F(DangerMarkers, RelativeParametersAreTakenFromTheScriptDirectory) {
  const std::string script = site() + "/index.php";
  mark(site() + "/inc/x.php");
  EXPECT_EQ(check("inc/x.php", script, nullptr), 1);
  // This spelling and the next normalise to the marked path before hashing; hashed as written,
  // they would give other digests.
  EXPECT_EQ(check("./inc//x.php", script, nullptr), 1);
  EXPECT_EQ(check("../www/inc/x.php", script, nullptr), 1);
  EXPECT_EQ(check(site() + "/inc/x.php", "", nullptr), 1);
  EXPECT_EQ(check("inc/y.php", script, nullptr), 0);
  // The tenant form comes from the joined path.
  mark("/t9" + site() + "/inc/t.php");
  EXPECT_EQ(check("inc/t.php", script, "t9"), 1);
  // A script path without '/' gives ./x.php, looked up without a tenant form.
  mark("./x.php");
  EXPECT_EQ(check("x.php", "index.php", "t9"), 1);
  // This is the text that blindly joining "/t9" and "./y.php" would produce; its marker must not
  // be found, as the joined path does not begin with a slash.
  mark("/t9./y.php");
  EXPECT_EQ(check("y.php", "index.php", "t9"), 0);
  // Missing pieces answer 0.
  EXPECT_EQ(zarp_check_if_file_marked_as_danger("inc/x.php", script.c_str(), -1, nullptr), 0);
  EXPECT_EQ(zarp_check_if_file_marked_as_danger(nullptr, script.c_str(), dirfd_, nullptr), 0);
  EXPECT_EQ(check(std::string(4095, 'n'), script, nullptr), 0);  // cannot be joined
}

TEST_F(DangerMarkers, FollowsOneSymbolicLink) {
  const std::string script = site() + "/index.php";
  touch(site() + "/x.php");
  fs::create_symlink("x.php", site() + "/l.php");                  // relative target
  // abs.php is never created: the check reads the link with lstat and readlink, so the target's
  // text is enough.
  fs::create_symlink(site() + "/inc/abs.php", site() + "/a.php");  // absolute target
  fs::create_symlink("l.php", site() + "/ll.php");                 // link to a link
  EXPECT_EQ(check("l.php", script, nullptr), 0);
  mark(site() + "/x.php");
  // l.php has no marker of its own yet. Its target "x.php" is joined to the link's directory,
  // which gives the marked path.
  EXPECT_EQ(check("l.php", script, nullptr), 1);
  EXPECT_EQ(check("ll.php", script, nullptr), 0);  // judged by l.php's path
  mark(site() + "/l.php");
  EXPECT_EQ(check("ll.php", script, nullptr), 1);
  EXPECT_EQ(check("a.php", script, nullptr), 0);
  mark("/t1" + site() + "/inc/abs.php");
  EXPECT_EQ(check("a.php", script, "t1"), 1);  // tenant form of the target
  EXPECT_EQ(check("a.php", script, nullptr), 0);
  // Relative targets go up from the link's directory.
  fs::create_symlink("../x.php", site() + "/inc/up.php");
  // From the link's directory, www/inc, the target is the marked www/x.php; taken from the
  // script's directory it would be x.php above www, which has no marker.
  EXPECT_EQ(check("inc/up.php", script, nullptr), 1);
}

TEST_F(DangerMarkers, AnAbsolutePathThatDoesNotFitIsNotChecked) {
  // Each parameter normalises to more than 4095 bytes; its first 4095 bytes
  // are a marked text or a link to a marked file, which it does not name.
  const std::string script = site() + "/index.php";
  const std::string x = site() + "/x.php";
  touch(x);
  fs::create_symlink("x.php", site() + "/l.php");
  mark(x);
  // Expects one leading slash and replaces it with as many as needed: a 20-byte path gets 4076
  // slashes plus its other 19 bytes, 4095 in all.
  auto padded = [](const std::string &path) {  // leading slashes up to 4095 bytes
    return std::string(4095 - path.size() + 1, '/') + path.substr(1);
  };
  mark(padded(site() + "/m.php"));
  // The tail alone exceeds the buffer, so the path stays too long even after the leading slashes
  // collapse.
  const std::string tail = "/" + std::string(ZARP_PATH_BUF, 'y');
  // The first head would be caught by a lookup of the cut text itself, the second by following the
  // cut text as a link to x.php.
  for (const std::string &head : {padded(site() + "/m.php"), padded(site() + "/l.php")}) {
    ASSERT_EQ(head.size(), 4095u);
    EXPECT_EQ(check(head + tail, script, nullptr), 0) << head.substr(head.size() - 20);
  }
  // Control case: the same padding without the tail gives 1, so the zeros above come from the
  // length and not from the slashes.
  EXPECT_EQ(check(padded(site() + "/l.php"), script, nullptr), 1);  // fits: followed
}

TEST_F(DangerMarkers, SettingOpensAndClosesTheDirectory) {
  const std::string dir = markers();
  mark("/var/www/a.php");
  zarp_set_malware_directory_config(dir.c_str());
  // Compares addresses, not text: the setter stores the pointer it is given, so the string must
  // outlive the setting.
  EXPECT_EQ(zarp_malware_dir_config, dir.c_str());
  // Kept because the setter overwrites the global, and the old number is needed to show that it
  // was closed.
  int fd = zarp_malware_dir_fd;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(
      zarp_check_if_file_marked_as_danger("/var/www/a.php", "/", zarp_malware_dir_fd, nullptr), 1);

  zarp_set_malware_directory_config("");
  EXPECT_EQ(zarp_malware_dir_fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the old descriptor was closed
  EXPECT_EQ(
      zarp_check_if_file_marked_as_danger("/var/www/a.php", "/", zarp_malware_dir_fd, nullptr), 0);

  zarp_set_malware_directory_config((root_ + "/missing").c_str());
  EXPECT_EQ(zarp_malware_dir_fd, -1);
  touch(site() + "/plain");
  // The path exists and can be read, but O_DIRECTORY makes open() refuse a regular file.
  zarp_set_malware_directory_config((site() + "/plain").c_str());
  EXPECT_EQ(zarp_malware_dir_fd, -1);
}

}  // namespace
