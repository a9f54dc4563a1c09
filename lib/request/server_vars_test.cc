#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/request/environ_walk.h"
#include "lib/util/failing_alloc.h"
#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

extern char **environ;

namespace {

std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  for (zarp_func_param *n = zarp_get_global_server()->head; n; n = n->next)
    out.emplace_back(n->value);
  return out;
}

TEST(EnvFilter, AcceptsExactlyTheSavedNames) {
  struct Case {
    std::string name;
    bool saved;
  } cases[] = {
      {"HTTP_HOST", true},
      {"SERVER_NAME", true},
      {"SERVER_PORT", true},
      {"REMOTE_ADDR", true},
      {"REQUEST_SCHEME", true},
      {"SCRIPT_URI", true},
      {"SCRIPT_NAME", true},
      {"SCRIPT_FILENAME", true},
      {"DOCUMENT_ROOT", true},
      {"REQUEST_URI", true},
      {"REQUEST_METHOD", true},
      {"QUERY_STRING", true},
      {"PHPE_SCRIPT_URI", true},
      {"PHPE_DOCUMENT_ROOT", true},
      {"PHPE_REQUEST_METHOD", true},
      {"PHPE_REQUEST_URI", true},
      {"PHPE_REQUEST_SCHEME", true},
      {"PHPE_SERVER_NAME", true},
      {"HTTP_REPEATER_HASH", true},
      {"HTTP_TEST_SUITE", true},
      {"HTTP_JENKINS_JOB", true},
      {"HTTP_HOSTX", false},
      {"http_host", false},
      {"HTTP_HOST ", false},
      {"HTTP_HOS", false},
      {"PATH", false},
      {"", false},
      {"HTTP_USER_AGENT", false},
  };
  for (const Case &c : cases) {
    const char *r = zarp_env_filter_check(c.name.data(), c.name.size());
    if (c.saved) {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_EQ(r, c.name);
    } else {
      EXPECT_EQ(r, nullptr) << c.name;
    }
  }
}

TEST(EnvFilter, LengthOutsideNamesIsRefusedUnread) {
  // An invalid pointer proves the bytes are not read.
  const char *never_read = reinterpret_cast<const char *>(16);
  EXPECT_EQ(zarp_env_filter_check(never_read, 8), nullptr);
  EXPECT_EQ(zarp_env_filter_check(never_read, 21), nullptr);
  EXPECT_EQ(zarp_env_filter_check(never_read, 0), nullptr);
}

TEST(EnvFilter, NeedSaveTakesNameBeforeEqualsWithinLen) {
  struct Case {
    const char *entry;
    int len;
    int expect;
  } cases[] = {
      {"QUERY_STRING=a=b", 16, 1},
      {"QUERY_STRING=a=b", 5, 0},  // name part is "QUERY"
      {"QUERY_STRING=a=b", 12, 1},
      {"SCRIPT_NAME", 11, 1},  // no "=": the whole entry is the name
      // len past the NUL: the name part would hold the NUL, so it is no
      // saved name; nothing past the NUL is read.
      {"SCRIPT_NAME", 12, 0},
      {"SCRIPT_NAME", 4000, 0},
      {"HTTP_HOST\0=x", 20, 0},
      {"HTTP_HOST=x", 0, 0},
      {"HTTP_HOST=x", -3, 0},
      {"PATH=/bin", 9, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zarp_need_save_env_variable(c.entry, c.len), c.expect) << c.entry << " " << c.len;
}

TEST(EnvCrc, CheckValues) {
  EXPECT_EQ(zarp_env_gencrc("") & 0xFF, 0xFF);
  EXPECT_EQ(zarp_env_gencrc("123456789") & 0xFF, 0xF7);
  EXPECT_NE(zarp_env_gencrc("HTTP_HOST=a") & 0xFF, zarp_env_gencrc("HTTP_HOST=b") & 0xFF);
}

TEST(OpenRead, RecognisesReadOnlyOpens) {
  struct Case {
    const char *func;
    std::vector<std::string> params;
    uint32_t action, id;
    int expect;
  } cases[] = {
      {"fopen", {"/f", "rb"}, 4, 100000, 1},
      {"fopen", {"/f", "r"}, 4, 80000, 1},
      {"fopen", {"/f", "R"}, 4, 119999, 1},
      {"fopen", {"/f", "rt"}, 4, 100000, 1},
      {"fopen", {"/f", "rb"}, 4, 120000, 0},
      {"fopen", {"/f", "rb"}, 4, 79999, 0},
      {"fopen", {"/f", "rb"}, 1, 100000, 0},
      {"fopen", {"/f", "r+"}, 4, 100000, 0},
      {"fopen", {"/f", "rb+"}, 4, 100000, 0},
      {"fopen", {"/f", "w"}, 4, 100000, 0},
      {"fopen", {"/f", "a"}, 4, 100000, 0},
      {"fopen", {"/f", ""}, 4, 100000, 0},
      {"fopen", {"/f"}, 4, 100000, 0},
      {"file_get_contents", {}, 4, 100000, 1},
      {"file_get_contents", {"/f", "w"}, 4, 100000, 1},
      {"file_put_contents", {"/f", "r"}, 4, 100000, 0},
      {nullptr, {"/f", "r"}, 4, 100000, 0},
  };
  for (const Case &c : cases) {
    zarp_free_func_params_new();
    for (const std::string &p : c.params) zarp_add_func_param_new(p.c_str(), p.size(), nullptr);
    EXPECT_EQ(zarp_check_open_read(c.func, nullptr, c.action, c.id), c.expect)
        << (c.func ? c.func : "(null)") << " " << c.params.size() << " " << c.id;
  }
  zarp_free_func_params_new();
}

class Snapshot : public ::testing::Test {
 protected:
  void TearDown() override { zarp_clean_global_server(); }
};

TEST_F(Snapshot, TakesSavedEntriesFromEnviron) {
  setenv("HTTP_HOST", "example", 1);
  setenv("HTTP_HOSTX", "1", 1);
  setenv("http_host", "1", 1);
  std::string big(2000, 'u');
  setenv("REQUEST_URI", big.c_str(), 1);
  zarp_init_global_server();
  std::vector<std::string> got = snapshot();
  EXPECT_NE(std::find(got.begin(), got.end(), "HTTP_HOST=example"), got.end());
  for (const std::string &e : got) {
    EXPECT_NE(e.rfind("HTTP_HOSTX", 0), 0u);
    EXPECT_NE(e.rfind("http_host", 0), 0u);
    EXPECT_LE(e.size(), 1024u);
  }
  auto uri = std::find_if(got.begin(), got.end(),
                          [](const std::string &e) { return e.rfind("REQUEST_URI=", 0) == 0; });
  ASSERT_NE(uri, got.end());
  EXPECT_EQ(uri->size(), 1024u);
  // A second fill starts empty.
  size_t n = got.size();
  zarp_init_global_server();
  EXPECT_EQ(snapshot().size(), n);
  unsetenv("HTTP_HOST");
  unsetenv("HTTP_HOSTX");
  unsetenv("http_host");
  unsetenv("REQUEST_URI");
}

TEST_F(Snapshot, HostFillsValueByValue) {
  zarp_init_global_server_no_env();
  EXPECT_EQ(zarp_add_value_to_global_server("HTTP_HOST=a", 100), 0);
  EXPECT_EQ(zarp_add_value_to_global_server(nullptr, 100), 0);
  EXPECT_EQ(zarp_add_value_to_global_server("abcdef", 3), 0);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"HTTP_HOST=a", "", "abc"}));
  zarp_func_params *s = zarp_get_global_server();
  EXPECT_EQ(s->count, 3);
  EXPECT_EQ(s->tail->index, 3);
  EXPECT_EQ(s->tail->max_len, 3);
  zarp_clean_global_server();
  EXPECT_EQ(s->count, 0);
  EXPECT_EQ(s->head, nullptr);
}

