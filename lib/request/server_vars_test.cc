// Tests of the server-variables snapshot: filling it from environ, from the
// process environment file and value by value, and its allocation failures.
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
#include "tests/support/allocation_sweep.h"
#include "zarp/request.h"

extern char **environ;

namespace {

std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  for (zarp_func_param *n = zarp_get_global_server()->head; n; n = n->next)
    out.emplace_back(n->value);
  return out;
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

// A fill from the file with memory failing at each allocation in turn: a
// failed read buffer leaves the snapshot empty with no error; a failed append
// loses that entry alone and sets the error; the buffer is always released.
TEST_F(SnapshotFromFile, FillWithoutMemoryLosesOnlyWhatItCannotHold) {
  std::string data = "HTTP_HOST=f";
  data.push_back('\0');
  data += "PAD=" + std::string(10000, 'p');
  data.push_back('\0');
  data += "SCRIPT_NAME=/x.php";
  data.push_back('\0');
  write_file(data);
  const std::vector<std::string> full = {"HTTP_HOST=f", "SCRIPT_NAME=/x.php"};
  for (auto mode : {zarp::testing::sweep_mode::fail_rest, zarp::testing::sweep_mode::fail_one}) {
    zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
        mode,
        [] {
          zarp_clean_global_server();
          zarp_get_global_server()->error = 0;
        },
        [&] {
          environ = nullptr;
          zarp_init_global_server();
          environ = saved_;
        },
        [&](const zarp::testing::sweep_step &step) {
          std::vector<std::string> got = snapshot();
          EXPECT_EQ(zarp_get_global_server()->count, static_cast<int>(got.size()));
          if (!step.failed) {
            EXPECT_EQ(got, full);
            EXPECT_EQ(zarp_get_global_server()->error, 0u);
          } else if (zarp_get_global_server()->error == 0) {
            EXPECT_TRUE(got.empty());  // the read buffer could not be had
          } else {
            // A failed append: the entries kept are the others, in order
            // (all the others when memory came back after that one).
            EXPECT_LT(got.size(), full.size());
            if (mode == zarp::testing::sweep_mode::fail_one) {
              EXPECT_EQ(got.size(), full.size() - 1);
            }
            EXPECT_TRUE(std::includes(full.begin(), full.end(), got.begin(), got.end()));
          }
        });
    EXPECT_TRUE(r.completed);
    std::printf("snapshot from the file: %d allocation sites\n", r.sites);
  }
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
