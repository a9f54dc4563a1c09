/*
 * Drives the shared queue of one-character codes and checks its text form, which lists the newest
 * code first with '|' after each. The queue outlives a test, so each test begins with
 * zarp_queue_buffer_init, which empties it and sets the limit for collapsing repeats.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarp/request.h"

namespace {

std::string queue() { return zarp_queue_buffer_string(); }

void offer(const char *codes) {
  for (; *codes; ++codes) zarp_queue_buffer_add(*codes);
}

// An offer equal to the newest code is dropped unless at least limit operations passed since that
// code was last offered. With limit 2, "a+a++a" adds the first a, drops the second after one
// operation and adds the third after two more.
TEST(QueueBuffer, RepeatsCollapseUnlessEnoughOperationsPassed) {
  struct Case {
    uint64_t limit;
    const char *script;  // letters are offers, '+' is one anyop
    const char *expect;
  } cases[] = {
      {0, "aab", "b|a|a|"}, {2, "aa", "a|"},        {2, "a++a", "a|a|"},
      {2, "a+a", "a|"},     {2, "a+a++a", "a|a|"},  // the collapsed offer resets the count
      {2, "aba", "a|b|a|"}, {1, "a+a+a", "a|a|a|"},
  };
  for (const Case &c : cases) {
    zarp_queue_buffer_init(c.limit);
    for (const char *p = c.script; *p; ++p) {
      if (*p == '+')
        zarp_queue_buffer_anyop();
      else
        zarp_queue_buffer_add(*p);
    }
    EXPECT_EQ(queue(), c.expect) << c.limit << " " << c.script;
    EXPECT_EQ(zarp_queue_buffer_string_len(), std::strlen(c.expect));
  }
}

TEST(QueueBuffer, EmptyAfterInit) {
  zarp_queue_buffer_init(0);
  EXPECT_EQ(queue(), "");
  EXPECT_EQ(zarp_queue_buffer_string_len(), 0u);
  zarp_queue_buffer_uppercase_last();
  EXPECT_EQ(queue(), "");
}

TEST(QueueBuffer, UppercaseLastMarksNewestCode) {
  zarp_queue_buffer_init(0);
  offer("ef");
  zarp_queue_buffer_uppercase_last();
  EXPECT_EQ(queue(), "F|e|");
}

TEST(QueueBuffer, HoldsAtMost512EntriesNewestFirst) {
  zarp_queue_buffer_init(0);
  for (int i = 0; i < 600; ++i) zarp_queue_buffer_add(i % 2 ? 'b' : 'a');
  // 600 offers leave 512 entries of two characters each, hence 1024.
  EXPECT_EQ(zarp_queue_buffer_string_len(), 1024u);
  std::string q = queue();
  ASSERT_EQ(q.size(), 1024u);
  EXPECT_EQ(q.substr(0, 4), "b|a|");  // offer 599 was 'b'
}

// Many offers force the text to move back to the end of the area again and
// again; it must come out as the exact last 512 codes every time.
TEST(QueueBuffer, TextSurvivesMovesBackToAreaEnd) {
  zarp_queue_buffer_init(0);
  std::string codes;
  for (int i = 0; i < 20000; ++i) {
    char c = static_cast<char>('a' + (i * 7 + i / 3) % 26);
    if (!codes.empty() && codes.back() == c) c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    codes.push_back(c);
    zarp_queue_buffer_add(c);
    // At i = 0 the text holds one code; from the check at 997 on it holds the full 512.
    if (i % 997 == 0 || i == 19999) {
      std::string expect;
      size_t n = std::min<size_t>(codes.size(), 512);
      for (size_t k = 0; k < n; ++k) {
        expect.push_back(codes[codes.size() - 1 - k]);
        expect.push_back('|');
      }
      ASSERT_EQ(queue(), expect) << i;
    }
  }
}

}  // namespace
