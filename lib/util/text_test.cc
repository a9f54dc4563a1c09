// Tests of the text helpers: bounded append, trimming, prefix test, case-insensitive search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/util/failing_alloc.h"
#include "zarp/strutil.h"

namespace {

// The helper keeps no cursor of its own: it writes at capacity minus remaining, so the same
// counter has to be passed from call to call. After "ab" it is 2, which puts "cd" at offset 2.
TEST(Strnadd, AppendsWithinCapacity) {
  char buf[4];
  std::memset(buf, 'x', sizeof buf);
  size_t remaining = sizeof buf;
  zarp_strnadd(buf, "ab", 2, sizeof buf, &remaining);
  EXPECT_EQ(remaining, 2u);
  EXPECT_STREQ(buf, "ab");
  zarp_strnadd(buf, "cd", 2, sizeof buf, &remaining);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(std::string(buf, 4), "abcd");  // exactly full: no NUL
  // With nothing remaining, zero bytes are copied and the terminator is skipped too, so a full
  // buffer is never written past its end.
  zarp_strnadd(buf, "ef", 2, sizeof buf, &remaining);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(remaining, 0u);

  char big[8];
  remaining = sizeof big;
  zarp_strnadd(big, "0123456789", 10, sizeof big, &remaining);  // cut to fit
  EXPECT_EQ(std::string(big, 8), "01234567");
  EXPECT_EQ(remaining, 0u);
  // A count of 9 in 8 bytes would put the write position one byte before the buffer, so the call
  // returns before computing it.
  remaining = 9;  // more free than the buffer holds: refused
  zarp_strnadd(big, "zz", 2, sizeof big, &remaining);
  EXPECT_EQ(std::string(big, 8), "01234567");
}

TEST(Strtrim, DropsSurroundingWhiteSpace) {
  struct {
    const char *in, *want;
  } const cases[] = {
      {"  key = value \t\n", "key = value"},
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"x", "x"},
      {"a b", "a b"},
  };
  for (const auto &c : cases) {
    char *out = zarp_my_strtrim(c.in);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.want);
    std::free(out);
  }
  EXPECT_EQ(zarp_my_strtrim(nullptr), nullptr);
  // Declared after the table loop, whose own allocations must succeed. The input below is not
  // null, so a null result can only come from the failed malloc.
  zarp::testing::failing_allocations fail(0);
  EXPECT_EQ(zarp_my_strtrim(" a "), nullptr);
}

// Only strlen(prefix) bytes are compared, so an empty prefix matches, while "abcd" fails where its
// 'd' meets the terminator of "abc". Null gives -1, which is also true in a bare condition.
TEST(HasPrefix, ComparesTheLeadingBytes) {
  EXPECT_EQ(zarp_has_prefix("abc", ""), 1);
  EXPECT_EQ(zarp_has_prefix("abc", "ab"), 1);
  EXPECT_EQ(zarp_has_prefix("abc", "abc"), 1);
  EXPECT_EQ(zarp_has_prefix("abc", "abcd"), 0);
  EXPECT_EQ(zarp_has_prefix("abc", "b"), 0);
  EXPECT_EQ(zarp_has_prefix(nullptr, "a"), -1);
  EXPECT_EQ(zarp_has_prefix("a", nullptr), -1);
}

// The pairs 0xC9/0xE9 and '['/'{' differ by 0x20 just as 'A' and 'a' do, so a fold that merely set
// that bit would wrongly match them.
TEST(NameHasCi, FoldsOnlyAsciiLetters) {
  struct {
    const char *text, *part;
    int want;
  } const cases[] = {
      {"Index.PHP", "php", 1}, {"index.php", "INDEX", 1},
      {"aaab", "aab", 1},      {"abc", "abcd", 0},
      {"abc", "", 0},          {"", "a", 0},
      {"x\xc9y", "\xe9", 0},  // no folding beyond A-Z
      {"a[b", "A{B", 0},       {"shell.Php5", "PHP5", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zarp_name_has_ci(c.text, c.part), c.want) << c.text << " / " << c.part;
  EXPECT_EQ(zarp_name_has_ci(nullptr, "a"), 0);
  EXPECT_EQ(zarp_name_has_ci("a", nullptr), 0);
}

TEST(Strnadd, EmptyAppendTerminatesAndBadArgumentsAreIgnored) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  size_t remaining = sizeof buf;
  zarp_strnadd(buf, "", 0, sizeof buf, &remaining);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(remaining, sizeof buf);
  zarp_strnadd(buf, "ab", 2, sizeof buf, nullptr);
  zarp_strnadd(nullptr, "ab", 2, sizeof buf, &remaining);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(remaining, sizeof buf);
  // An appended text is taken by length, not up to a NUL.
  zarp_strnadd(buf, "a\0b", 3, sizeof buf, &remaining);
  // Three bytes leave one free, which receives the terminator; the explicit length of 4 lets the
  // comparison see past the embedded NUL.
  EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(remaining, 1u);
}

// Trimming stops at the first byte isspace rejects at either end, so the 0xA0 bytes also shield
// the inner spaces.
TEST(Strtrim, LeavesBytesAboveAsciiInTheCLocale) {
  char *out = zarp_my_strtrim("\xa0 x \xa0");
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "\xa0 x \xa0");
  std::free(out);
}

TEST(NameHasCi, PartRunningPastTheTextEnd) {
  // From offset 1 "aa" matches, then the text ends before 'b', and the search gives up without
  // trying offset 2.
  EXPECT_EQ(zarp_name_has_ci("xaa", "aab"), 0);
  EXPECT_EQ(zarp_name_has_ci("XAAB", "aab"), 1);  // match at the very end
  EXPECT_EQ(zarp_name_has_ci("a", "A"), 1);
}

}  // namespace
