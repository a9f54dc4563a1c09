// Tests of the number formatters and the mapped-memory test.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarp/strutil.h"

namespace {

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
