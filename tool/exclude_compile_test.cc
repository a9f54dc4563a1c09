// The exclusion-list compiler, run as an administrator runs it: the real
// executable against the private root, judged by its exit status, its output
// and the compiled file it leaves, which is loaded back and used with PCRE.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/util/fixed_paths.h"
#include "tool/join_lines.h"

namespace {

namespace fs = std::filesystem;

struct run_result {
  int status;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the tool with the given arguments, capturing both streams.
run_result run_tool(const std::vector<std::string> &args) {
  fs::path dir = fs::path(ZARP_TEST_BINARY_DIR) / "exclude_compile_test";
  fs::create_directories(dir);
  fs::path out = dir / "stdout", err = dir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char *> argv{const_cast<char *>(ZARP_EXCLUDE_COMPILE_EXE)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

// The compiled image PCRE gives for a pattern, as the tool must store it.
std::string compiled_image(const std::string &pattern) {
  const char *error = nullptr;
  int offset = 0;
  pcre *re = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  if (re == nullptr) return {};
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  std::string image(reinterpret_cast<const char *>(re), size);
  pcre_free(re);
  return image;
}

class ExcludeCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source.parent_path());
    fs::create_directories(compiled.parent_path());
    fs::remove(source);
    fs::remove(compiled);
  }

  const fs::path source{zarp_path_exclude_source};
  const fs::path compiled{zarp_path_exclude_compiled};
};

struct join_case {
  const char *name;
  std::string source;
  const char *pattern;  // joined pattern the compiled file must hold
};

TEST_F(ExcludeCompile, StoresTheImageOfTheJoinedLines) {
  const join_case cases[] = {
      {"three LF lines", "a\nb\nc\n", "(a)|b|c"},
      {"single line without end", "x", "(x)"},
      {"CR LF ends", "a\r\nb\r\n", "(a)|b"},
      {"empty LF, CR LF and final CR lines", "\n\r\na\n\n\r", "(a)"},
      {"final line cut at its CR", "q\nab\rz", "(q)|ab"},
      {"one-byte last line", "a\nb", "(a)|b"},
      {"NUL ends the line", std::string("a\0b\nc\n", 6), "(a)|c"},
      {"lines copied unescaped", "/home/[^/]+/tmp/.*\n\\.bak$\n", "(/home/[^/]+/tmp/.*)|\\.bak$"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    write_file(source, c.source);
    run_result r = run_tool({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(compiled), compiled_image(c.pattern));
  }
}

TEST_F(ExcludeCompile, ReportsWhetherTheSubjectMatches) {
  struct {
    const char *list;
    const char *subject;
    const char *expected;
  } cases[] = {
      {"fo+\n", "foo", "foo match\n"},
      {"bar\n", "foo", "foo no match\n"},
      {"oo\n", "foo", "foo match\n"},  // the test match is not anchored
      {"x\nfo+$\n", "foo", "foo match\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    write_file(source, c.list);
    run_result r = run_tool({c.subject, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ExcludeCompile, CompiledFileWorksWhenLoadedBack) {
  write_file(source, "^/home/[^/]+/cache/\n\\.tmp$\n");
  ASSERT_EQ(run_tool({}).status, 0);
  std::string image = read_file(compiled);
  ASSERT_FALSE(image.empty());
  void *copy = std::malloc(image.size());
  std::memcpy(copy, image.data(), image.size());
  const pcre *re = static_cast<const pcre *>(copy);
  int ovector[30];
  auto matches = [&](const char *s) {
    return pcre_exec(re, nullptr, s, static_cast<int>(strlen(s)), 0, PCRE_NO_START_OPTIMIZE,
                     ovector, 30) > 0;
  };
  EXPECT_TRUE(matches("/home/u1/cache/x.php"));
  EXPECT_TRUE(matches("/var/www/a.tmp"));
  EXPECT_FALSE(matches("/home/u1/public_html/index.php"));
  std::free(copy);
}

TEST_F(ExcludeCompile, NothingToCompileRemovesTheOldFile) {
  const char *sources[] = {nullptr, "", "\n\r\n\n"};  // missing, empty, only line ends
  for (const char *s : sources) {
    SCOPED_TRACE(s ? s : "(missing)");
    write_file(compiled, "stale");
    fs::remove(source);
    if (s) write_file(source, s);
    run_result r = run_tool({"foo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(compiled));
  }
}

TEST_F(ExcludeCompile, InvalidLineFailsTheWholeList) {
  write_file(compiled, "stale");
  write_file(source, "good\n(\n");
  run_result r = run_tool({"foo"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Can't compile " + compiled.string() + " regex\n");
  EXPECT_FALSE(fs::exists(compiled));
}

TEST_F(ExcludeCompile, UnwritableOutputFails) {
  write_file(source, "a\n");
  fs::remove_all(compiled.parent_path());
  run_result r = run_tool({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Can't write data for " + compiled.string() + " regex\n");
  fs::create_directories(compiled.parent_path());
}

TEST_F(ExcludeCompile, UnreadableSourceFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(source, "a\n");
  chmod(source.c_str(), 0);
  run_result r = run_tool({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Can't open file for reading\n");
  EXPECT_FALSE(fs::exists(compiled));
}

TEST_F(ExcludeCompile, CompiledFileIsWorldReadableWhateverTheUmask) {
  write_file(source, "a\n");
  mode_t old = umask(077);
  run_result r = run_tool({});
  umask(old);
  ASSERT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(compiled.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A list that grew after it was measured: more bytes arrive than the buffers
// were sized for. The join stops at the first line that does not fit.
TEST(JoinExclusionLines, StopsWhenTheListOutgrowsItsBuffer) {
  std::string content = "aaaa\nbbbb\ncccc\ndddd\n";
  size_t measured = 5;  // the size seen before the list grew
  FILE *in = fmemopen(content.data(), content.size(), "r");
  std::vector<char> line(measured + 1), pattern(2 * measured + 2);
  zarp::pattern_buffer p{pattern.data(), pattern.size(), 0};
  EXPECT_FALSE(zarp::join_exclusion_lines(in, line.data(), line.size(), &p));
  fclose(in);
  EXPECT_STREQ(p.data, "(aaaa)|bbbb");
  EXPECT_LT(p.length, p.capacity);
}

TEST(JoinExclusionLines, FitsWhenTheListKeepsItsSize) {
  // Worst case for the buffer: many one-byte lines without a final line end.
  std::string content = "a\nb\nc\nd\ne";
  FILE *in = fmemopen(content.data(), content.size(), "r");
  std::vector<char> line(content.size() + 1), pattern(2 * content.size() + 2);
  zarp::pattern_buffer p{pattern.data(), pattern.size(), 0};
  EXPECT_TRUE(zarp::join_exclusion_lines(in, line.data(), line.size(), &p));
  fclose(in);
  EXPECT_STREQ(p.data, "(a)|b|c|d|e");
}

}  // namespace
