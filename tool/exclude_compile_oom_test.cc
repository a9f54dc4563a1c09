// The exclusion-list compiler with memory running out at each of its
// allocations in turn: the message of that allocation, status 255, no
// compiled file and no temporary file left behind.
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

// Runs the tool with its allocations failing after `successes` calls.
run_result run_failing(int successes) {
  fs::path dir = fs::path(ZARP_TEST_BINARY_DIR) / "exclude_compile_oom_test";
  fs::create_directories(dir);
  fs::path err = dir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    setenv("ZARP_FAIL_ALLOCATIONS_AFTER", std::to_string(successes).c_str(), 1);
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
  // tool can do without: the image copy fails next), the image copy, the
  // temporary file's name; then none.
  const std::string expected[] = {
      "Can't alocate memory for file reading\n",
      "Can't alocate memory for file reading. Second buffer\n",
      data,
      data,
      "Can't write data for " + compiled.string() + " regex\n",
  };
  int n = 0;
  for (;; ++n) {
    SCOPED_TRACE(n);
    std::ofstream(compiled) << "stale";
    run_result r = run_failing(n);
    if (r.status == 0) break;
    EXPECT_EQ(r.status, 255);
    ASSERT_LT(n, int(std::size(expected))) << r.err;
    EXPECT_EQ(r.err, expected[n]);
    EXPECT_FALSE(fs::exists(compiled));
    for (const auto &e : fs::directory_iterator(compiled.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(n, int(std::size(expected)));
  EXPECT_TRUE(fs::exists(compiled));
  fs::remove(compiled);
}

}  // namespace
