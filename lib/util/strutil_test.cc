// Tests of the text helpers, the number formatters and the mapped-memory test.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/util/failing_alloc.h"
#include "zarp/strutil.h"

namespace {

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
  zarp_strnadd(buf, "ef", 2, sizeof buf, &remaining);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(remaining, 0u);

  char big[8];
  remaining = sizeof big;
  zarp_strnadd(big, "0123456789", 10, sizeof big, &remaining);  // cut to fit
  EXPECT_EQ(std::string(big, 8), "01234567");
  EXPECT_EQ(remaining, 0u);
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
  zarp::testing::failing_allocations fail(0);
  EXPECT_EQ(zarp_my_strtrim(" a "), nullptr);
}

TEST(NumberFormat, DigitsInAnyBase) {
  struct {
    int64_t value, base;
    const char *want;
  } const cases[] = {
      {255, 16, "ff"},
      {0, 10, "0"},
      {-5, 10, "0"},
      {10, 2, "1010"},
      {35, 36, "z"},
      {123456789, 10, "123456789"},
      {INT64_MAX, 16, "7fffffffffffffff"},
      {INT64_MIN, 10, "0"},
      {5, 1, ""},
      {5, 37, ""},
      {5, -2, ""},
  };
  for (const auto &c : cases) {
    char buf[70];
    int n = zarp_lltoa(c.value, buf, c.base);
    EXPECT_STREQ(buf, c.want) << c.value << " base " << c.base;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.want)));
    EXPECT_EQ(zarp_ltoa(c.value, buf, c.base), n);
    EXPECT_STREQ(buf, c.want);
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(zarp_itoa(static_cast<int>(c.value), buf, static_cast<int>(c.base)), n);
      EXPECT_STREQ(buf, c.want);
    }
  }
  char buf[40];
  EXPECT_EQ(zarp_itoa(INT32_MAX, buf, 2), 31);
}

TEST(HasPrefix, ComparesTheLeadingBytes) {
  EXPECT_EQ(zarp_has_prefix("abc", ""), 1);
  EXPECT_EQ(zarp_has_prefix("abc", "ab"), 1);
  EXPECT_EQ(zarp_has_prefix("abc", "abc"), 1);
  EXPECT_EQ(zarp_has_prefix("abc", "abcd"), 0);
  EXPECT_EQ(zarp_has_prefix("abc", "b"), 0);
  EXPECT_EQ(zarp_has_prefix(nullptr, "a"), -1);
  EXPECT_EQ(zarp_has_prefix("a", nullptr), -1);
}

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

TEST(IsValidPtr, AsksTheKernelAndRemembersTheSpan) {
  // The span is process-wide: this is the only test of this binary using it.
  EXPECT_EQ(zarp_is_valid_ptr(nullptr), 0);
  EXPECT_EQ(zarp_is_valid_ptr(reinterpret_cast<void *>(100)), 0);  // page 0
  long page = sysconf(_SC_PAGESIZE);
  auto *p =
      static_cast<char *>(mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(munmap(p + page, page), 0);
  EXPECT_EQ(zarp_is_valid_ptr(p + page + 5), 0);  // unmapped, nothing verified yet
  EXPECT_EQ(zarp_is_valid_ptr(p + 1), 1);
  EXPECT_EQ(zarp_is_valid_ptr(p + 2 * page + 5), 1);
  // Between two verified pages: reported mapped without asking the kernel.
  EXPECT_EQ(zarp_is_valid_ptr(p + page + 5), 1);
  munmap(p, page);
  munmap(p + 2 * page, page);
}

}  // namespace
