// Tests of the path functions: lexical normalisation and its 4096-byte bound,
// joining to a base directory, canonical paths through the file system, and
// the tenant-prefixed form.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/scratch_dir.h"
#include "zarp/strutil.h"

namespace {

std::string resolve(const std::string &src) {
  char dst[ZARP_PATH_BUF];
  return zarp_resolve_path(src.c_str(), dst) ? std::string(dst) : std::string("<null>");
}

TEST(ResolvePath, NormalisesLexically) {
  struct {
    const char *src, *want;
  } const cases[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/./a", "/a"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../c", "/c"},
      {"/../a", "/a"},
      {"/../../a", "/a"},
      {"/a/", "/a"},
      {"/a//", "/a"},
      {"/a/.", "/a/."},
      {"/a/..", "/a/.."},
      {"/a/..b", "/a/..b"},
      {"/a/.b/c", "/a/.b/c"},
      {"/a/.../b", "/a/.../b"},
      {"a/../b", "/b"},  // relative texts are treated alike
      {"a/b", "a/b"},
      {"./a", "./a"},
      {"/a/b/../", "/a"},
      {"/../", "/"},
      {"x.php", "x.php"},
  };
  for (const auto &c : cases) EXPECT_EQ(resolve(c.src), c.want) << "src: " << c.src;
}

TEST(ResolvePath, BoundIsOnTheOutput) {
  EXPECT_EQ(resolve(std::string(4095, 'a')), std::string(4095, 'a'));
  EXPECT_EQ(resolve(std::string(4096, 'a')), "<null>");
  EXPECT_EQ(resolve("/" + std::string(4094, 'a')).size(), 4095u);
  EXPECT_EQ(resolve("/" + std::string(4095, 'a')), "<null>");
  // Longer inputs are fine when their normalised form fits.
  EXPECT_EQ(resolve(std::string(5000, '/') + "a"), "/a");
  EXPECT_EQ(resolve("/" + std::string(4090, 'x') + "/../b"), "/b");
  char dst[ZARP_PATH_BUF];
  EXPECT_EQ(zarp_resolve_path(nullptr, dst), nullptr);
}

TEST(RealpathLocal, JoinsRelativePathsToTheBase) {
  struct {
    const char *path, *base, *want;
  } const cases[] = {
      {"x.php", "/var/www/", "/var/www/x.php"},
      {"x.php", "/var/www", "/var/www/x.php"},
      {"x.php", "", "x.php"},  // no separator after an empty base
      {"x.php", "/", "/x.php"},
      {"inc/../x.php", "/var//www/.", "/var/www/x.php"},
      {"../x.php", "/var/www", "/var/x.php"},
      {"/abs//y.php", "/ignored", "/abs/y.php"},
      {"x.php", ".", "./x.php"},
  };
  for (const auto &c : cases) {
    char dst[ZARP_PATH_BUF];
    ASSERT_EQ(zarp_realpath_local(c.path, c.base, dst, sizeof dst), dst)
        << c.path << " in " << c.base;
    EXPECT_STREQ(dst, c.want) << c.path << " in " << c.base;
  }
}

TEST(RealpathLocal, FailuresAndTruncation) {
  char dst[ZARP_PATH_BUF];
  const std::string long_name(4095, 'n');
  // A relative path whose join does not fit cannot be joined.
  EXPECT_EQ(zarp_realpath_local(long_name.c_str(), "/d", dst, sizeof dst), nullptr);
  EXPECT_EQ(zarp_realpath_local("x", (std::string(4096, 'b')).c_str(), dst, sizeof dst), nullptr);
  EXPECT_EQ(zarp_realpath_local("x", nullptr, dst, sizeof dst), nullptr);
  EXPECT_EQ(zarp_realpath_local("x", "/d", dst, 0), nullptr);
  // An absolute path that does not normalise is copied unchanged, cut to n - 1.
  const std::string long_abs = "/" + std::string(5000, 'a');
  ASSERT_EQ(zarp_realpath_local(long_abs.c_str(), "", dst, sizeof dst), dst);
  EXPECT_EQ(std::string(dst), long_abs.substr(0, 4095));
  // A short buffer gets a terminated, shortened text; nothing past it changes.
  char small[8];
  std::memset(small, 'Z', sizeof small);
  ASSERT_EQ(zarp_realpath_local("abcdefghij.php", "/", small, 6), small);
  EXPECT_STREQ(small, "/abcd");
  EXPECT_EQ(small[6], 'Z');
}

class TranslateToRealPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
    FILE *f = fopen((dir_ + "/real/f.php").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir_ + "/l").c_str()), 0);
  }
  zarp::testing::scratch_dir scratch_{"paths"};
  std::string dir_ = scratch_.path();
};

TEST_F(TranslateToRealPath, ResolvesLinksOfExistingFiles) {
  char dst[ZARP_PATH_BUF];
  char canonical_dir[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), canonical_dir), nullptr);
  EXPECT_EQ(zarp_translate_to_real_path("link/./f.php", dir_.c_str(), dst, sizeof dst), 0);
  EXPECT_EQ(std::string(dst), std::string(canonical_dir) + "/real/f.php");

  EXPECT_EQ(zarp_translate_to_real_path("link//missing.php", dir_.c_str(), dst, sizeof dst), 1);
  EXPECT_EQ(std::string(dst), dir_ + "/link/missing.php");  // the lexical path stays

  // A canonical path longer than the buffer is not reported cut short: the
  // lexical path through "l" fits exactly, the one through "real" does not.
  std::string lexical = std::string(canonical_dir) + "/l/f.php";
  std::string fitting(lexical.size() + 1, '\0');
  EXPECT_EQ(zarp_translate_to_real_path(lexical.c_str(), "", fitting.data(),
                                        static_cast<int>(fitting.size())),
            1);
  EXPECT_STREQ(fitting.c_str(), lexical.c_str());
  EXPECT_EQ(zarp_translate_to_real_path(std::string(4095, 'r').c_str(), "/", dst, sizeof dst), 1);
}

TEST_F(TranslateToRealPath, NeverLooksUpALexicalPathCutShort) {
  // Each lexical path is longer than the buffer, and its first n - 1 bytes
  // name the existing real/f.php: the answer is 1, not f.php's canonical path.
  char canonical_dir[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), canonical_dir), nullptr);
  const std::string file = std::string(canonical_dir) + "/real/f.php";
  const std::string padded =
      std::string(4095 - file.size() + 1, '/') + file.substr(1);  // 4095 bytes
  struct {
    std::string path;
    size_t n;
  } const cases[] = {
      {file + ".bak", file.size() + 1},
      {file + "/" + std::string(ZARP_PATH_BUF, 'y'), file.size() + 1},
      // Normalised it does not fit, so the text itself is used, cut to 4095.
      {padded + std::string(5000, 'y'), ZARP_PATH_BUF},
  };
  for (const auto &c : cases) {
    std::string dst(c.n, 'Z');
    EXPECT_EQ(zarp_translate_to_real_path(c.path.c_str(), "/", dst.data(), static_cast<int>(c.n)),
              1)
        << c.path.substr(0, 80);
    EXPECT_EQ(std::string(dst.c_str()), c.path.substr(0, c.n - 1));
  }
  // The file itself, in a buffer that just holds it, is found.
  std::string dst(file.size() + 1, 'Z');
  EXPECT_EQ(
      zarp_translate_to_real_path(file.c_str(), "/", dst.data(), static_cast<int>(dst.size())), 0);
  EXPECT_EQ(std::string(dst.c_str()), file);
}

TEST(ToPrefixed, BuildsTheTenantFormOnlyWhenItFits) {
  char out[32];
  EXPECT_STREQ(zarp_to_prefixed(out, sizeof out, "t1", "/a.php"), "/t1/a.php");
  const char *rel = "a.php";
  EXPECT_EQ(zarp_to_prefixed(out, sizeof out, "t1", rel), rel);
  const char *abs = "/a.php";
  EXPECT_EQ(zarp_to_prefixed(out, sizeof out, "", abs), abs);
  EXPECT_EQ(zarp_to_prefixed(out, sizeof out, nullptr, abs), abs);
  EXPECT_EQ(zarp_to_prefixed(out, sizeof out, "t1", nullptr), nullptr);
  // strlen("t1") + strlen("/a.php") + 2 = 10 bytes are needed.
  EXPECT_EQ(zarp_to_prefixed(out, 9, "t1", abs), abs);
  EXPECT_EQ(zarp_to_prefixed(out, 10, "t1", abs), out);
}

}  // namespace
