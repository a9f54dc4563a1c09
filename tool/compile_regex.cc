// Compiling the joined exclusion pattern and saving its image.
//
// The file holds exactly the compiled-pattern image that pcre_compile returns
// (PCRE_INFO_SIZE bytes, machine byte order), nothing else, so the library can
// use it in place. Messages name the output file, never the pattern text.
#include "tool/exclude_compile.h"

#include <pcre.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *zarp_test_subject = nullptr;

namespace {

[[noreturn]] void fail(const char *format, const char *output_path) {
  std::fprintf(stderr, format, output_path);
  std::exit(255);
}

}  // namespace

void zarp_compile_abs_regex(const char *pattern, const char *output_path, int anchored) {
  const char *error_text = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(pattern, 0, &error_text, &error_offset, nullptr);
  if (re == nullptr) fail("Can't compile %s regex\n", output_path);

  size_t size = 0;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0)
    fail("Can't get info for %s regex\n", output_path);

  void *image = std::calloc(1, size);
  if (image == nullptr) fail("Can't allocate data for %s regex\n", output_path);
  std::memcpy(image, re, size);

  FILE *out = std::fopen(output_path, "wb");
  if (out == nullptr) fail("Can't write data for %s regex\n", output_path);
  // The results of write, close and chmod are not acted on: the tool has
  // nothing better to do than leave what it could write.
  (void)std::fwrite(image, size, 1, out);
  (void)std::fclose(out);
  (void)chmod(output_path, 0644);

  if (zarp_test_subject != nullptr) {
    int ovector[30];
    int options = PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
    int rc = pcre_exec(re, nullptr, zarp_test_subject,
                       static_cast<int>(std::strlen(zarp_test_subject)), 0, options, ovector, 30);
    std::printf(rc > 0 ? "%s match\n" : "%s no match\n", zarp_test_subject);
  }

  pcre_free(re);
  std::free(image);
}
