#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarp/request.h"

namespace {

class ParamBuffers : public ::testing::Test {
 protected:
  void SetUp() override { zarp_free_func_params_new(); }
  void TearDown() override { zarp_free_func_params_new(); }
};

TEST_F(ParamBuffers, BuffersStartWithTheirEnvironmentNames) {
  const char letters[] = "ABCDEFGHIJ";
  for (int i = 0; i < ZARP_PARAM_MAX; ++i) {
    std::string name = std::string("PHPFP_") + letters[i] + "=";
    EXPECT_EQ(std::string(zarp_param_buffers[i], 8), name) << i;
  }
}

TEST_F(ParamBuffers, EleventhParameterIsRefused) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(zarp_add_func_param_new("v", 1, nullptr), 0);
  EXPECT_EQ(zarp_add_func_param_value_new("v", 1, nullptr), -1);
  EXPECT_EQ(zarp_add_func_param_value_add_new("v", 1, nullptr), -1);
  EXPECT_EQ(zarp_param_count, 10);
  EXPECT_EQ(zarp_get_params_new_numb(), 10);
}

TEST_F(ParamBuffers, IteratorReturnsValuesWithLengthsThenResetsCursor) {
  zarp_add_func_param_new("abc", 3, nullptr);
  zarp_add_func_param_value_new("", 0, nullptr);
  zarp_add_func_param_value_add_new("hello", 5, nullptr);
  int cursor = 0, len = -7;
  const char *expect[] = {"abc", "", "hello"};
  for (int i = 0; i < 3; ++i) {
    const char *v = zarp_get_params_new(&cursor, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, expect[i]);
    EXPECT_EQ(len, static_cast<int>(std::strlen(expect[i])));
    EXPECT_EQ(cursor, i + 1);
  }
  EXPECT_EQ(zarp_get_params_new(&cursor, &len), nullptr);
  EXPECT_EQ(cursor, -1);
  EXPECT_EQ(len, 0);
  // A cursor of -1 (or any out-of-range value) stays at the end.
  len = 9;
  EXPECT_EQ(zarp_get_params_new(&cursor, &len), nullptr);
  EXPECT_EQ(cursor, -1);
  EXPECT_EQ(len, 0);
}

TEST_F(ParamBuffers, IndexAccessDoesNotAdvanceAndRefusesOutOfRange) {
  zarp_add_func_param_new("x", 1, nullptr);
  zarp_add_func_param_new("yz", 2, nullptr);
  int index = 1, len = 0;
  EXPECT_STREQ(zarp_get_params_index_new(&index, &len), "yz");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(len, 2);
  for (int bad : {2, 9, 10, -1, -100}) {
    index = bad;
    len = 5;
    EXPECT_EQ(zarp_get_params_index_new(&index, &len), nullptr) << bad;
    EXPECT_EQ(index, -1);
    EXPECT_EQ(len, 0);
  }
}

TEST_F(ParamBuffers, RawBufferIsTheEnvironmentEntry) {
  zarp_add_func_param_new("abc", 3, nullptr);
  zarp_add_func_param_new("d", 1, nullptr);
  zarp_add_func_param_new("e", 1, nullptr);
  EXPECT_STREQ(zarp_get_params_new_raw(0), "PHPFP_A=abc");
  EXPECT_STREQ(zarp_get_params_new_raw(2), "PHPFP_C=e");
  for (int bad : {3, 9, 10, -1}) EXPECT_EQ(zarp_get_params_new_raw(bad), nullptr) << bad;
}

TEST_F(ParamBuffers, FreeForgetsCountButKeepsTexts) {
  zarp_add_func_param_new("old", 3, nullptr);
  zarp_free_func_params_new();
  EXPECT_EQ(zarp_get_params_new_numb(), 0);
  EXPECT_STREQ(zarp_param_buffers[0] + 8, "old");
  EXPECT_EQ(zarp_get_params_new_raw(0), nullptr);
}

// The recorded length and the stored text agree on every cut: a long value is
// kept as its first 1024 bytes with length 1024.
TEST_F(ParamBuffers, LongValueIsCutTo1024WithMatchingLength) {
  std::string big(3000, 'q');
  big[1023] = 'L';  // last byte kept
  ASSERT_EQ(zarp_add_func_param_new(big.c_str(), big.size(), nullptr), 0);
  int index = 0, len = 0;
  const char *v = zarp_get_params_index_new(&index, &len);
  EXPECT_EQ(len, 1024);
  EXPECT_EQ(std::strlen(v), 1024u);
  EXPECT_EQ(v[1023], 'L');
  EXPECT_EQ(std::strlen(zarp_get_params_new_raw(0)), 8u + 1024u);
  // The neighbouring buffer keeps its name.
  EXPECT_EQ(std::string(zarp_param_buffers[1], 8), "PHPFP_B=");

  std::string exact(1024, 'e');
  zarp_add_func_param_new(exact.c_str(), exact.size(), nullptr);
  index = 1;
  EXPECT_EQ(std::strlen(zarp_get_params_index_new(&index, &len)), 1024u);
  EXPECT_EQ(len, 1024);
}

TEST_F(ParamBuffers, ShortLengthCutsAndStaleBytesAreCleared) {
  std::string big(100, 'z');
  zarp_add_func_param_new(big.c_str(), big.size(), nullptr);
  zarp_free_func_params_new();
  // A value with an inner NUL: copy stops at the NUL, the rest of the
  // recorded length reads as zeros, not as the previous call's bytes.
  const char with_nul[] = "ab\0cdef";
  zarp_add_func_param_new(with_nul, 7, nullptr);
  int index = 0, len = 0;
  const char *v = zarp_get_params_index_new(&index, &len);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(std::string(v, 8), std::string("ab\0\0\0\0\0\0", 8));
  // len shorter than the text cuts it.
  zarp_add_func_param_new("abcdef", 2, nullptr);
  index = 1;
  EXPECT_STREQ(zarp_get_params_index_new(&index, &len), "ab");
  // A null value is stored as the empty text.
  zarp_add_func_param_new(nullptr, 5, nullptr);
  index = 2;
  EXPECT_STREQ(zarp_get_params_index_new(&index, &len), "");
}

}  // namespace
