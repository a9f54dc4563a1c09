// The exclusion-list compiler, run as an administrator runs it: the real
// executable against the private root, judged by its exit status, its output
// and the compiled file it leaves, which is loaded back and used with PCRE;
// also its image writer and line joiner called directly.
#include <fcntl.h>
#include <pcre.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/support/scratch_dir.h"
#include "tool/exclude_compile.h"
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

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "Can't compile " + compiled.string() + " regex\n");
  EXPECT_FALSE(fs::exists(compiled));
  // No temporary file beside the image (the directory is shared with other
  // files of the private root, so only the image's own names count).
  for (const std::string &name : names_in(compiled.parent_path()))
    EXPECT_NE(name.rfind(compiled.filename().string(), 0), 0u) << name;
}

// After the designed message, one line "<list>:<line>: <PCRE's message>"
// names the line that made PCRE refuse the list.
TEST_F(ExcludeCompile, CompileErrorNamesTheListLine) {
  const struct {
    const char *name;
    std::string list;
    int line;
  } cases[] = {
      {"unmatched ) inside the line", "a\n\nb)\nc\n", 3},
      {"unclosed ( noticed at the end", "good\n(\nlast\n", 2},
      {"unclosed [ with CR LF ends", "x\r\n[ab\r\ny\r\n", 2},
      {"repeat bounds out of order", "a\nb{2,1}\nc\n", 2},
      {"first line", "a)\nb\n", 1},
      {"last line without end", "a\nb\n*", 3},
      {"after a line holding a NUL", std::string("a\0z\nb)\n", 7), 2},
      {"name used twice: the later line", "(?<n>a)\nb\n(?<n>c)\n", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(source, c.list);
    run_result r = run_tool({});
    EXPECT_EQ(r.status, 255);
    std::string first = "Can't compile " + compiled.string() + " regex\n";
    ASSERT_EQ(r.err.substr(0, first.size()), first);
    std::string second = r.err.substr(first.size());
    std::string where = source.string() + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(second.substr(0, where.size()), where) << second;
    EXPECT_GT(second.size(), where.size() + 1);
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
    EXPECT_EQ(second.back(), '\n');
  }
  // The message is PCRE's own for the joined pattern.
  const char *error = nullptr;
  int offset = 0;
  EXPECT_EQ(pcre_compile("(a)|b)|c", 0, &error, &offset, nullptr), nullptr);
  write_file(source, "a\nb)\nc\n");
  EXPECT_EQ(run_tool({}).err, "Can't compile " + compiled.string() + " regex\n" + source.string() +
                                  ":2: " + error + "\n");
}

TEST_F(ExcludeCompile, OptionsLeaveTheCompiledFileAlone) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char *out_begins, *err_begins;
  } cases[] = {
      {{"--help"}, 0, "usage: zarp-exclude-compile [SUBJECT]\n", ""},
      {{"--help", "foo"}, 0, "usage: zarp-exclude-compile [SUBJECT]\n", ""},
      {{"--version"}, 0, "zarp-exclude-compile " ZARP_VERSION "\n", ""},
      {{"--verbose"}, 255, "", "zarp-exclude-compile: unknown option --verbose\nusage: "},
      {{"--version=2"}, 255, "", "zarp-exclude-compile: unknown option --version=2\nusage: "},
  };
  write_file(source, "a\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    write_file(compiled, "earlier");
    run_result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, std::strlen(c.out_begins)), c.out_begins);
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err_begins)), c.err_begins);
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
    EXPECT_EQ(read_file(compiled), "earlier");
  }
  run_result help = run_tool({"--help"});
  EXPECT_NE(help.out.find(source.string()), std::string::npos);
  EXPECT_EQ(help.out.back(), '\n');
}