TEST(EnvironWalk, FiltersEntriesAndStopsAtBlockEnd) {
  zarp_func_params list{};
  const char block[] =
      "PATH=/bin\0HTTP_HOST=h\0\0SCRIPT_NAME\0QUERY_STRING=q=1\0DOCUMENT_ROOT=/unterminated";
  zarp::snapshot_add_environ_block(&list, block, sizeof block - 1);  // no final NUL
  std::vector<std::string> got;
  for (zarp_func_param *n = list.head; n; n = n->next) got.emplace_back(n->value);
  EXPECT_EQ(got, (std::vector<std::string>{"HTTP_HOST=h", "SCRIPT_NAME", "QUERY_STRING=q=1",
                                           "DOCUMENT_ROOT=/unterminated"}));
  zarp_free_func_params(&list);
  zarp::snapshot_add_environ_block(&list, "", 0);
  EXPECT_EQ(list.count, 0);
}

// Without `environ` the snapshot comes from the environment file; a file
// larger than several read sizes exercises the doubling read.
class SnapshotFromFile : public Snapshot {
 protected:
  void SetUp() override {
    saved_ = environ;
    std::string dir = std::string(ZARP_PATH_ROOT) + "/proc/self";
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    environ = saved_;
    std::remove(zarp_path_proc_environ);
    Snapshot::TearDown();
  }
  void write_file(const std::string &bytes) {
    FILE *f = std::fopen(zarp_path_proc_environ, "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  char **saved_ = nullptr;
};

TEST_F(SnapshotFromFile, ReadsWholeFileAcrossDoublings) {
  for (size_t pad : {size_t{0}, size_t{4096 - 12}, size_t{30000}}) {
    std::string data("HTTP_HOST=f", 11);
    data.push_back('\0');
    data += "FILLER=" + std::string(pad, 'p');
    data.push_back('\0');
    data += "SCRIPT_NAME=/x.php";  // last entry without NUL
    write_file(data);
    environ = nullptr;
    zarp_init_global_server();
    environ = saved_;
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"HTTP_HOST=f", "SCRIPT_NAME=/x.php"})) << pad;
  }
}

// The first read buffer or a grown one cannot be had: nothing is added and
// the buffer is released (the leak checker of the sanitizer build sees it).
TEST_F(SnapshotFromFile, BufferFailureLeavesSnapshotEmpty) {
  std::string data = "HTTP_HOST=f";
  data.push_back('\0');
  data += std::string(10000, 'p');
  write_file(data);
  environ = nullptr;
  // Allocations past the stream: the first buffer and its two doublings.
  for (int successes : {1, 2, 3}) {
    {
      zarp::testing::failing_allocations fail(successes);
      zarp_init_global_server();
    }
    EXPECT_TRUE(snapshot().empty()) << successes;
  }
  zarp_init_global_server();
  environ = saved_;
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"HTTP_HOST=f"}));
}

TEST_F(SnapshotFromFile, EmptyOrMissingFileGivesEmptySnapshot) {
  zarp_add_value_to_global_server("HTTP_HOST=old", 100);
  write_file("");
  environ = nullptr;
  zarp_init_global_server();
  EXPECT_TRUE(snapshot().empty());
  std::remove(zarp_path_proc_environ);
  zarp_add_value_to_global_server("HTTP_HOST=old", 100);
  zarp_init_global_server();
  environ = saved_;
  EXPECT_TRUE(snapshot().empty());
}

}  // namespace
