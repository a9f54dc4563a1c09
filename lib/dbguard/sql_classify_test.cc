// SQL classification: writes, and writes of the package's own option rows
// with the built-in fallback and with a loaded set's exclude entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/dbguard/dbguard_test_support.h"
#include "tests/support/scratch_dir.h"

namespace zarp {
namespace {

int is_write(std::string_view s) { return zarp_sql_is_write(s.data(), s.size()); }
int owned(std::string_view s) { return zarp_sql_is_owned_option_write(s.data(), s.size()); }

// The word must match without regard to case, and the next byte, if there is one, must not be a
// letter, digit or "_". "$" is not in that class, so "insert$x" counts. An empty word matches zero
// bytes and leaves only the boundary test: "x" gives 0, " x" gives 1.
TEST(SqlFirstWord, NeedsAWordBoundary) {
  struct Case {
    std::string_view text;
    const char *word;
    int expected;
  };
  const Case cases[] = {
      {"insert into", "INSERT", 1},
      {"INSERT", "INSERT", 1},
      {"Insert(", "INSERT", 1},
      {"INSERTS", "INSERT", 0},
      {"insert_log", "INSERT", 0},
      {"INSER", "INSERT", 0},
      {"insert9", "INSERT", 0},
      {"insert$x", "INSERT", 1},
      {"", "INSERT", 0},
      {"x", "", 0},
      {" x", "", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zarp_sql_first_word_is(c.text.data(), c.text.size(), c.word), c.expected) << c.text;
  // A null word gives 0 before its length is taken.
  EXPECT_EQ(zarp_sql_first_word_is("insert", 6, nullptr), 0);
  // Only len bytes are read: the word may continue past them.
  EXPECT_EQ(zarp_sql_first_word_is("INSERTS", 6, "INSERT"), 1);
}

TEST(SqlIsWrite, FirstWordAfterBlanksAndParentheses) {
  // Leading tabs, line feeds, carriage returns, spaces and "(" are skipped in any mix. A vertical
  // tab or an SQL comment is not, so the word test then starts on that byte and fails. " ( \n\t)"
  // stops at ")", which starts none of the three words.
  const std::pair<std::string_view, int> cases[] = {
      {"INSERT INTO t VALUES (1)", 1},
      {"  (update opts set x=1", 1},
      {"\t\r\n(( replace into t values (1)", 1},
      {"REPLACE`t` VALUES (1)", 1},
      {"insert_log values (1)", 0},
      {"INSERTS", 0},
      {"/* c */ INSERT INTO t VALUES (1)", 0},
      {" ( \n\t)", 0},
      {"   ", 0},
      {"", 0},
      {"SELECT 1", 0},
      {"DELETE FROM t", 0},
      {"\vINSERT INTO t", 0},
      {"updated", 0},
      {"Update", 1},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(is_write(text), expected) << text;
  EXPECT_EQ(zarp_sql_is_write(nullptr, 0), 0);
}

// Must stay above kBuiltinCases: both are built at run time, in order of definition, and the
// table's strings are joined from this one.
const std::string K = "_transient_tessary_security_rules_";

struct OwnedCase {
  std::string text;
  int expected;
};

// Run with no active set (the built-in column and key prefix).
class SqlOwnedOptionFallback : public ::testing::Test {
 protected:
  // With no set active, the classifier compares against the built-in column and key constants
  // instead of a set's exclude entries.
  void SetUp() override { zarp_db_markers_shutdown(); }
};

// Each 0 case breaks one step of the pattern. A leading "(" is not skipped here, unlike in the
// write test. "=" or ";" ends the table part, only the first column is compared, and the key keeps
// its case. "INSERTX" gives 1 because no word boundary is tested after INSERT and "X" may stand in
// the table part.
const OwnedCase kBuiltinCases[] = {
    {"INSERT INTO opts (option_name, option_value) VALUES ('" + K + "abc', 'x')", 1},
    {"INSERT INTO `opts` (`option_name`, `option_value`) VALUES ('" + K + "abc', 'x')", 1},
    {"INSERT INTO opts (OPTION_NAME, option_value) VALUES ('" + K + "abc', 'x')", 1},
    {" \t\r\ninsert into db.opts(option_name)values('" + K + "')", 1},
    {"INSERT INTO opts (option_name) VALUES ( \n'" + K, 1},  // nothing after the key is read
    {"INSERTX INTO t (option_name) VALUES ('" + K + "x')", 1},
    {"INSERT INTO opts (option_name, option_value) VALUES "
     "('_TRANSIENT_TESSARY_SECURITY_RULES_abc', "
     "'x')",
     0},
    {"(INSERT INTO t (option_name) VALUES ('" + K + "x')", 0},
    {"UPDATE opts SET option_name = '" + K + "x'", 0},
    {"REPLACE INTO opts (option_name) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (option_value, option_name) VALUES ('a', '" + K + "x')", 0},
    {"INSERT INTO t (option_name) VALUES (\"" + K + "x\")", 0},
    {"INSERT INTO t SET option_name = '" + K + "x'", 0},
    {"INSERT INTO t (`option_name `) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (`option_name) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (option_name\v) VALUES ('" + K + "x')", 0},
    {"INSERT\vINTO t (option_name) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (option_names) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (option_name, (x)) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t; (option_name) VALUES ('" + K + "x')", 0},
    {"INSERT INTO 't' (option_name) VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (option_name) VALUE ('" + K + "x')", 0},
    {"INSERT INTO t () VALUES ('" + K + "x')", 0},
    {"INSERT INTO t (option_name) VALUES ('" + K.substr(0, 33), 0},
    {"INSERT", 0},
    {"", 0},
};

TEST_F(SqlOwnedOptionFallback, Cases) {
  for (const OwnedCase &c : kBuiltinCases) EXPECT_EQ(owned(c.text), c.expected) << c.text;
}

TEST_F(SqlOwnedOptionFallback, KeyPrefixMustEndWithinTheFirst256Bytes) {
  // Pad the table part so the key prefix ends exactly at byte 256, then one past.
  std::string head = "INSERT INTO ";
  // The head has 12 bytes and the tail 24 + 34 = 58, so 186 letters of padding make 256.
  std::string tail = " (option_name) VALUES ('" + K;
  std::string at_limit = head + std::string(256 - head.size() - tail.size(), 't') + tail;
  ASSERT_EQ(at_limit.size(), 256u);
  // The extra bytes make the statement longer than the window, so the 256-byte limit decides, not
  // the statement's length.
  EXPECT_EQ(owned(at_limit + "more"), 1);
  // With 187 letters the key starts at offset 223, which leaves 33 bytes of window for a 34-byte
  // prefix.
  std::string past = head + std::string(257 - head.size() - tail.size(), 't') + tail;
  EXPECT_EQ(owned(past + "more"), 0);
}

// Run with a loaded set holding two entries for one column.
class SqlOwnedOptionWithSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the markers file must be owned by root";
    ASSERT_TRUE(write_file(path_,
                           "zarp-db-markers 1\neval(\nexclude option_name _site_transient_a\n"
                           "exclude Meta_Key _transient_b\nexclude option_name _transient_b\n"));
    zarp_db_markers_shutdown();
    // A failed load would leave the built-in set active, and the cases would then test the wrong
    // entries.
    ASSERT_EQ(zarp_db_markers_startup(path_.c_str()), ZARP_MARKERS_OK);
  }
  void TearDown() override { zarp_db_markers_shutdown(); }
  // Declared before path_, whose initializer calls it.
  zarp::testing::scratch_dir dir_{"dbguard_owned"};
  std::string path_ = dir_.file("markers");
};

TEST_F(SqlOwnedOptionWithSet, EntriesAreTriedInOrder) {
  // For "_transient_b1" the first entry has the right column but another key, the second is passed
  // over for its column, and the third matches as a prefix. A key counts only with its own column,
  // so meta_key with "_site_transient_a" gives 0.
  const OwnedCase cases[] = {
      {"INSERT INTO o (option_name) VALUES ('_transient_b1')", 1},
      {"INSERT INTO o (option_name) VALUES ('_site_transient_a')", 1},
      {"INSERT INTO o (meta_key) VALUES ('_transient_b')", 1},
      {"INSERT INTO o (meta_key) VALUES ('_site_transient_a')", 0},
      {"INSERT INTO o (option_name) VALUES ('_transient_a')", 0},
      {"INSERT INTO o (option_name) VALUES ('" + K + "x')", 0},  // built-in entry not in the file
      {"INSERT INTO o (option_value) VALUES ('_transient_b')", 0},
  };
  for (const OwnedCase &c : cases) EXPECT_EQ(owned(c.text), c.expected) << c.text;
}

// An active set with no exclude entries does not fall back to the built-in one: no entry names the
// column, so a key that the fallback would accept gives 0.
TEST_F(SqlOwnedOptionWithSet, SetWithoutEntriesOwnsNothing) {
  ASSERT_TRUE(write_file(path_, "zarp-db-markers 1\neval(\n"));
  ASSERT_EQ(zarp_db_markers_reload(path_.c_str()), ZARP_MARKERS_OK);
  EXPECT_EQ(owned("INSERT INTO o (option_name) VALUES ('" + K + "x')"), 0);
}

}  // namespace
}  // namespace zarp