TEST_F(ExcludeCompile, DoubleDashMakesTheNextArgumentTheSubject) {
  write_file(source, "^--x\n");
  struct {
    std::vector<std::string> args;
    const char *out;
  } cases[] = {
      {{"--", "--x"}, "--x match\n"},
      {{"--", "y"}, "y no match\n"},
      {{"--"}, ""},  // no subject: compile only
  };
  for (const auto &c : cases) {
    run_result r = run_tool(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file(compiled), compiled_image("(^--x)"));
  }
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

// The image writer called directly, in a child process because every failure
// ends the process: an earlier file at the output path stays as it was unless
// the whole new image replaces it, and no temporary file stays behind.
class ImageWrite : public ::testing::Test {
 protected:
  // Runs zarp_compile_abs_regex in a child; `limit_bytes` > 0 caps the size
  // of files the child may write. Returns its exit status, stderr in *err.
  int compile_in_child(const char *pattern, rlim_t limit_bytes, std::string *err) {
    // Standard error goes to a pipe: the size cap would cut a file short too.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 2);
      umask(077);
      if (limit_bytes > 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the cap then fails with EFBIG
        struct rlimit rl {
          limit_bytes, limit_bytes
        };
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      zarp_compile_abs_regex(pattern, output.c_str(), 0);
      _exit(0);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    err->clear();
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      err->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  zarp::testing::scratch_dir scratch{"image_write"};
  const fs::path dir{scratch.file("out")};
  const fs::path output{dir / "compiled"};
};

TEST_F(ImageWrite, ReplacesTheEarlierFileWhole) {
  fs::create_directories(dir);
  write_file(output, "earlier");
  std::string err;
  ASSERT_EQ(compile_in_child("(a+)|b", 0, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(output), compiled_image("(a+)|b"));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"compiled"});
  struct stat st;
  ASSERT_EQ(stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the child's umask was 077
}

TEST_F(ImageWrite, FailureLeavesTheEarlierFileAndNoTemporary) {
  std::string big_pattern = "(a)";
  for (int i = 0; i < 200; ++i) big_pattern += "|w" + std::to_string(i);
  const struct {
    const char *name;
    std::string pattern;
    rlim_t limit;
    const char *message;
  } cases[] = {
      {"pattern refused", "(a", 0, "Can't compile %s regex\n"},
      {"image cut short by the file size limit", big_pattern, 64,
       "Can't write data for %s regex\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir);
    write_file(output, "earlier");
    std::string err;
    EXPECT_EQ(compile_in_child(c.pattern.c_str(), c.limit, &err), 255);
    std::string want = c.message;
    want.replace(want.find("%s"), 2, output.string());
    EXPECT_EQ(err, want);  // no list is set, so no line names one
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"compiled"});
  }
}

TEST_F(ImageWrite, MissingDirectoryFailsWithoutAFile) {
  std::string err;
  EXPECT_EQ(compile_in_child("a", 0, &err), 255);
  EXPECT_EQ(err, "Can't write data for " + output.string() + " regex\n");
  EXPECT_FALSE(fs::exists(dir));
}

// A list that grew after it was measured: more bytes arrive than the buffers
// were sized for. The join stops at the first line that does not fit.
TEST(JoinExclusionLines, StopsWhenTheListOutgrowsItsBuffer) {
  std::string content = "aaaa\nbbbb\ncccc\ndddd\n";
  size_t measured = 5;  // the size seen before the list grew
  FILE *in = fmemopen(content.data(), content.size(), "r");
  std::vector<char> line(measured + 1), pattern(2 * measured + 2);
  zarp::pattern_buffer p{pattern.data(), pattern.size(), 0, nullptr, 0};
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
  zarp::pattern_buffer p{pattern.data(), pattern.size(), 0, nullptr, 0};
  EXPECT_TRUE(zarp::join_exclusion_lines(in, line.data(), line.size(), &p));
  fclose(in);
  EXPECT_STREQ(p.data, "(a)|b|c|d|e");
}

TEST(JoinExclusionLines, RecordsWhereEachFragmentCameFrom) {
  // Empty lines still count; a line cut at a NUL byte is still one line.
  std::string content("a\n\r\nbc\r\nx\0y\n\nd", 14);
  FILE *in = fmemopen(content.data(), content.size(), "r");
  std::vector<char> line(content.size() + 1), pattern(2 * content.size() + 2);
  std::vector<zarp::fragment_origin> origins(pattern.size() / 2);
  zarp::pattern_buffer p{pattern.data(), pattern.size(), 0, origins.data(), 0};
  EXPECT_TRUE(zarp::join_exclusion_lines(in, line.data(), line.size(), &p));
  fclose(in);
  ASSERT_STREQ(p.data, "(a)|bc|x|d");
  const zarp::fragment_origin want[] = {{1, 1, 1}, {4, 2, 3}, {7, 1, 4}, {9, 1, 6}};
  ASSERT_EQ(p.origin_count, std::size(want));
  for (size_t i = 0; i < p.origin_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.origins[i].start, want[i].start);
    EXPECT_EQ(p.origins[i].length, want[i].length);
    EXPECT_EQ(p.origins[i].line, want[i].line);
  }
}

}  // namespace
