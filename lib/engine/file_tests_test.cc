// Request-level file tests: danger-marked inclusions and missing or empty files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/engine/engine_test_support.h"
#include "tests/support/scratch_dir.h"
#include "zarp/danger.h"
#include "zarp/engine.h"
#include "zarp/request.h"

namespace {

using zarp::engine::testing::set_script;

// Runs the two request-level file tests against real files made in a scratch directory. Each test
// writes its files through dir_ and names them by canonical path through at(). The inclusion test
// also needs markers, which mark() writes, and the malware directory setting, which the test body
// switches on itself. That setting and the script context are process-wide, so TearDown resets
// both for the next test.
class FileTests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.file("markers").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.file("site").c_str(), 0755), 0);
    char canonical[ZARP_PATH_SIZE];
    // Markers are named after a digest of the path text, so a symlink in the scratch path would
    // give a different name than its resolved form.
    ASSERT_NE(::realpath(dir_.path().c_str(), canonical), nullptr);
    root_ = canonical;
    markers_ = root_ + "/markers";
  }
  void TearDown() override {
    zarp_set_malware_directory_config(nullptr);
    zarp::engine::testing::clear_request();
  }
  // Marks path as dangerous: a marker entry named after its digest.
  void mark(const std::string &path) {
    // A SHA-256 digest in hex is 64 characters; the zeroed 65th byte ends the string.
    char name[65] = {};
    zarp_make_sha256_ex(path.data(), path.size(), name);
    dir_.write(std::string("markers/") + name, "");
  }
  std::string at(const char *rel) const { return root_ + "/" + rel; }

  zarp::testing::scratch_dir dir_{"file_tests"};
  std::string root_;
  std::string markers_;
};

TEST_F(FileTests, InclusionOfMarkedFiles) {
  const std::string evil = dir_.write("site/evil.php", "<?php");
  const std::string index = dir_.write("site/index.php", "<?php");
  const std::string clean = dir_.write("site/clean.php", "<?php");
  mark(at("site/evil.php"));
  mark(at("site/index.php"));
  // The marker already exists here, so the 0 comes from the unset directory alone.
  EXPECT_EQ(zarp_precheck_params_for_inclusion_rinit(at("site/evil.php").c_str()), 0)
      << "no malware directory set";
  zarp_set_malware_directory_config(markers_.c_str());
  EXPECT_EQ(zarp_precheck_params_for_inclusion_rinit(at("site/evil.php").c_str()), 1);
  // This file is marked too: the 0 comes from the index.php exemption, not from a missing marker.
  EXPECT_EQ(zarp_precheck_params_for_inclusion_rinit(at("site/index.php").c_str()), 0);
  EXPECT_EQ(zarp_precheck_params_for_inclusion_rinit(at("site/clean.php").c_str()), 0);
  EXPECT_EQ(zarp_precheck_params_for_inclusion_rinit(nullptr), 0);
}

TEST_F(FileTests, MissingOrEmptyFiles) {
  dir_.write("site/empty.txt", "");
  dir_.write("site/data.txt", "x");
  // The bare names in the table resolve against this script's directory, site.
  set_script("", at("site/index.php").c_str());
  struct Case {
    std::string path;
    int expected;
  } cases[] = {
      {"", 1},
      {at("site/missing.txt"), 1},
      {at("site/empty.txt"), 1},
      {at("site/data.txt"), 0},
      {"data.txt", 0},  // relative to the script's directory
      {"empty.txt", 1},
      {at("site"), 0},  // a directory has a size
  };
  for (const Case &c : cases)
    EXPECT_EQ(zarp_check_null_file_size(c.path.c_str()), c.expected) << c.path;
  EXPECT_EQ(zarp_check_null_file_size(nullptr), 1);
}

// A script in the root directory resolves relative paths against "/", not
// against the process's working directory.
TEST_F(FileTests, ScriptInTheRootDirectory) {
  dir_.write("site/data.txt", "x");
  // Dropping the leading slash turns "/tmp/x/site/data.txt" into "tmp/x/site/data.txt", which
  // names the file only when resolved from "/".
  const std::string from_root = at("site/data.txt").substr(1);
  set_script("", "/index.php");
  EXPECT_EQ(zarp_check_null_file_size(from_root.c_str()), 0);
  set_script("", "index.php");  // no '/': resolved as given
  EXPECT_EQ(zarp_check_null_file_size(from_root.c_str()), 1);
}

}  // namespace
