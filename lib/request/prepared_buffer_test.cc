/*
 * Drives the static text slots through filling, fixing, restoring and clearing, and checks the
 * count and the texts after each stage. Request and dynamic adds share one count and differ only
 * in their limit, so the order of adds decides which slot a text gets.
 */
#include <gtest/gtest.h>

#include <string>

#include "zarp/request.h"

namespace {

class PreparedBuffer : public ::testing::Test {
 protected:
  // The slots and counts are static and outlive a test, so each test clears them first.
  void SetUp() override { zarp_clear_prepared_buffer(); }
};

TEST_F(PreparedBuffer, RequestDataStopsAt80DynamicAt100) {
  for (int i = 0; i < 80; ++i)
    ASSERT_EQ(zarp_add_prepared_buffer_req_data(std::to_string(i).c_str()), 1);
  // Request adds stop at 80 slots in use, while dynamic adds go on to 100, leaving room for
  // exactly 20 more.
  EXPECT_EQ(zarp_add_prepared_buffer_req_data("x"), -1);
  EXPECT_EQ(zarp_prepared_buffer_length(), 80);
  for (int i = 80; i < 100; ++i) ASSERT_EQ(zarp_add_prepared_buffer_dyn_data("d"), 1);
  EXPECT_EQ(zarp_add_prepared_buffer_dyn_data("d"), -1);
  EXPECT_EQ(zarp_prepared_buffer_length(), 100);
  EXPECT_STREQ(zarp_prepared_buffer_get(79), "79");
  EXPECT_STREQ(zarp_prepared_buffer_get(99), "d");
  EXPECT_EQ(zarp_prepared_buffer_get(100), nullptr);
  EXPECT_EQ(zarp_prepared_buffer_get(-1), nullptr);
}

TEST_F(PreparedBuffer, NullTextIsNoAdd) {
  EXPECT_EQ(zarp_add_prepared_buffer_req_data(nullptr), 0);
  EXPECT_EQ(zarp_add_prepared_buffer_dyn_data(nullptr), 0);
  EXPECT_EQ(zarp_prepared_buffer_length(), 0);
}

TEST_F(PreparedBuffer, LongTextKeeps4095Bytes) {
  std::string big(5000, 'a');
  zarp_add_prepared_buffer_req_data(big.c_str());
  // One byte of the slot is kept for the NUL, so 5000 bytes are cut to 4095.
  EXPECT_EQ(std::string(zarp_prepared_buffer_get(0)), big.substr(0, 4095));
}

TEST_F(PreparedBuffer, FixAndRestoreDropOnlyDynamicTexts) {
  EXPECT_EQ(zarp_is_prepared_buffer_fixed(), 0);
  for (const char *t : {"a", "b", "c"}) zarp_add_prepared_buffer_req_data(t);
  zarp_fix_prepared_buffer();
  // The result is the fixed count, not just a yes or no.
  EXPECT_EQ(zarp_is_prepared_buffer_fixed(), 3);
  zarp_add_prepared_buffer_dyn_data("long dynamic text");
  zarp_add_prepared_buffer_dyn_data("e");
  EXPECT_EQ(zarp_prepared_buffer_length(), 5);
  zarp_restore_buffer_for_dynamic();
  EXPECT_EQ(zarp_prepared_buffer_length(), 3);
  // Restoring only lowers the count to 3; slot 3 is refused because its index is no longer below
  // it.
  EXPECT_EQ(zarp_prepared_buffer_get(3), nullptr);
  EXPECT_STREQ(zarp_prepared_buffer_get(2), "c");
  // The next call's dynamic text overwrites the slot in full.
  zarp_add_prepared_buffer_dyn_data("f");
  EXPECT_STREQ(zarp_prepared_buffer_get(3), "f");
  zarp_clear_prepared_buffer();
  EXPECT_EQ(zarp_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(zarp_prepared_buffer_length(), 0);
}

}  // namespace
