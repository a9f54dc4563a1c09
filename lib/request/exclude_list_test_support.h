// Helpers for the exclusion-list tests: a compiled image as the exclusion-list
// compiler writes it, writing it as the compiled file with a chosen
// modification time, and matching a subject against the loaded pattern.
#ifndef ZARP_LIB_REQUEST_EXCLUDE_LIST_TEST_SUPPORT_H
#define ZARP_LIB_REQUEST_EXCLUDE_LIST_TEST_SUPPORT_H

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

namespace zarp::testing {

// A compiled image as the exclusion-list compiler writes it.
inline std::string compile_image(const char *pattern) {
  const char *err = nullptr;
  int off = 0;
  pcre *re = pcre_compile(pattern, 0, &err, &off, nullptr);
  EXPECT_NE(re, nullptr);
  size_t size = 0;
  EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
  std::string image(reinterpret_cast<const char *>(re), size);
  pcre_free(re);
  return image;
}

// Whether the loaded exclusion pattern matches subject; false when none is loaded.
inline bool matches(const char *subject) {
  if (!zarp_exclude_pattern) return false;
  int ov[30];
  return pcre_exec(static_cast<const pcre *>(zarp_exclude_pattern), nullptr, subject,
                   static_cast<int>(std::strlen(subject)), 0, PCRE_NO_START_OPTIMIZE, ov, 30) > 0;
}

// Writes the compiled file (its directory must exist) and sets its
// modification time to sec.nsec.
inline void write_compiled(const std::string &bytes, time_t sec, long nsec) {
  FILE *f = std::fopen(zarp_path_exclude_compiled, "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, zarp_path_exclude_compiled, times, 0), 0);
}

}  // namespace zarp::testing

#endif  // ZARP_LIB_REQUEST_EXCLUDE_LIST_TEST_SUPPORT_H
