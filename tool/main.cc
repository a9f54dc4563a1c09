// zarp-exclude-compile [SUBJECT]
//
// Reads the administrator's exclusion list, one regular expression per line
// (LF or CR LF ends), joins the non-empty lines as "(" line1 ")" "|" line2 ...
// and compiles the result into the compiled exclusion pattern file. With an
// argument it also reports whether that argument matches. The compiled file is
// removed first, so after any run it exists only if this run wrote it.
//
// Both buffers are sized from the size stat() reported. Should the list grow
// while it is read, the joined pattern could outgrow its buffer; the tool then
// fails with status 255 rather than compile a list it did not read whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/util/fixed_paths.h"
#include "tool/exclude_compile.h"
#include "tool/join_lines.h"

int main(int argc, char **argv) {
  (void)unlink(zarp_path_exclude_compiled);
  if (argc > 1) zarp_test_subject = argv[1];

  struct stat st;
  if (stat(zarp_path_exclude_source, &st) != 0 || st.st_size <= 0) return 0;
  size_t size = static_cast<size_t>(st.st_size);

  char *line = static_cast<char *>(std::calloc(size + 1, 1));
  if (line == nullptr) {
    std::fputs("Can't alocate memory for file reading\n", stderr);
    return 255;
  }
  zarp::pattern_buffer pattern{static_cast<char *>(std::calloc(2 * size + 2, 1)), 2 * size + 2, 0};
  if (pattern.data == nullptr) {
    std::free(line);
    std::fputs("Can't alocate memory for file reading. Second buffer\n", stderr);
    return 255;
  }
  FILE *in = std::fopen(zarp_path_exclude_source, "r");
  if (in == nullptr) {
    std::free(line);
    std::free(pattern.data);
    std::fputs("Can't open file for reading\n", stderr);
    return 255;
  }

  bool whole = zarp::join_exclusion_lines(in, line, size + 1, &pattern);
  std::fclose(in);
  std::free(line);
  if (!whole) {
    std::free(pattern.data);
    std::fputs("Can't read file: it grew while it was read\n", stderr);
    return 255;
  }
  if (pattern.length > 0) zarp_compile_abs_regex(pattern.data, zarp_path_exclude_compiled, 0);
  std::free(pattern.data);
  return 0;
}
