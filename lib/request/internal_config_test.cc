#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/request/internal_config.h"
#include "lib/util/failing_alloc.h"
#include "tests/support/allocation_sweep.h"
#include "zarp/request.h"

namespace {

class InternalConfig : public ::testing::Test {
 protected:
  void SetUp() override { zarp_free_internal_config(); }
  void TearDown() override {
    zarp_free_internal_config();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  void read(const std::string &text) {
    path_ = std::string(ZARP_TEST_BINARY_DIR) + "/internal_config_test.conf";
    FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    zarp_read_internal_config(path_.c_str());
  }
  std::string path_;
};

TEST_F(InternalConfig, ParsesKeyValueLines) {
  read(
      "  key  =  some value  \n"
      "a=b=c\n"
      "k=1\n"
      "# note\n"
      "# note = x\n"
      "crlf = v \r\n"
      "\n"
      "=empty key\n"
      "emptyvalue=\n"
      "k=2\n"
      "tabbed\t=\tv\t\n"
      "last=no newline");
  struct Case {
    const char *key;
    const char *value;  // null: absent
  } cases[] = {
      {"key", "some value"},  {"a", "b=c"},      {"k", "2"},           {"# note", "x"},
      {"crlf", "v"},          {"", "empty key"}, {"emptyvalue", ""},   {"tabbed", "v"},
      {"last", "no newline"}, {"note", nullptr}, {"missing", nullptr},
  };
  for (const Case &c : cases) {
    const char *v = zarp_get_config_key(c.key);
    if (c.value) {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_STREQ(v, c.value) << c.key;
    } else {
      EXPECT_EQ(v, nullptr) << c.key;
    }
  }
}

TEST_F(InternalConfig, NothingBeforeReadOrForMissingFile) {
  EXPECT_EQ(zarp_get_config_key("k"), nullptr);
  zarp_read_internal_config("/nonexistent/dir/zarp.conf");
  EXPECT_EQ(zarp_get_config_key("k"), nullptr);
  zarp_read_internal_config(nullptr);
  EXPECT_EQ(zarp_get_config_key(nullptr), nullptr);
}

TEST_F(InternalConfig, FreeEmptiesAndAllowsANewRead) {
  read("k=1\n");
  EXPECT_STREQ(zarp_get_config_key("k"), "1");
  zarp_free_internal_config();
  EXPECT_EQ(zarp_get_config_key("k"), nullptr);
  zarp_free_internal_config();  // an empty configuration is left alone
  read("j=2\n");
  EXPECT_EQ(zarp_get_config_key("k"), nullptr);
  EXPECT_STREQ(zarp_get_config_key("j"), "2");
}

// A line longer than the 29999 bytes read at once is handled in pieces, each
// piece as a line of its own.
TEST_F(InternalConfig, LongLineIsReadInPieces) {
  std::string value(29999 - 2, 'v');  // "k=" + value fills the first piece
  read("k=" + value + "tail=piece\nafter=1\n");
  ASSERT_NE(zarp_get_config_key("k"), nullptr);
  EXPECT_EQ(std::string(zarp_get_config_key("k")), value);
  EXPECT_STREQ(zarp_get_config_key("tail"), "piece");
  EXPECT_STREQ(zarp_get_config_key("after"), "1");
}

// A line whose trimmed copies (allocations 0 and 1) or whose map node
// (allocation 2) cannot be had is lost, and nothing leaks.
TEST_F(InternalConfig, LineWithoutMemoryIsLost) {
  zarp_read_internal_config(nullptr);
  for (int successes : {0, 1, 2}) {
    std::string text = "a=1\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    std::fgetc(f);  // let the stream set up its own buffer first
    std::rewind(f);
    {
      zarp::testing::failing_allocations fail(successes);
      zarp::read_internal_config_stream(f);
    }
    std::fclose(f);
    EXPECT_EQ(zarp_get_config_key("a"), nullptr) << successes;
  }
}

// A whole file read with memory failing at each allocation in turn: a key is
// missing or has a value some line gave it (a repeated key whose second line
// cannot be stored keeps the first value or is lost), only the one line whose
// allocation failed is affected, and nothing leaks.
TEST_F(InternalConfig, FileReadWithoutMemoryKeepsOnlyWholeKeys) {
  read("");
  std::string path = path_;
  {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(" a = 1 \nk=first\nb=22\nk = second\n", f);
    std::fclose(f);
  }
  struct Want {
    const char *key;
    std::vector<std::string> values;  // the values it may have; the last one in the end
  } const wants[] = {{"a", {"1"}}, {"b", {"22"}}, {"k", {"first", "second"}}};
  zarp::testing::sweep_result r = zarp::testing::sweep_allocations(
      zarp::testing::sweep_mode::fail_one, zarp_free_internal_config,
      [&] { zarp_read_internal_config(path.c_str()); },
      [&](const zarp::testing::sweep_step &step) {
        int changed = 0;  // keys without their final value
        for (const Want &w : wants) {
          const char *got = zarp_get_config_key(w.key);
          if (got == nullptr || got != w.values.back()) ++changed;
          if (!step.failed) {
            ASSERT_NE(got, nullptr) << w.key;
            EXPECT_EQ(got, w.values.back()) << w.key;
          } else if (got != nullptr) {
            EXPECT_NE(std::find(w.values.begin(), w.values.end(), got), w.values.end())
                << w.key << "=" << got;
          }
        }
        // One failed allocation costs one line: the others are all stored.
        EXPECT_LE(changed, 1);
      });
  // Per line the two trimmed copies and the node; the bucket array at the
  // first three keys.
  EXPECT_EQ(r.sites, 15);
}

TEST_F(InternalConfig, EmbeddedNulEndsTheLineText) {
  std::string text("k=ab\0cd\nj=x=y\n", 14);
  FILE *f = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  zarp_read_internal_config(nullptr);  // start empty
  zarp::read_internal_config_stream(f);
  std::fclose(f);
  EXPECT_STREQ(zarp_get_config_key("k"), "ab");
  EXPECT_STREQ(zarp_get_config_key("j"), "x=y");
}

}  // namespace
