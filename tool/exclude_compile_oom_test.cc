// The exclusion-list compiler with memory running out at each of its
// allocations in turn: the message of that allocation, status 255, no
// compiled file and no temporary file left behind; with only one allocation
// failing, the one the tool can do without still gives the compiled file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/util/fixed_paths.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct run_result {
  int status;
  std::string err;
};

// Runs the tool with the allocation failure that the variable `how` of
// tests/support/fail_allocations_from_env.cc makes of position n.
run_result run_failing(const char *how, int n) {
  fs::path dir = fs::path(ZARP_TEST_BINARY_DIR) / "exclude_compile_oom_test";
  fs::create_directories(dir);
  fs::path err = dir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    setenv(how, std::to_string(n).c_str(), 1);
    execl(ZARP_EXCLUDE_COMPILE_FAILING_EXE, ZARP_EXCLUDE_COMPILE_FAILING_EXE,
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err)};
}

TEST(ExcludeCompileOutOfMemory, EachAllocationFailureHasItsMessageAndStatus) {
  const fs::path source{zarp_path_exclude_source};
  const fs::path compiled{zarp_path_exclude_compiled};
  fs::create_directories(source.parent_path());
  fs::create_directories(compiled.parent_path());
  std::ofstream(source) << "a\nb\n";
  const std::string data = "Can't allocate data for " + compiled.string() + " regex\n";
  // The line buffer, the pattern buffer, the table of line origins (which the
  // tool can do without), the image copy, the temporary file's name; then
  // none. An empty message: the run compiles.
  struct Mode {
    const char *how;
    std::vector<std::string> expected;
  } const modes[] = {
      {"ZARP_FAIL_ALLOCATIONS_AFTER",  // the image copy fails next
       {"Can't alocate memory for file reading\n",
        "Can't alocate memory for file reading. Second buffer\n", data, data,
        "Can't write data for " + compiled.string() + " regex\n"}},
      {"ZARP_FAIL_ONE_ALLOCATION",
       {"Can't alocate memory for file reading\n",
        "Can't alocate memory for file reading. Second buffer\n", "", data,
        "Can't write data for " + compiled.string() + " regex\n"}},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.how);
    int n = 0;
    for (;; ++n) {
      SCOPED_TRACE(n);
      std::ofstream(compiled) << "stale";
      run_result r = run_failing(m.how, n);
      if (n >= int(m.expected.size())) {
        EXPECT_EQ(r.status, 0) << r.err;
        break;
      }
      EXPECT_EQ(r.err, m.expected[n]);
      EXPECT_EQ(r.status, m.expected[n].empty() ? 0 : 255);
      EXPECT_EQ(fs::exists(compiled), m.expected[n].empty());
      for (const auto &e : fs::directory_iterator(compiled.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    EXPECT_TRUE(fs::exists(compiled));
  }
  fs::remove(compiled);
}

}  // namespace
