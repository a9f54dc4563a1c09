// zarp-exclude-compile [SUBJECT]
// zarp-exclude-compile --help | --version
//
// Reads the administrator's exclusion list, one regular expression per line
// (LF or CR LF ends), joins the non-empty lines as "(" line1 ")" "|" line2 ...
// and compiles the result into the compiled exclusion pattern file. With an
// argument it also reports whether that argument matches. The compiled file is
// removed first, so after any run it exists only if this run wrote it.
//
// A first argument that begins with "--" is an option: --help, --version, or
// "--" alone, which makes the next argument the subject even when it begins
// with "--". Options leave the compiled file alone.
//
// Both buffers are sized from the size stat() reported. Should the list grow
// while it is read, the joined pattern could outgrow its buffer; the tool then
// fails with status 255 rather than compile a list it did not read whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util/fixed_paths.h"
#include "tool/exclude_compile.h"
#include "tool/join_lines.h"

namespace {

// ---- private helpers --------------------------------------------------------

void print_usage(FILE *to) {
  std::fprintf(to,
               "usage: zarp-exclude-compile [SUBJECT]\n"
               "       zarp-exclude-compile --help | --version\n"
               "Compiles the exclusion list %s\n"
               "into %s.\n"
               "With SUBJECT, also prints \"SUBJECT match\" or \"SUBJECT no match\".\n"
               "Use \"-- SUBJECT\" for a subject that begins with \"--\".\n",
               zarp_path_exclude_source, zarp_path_exclude_compiled);
}

// Handles a first argument that is an option. Returns -1 to go on compiling
// (with *subject set to the subject, or null), or the exit status.
int take_options(int argc, char **argv, const char **subject) {
  *subject = argc > 1 ? argv[1] : nullptr;
  if (argc <= 1 || std::strncmp(argv[1], "--", 2) != 0) return -1;
  if (std::strcmp(argv[1], "--") == 0) {
    *subject = argc > 2 ? argv[2] : nullptr;
    return -1;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    print_usage(stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("zarp-exclude-compile %s\n", ZARP_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zarp-exclude-compile: unknown option %s\n", argv[1]);
  print_usage(stderr);
  return 255;
}

}  // namespace

int main(int argc, char **argv) {
  const char *subject = nullptr;
  int status = take_options(argc, argv, &subject);
  if (status >= 0) return status;

  (void)unlink(zarp_path_exclude_compiled);
  zarp_test_subject = subject;

  struct stat st;
  if (stat(zarp_path_exclude_source, &st) != 0 || st.st_size <= 0) return 0;
  size_t size = static_cast<size_t>(st.st_size);

  char *line = static_cast<char *>(std::calloc(size + 1, 1));
  if (line == nullptr) {
    std::fputs("Can't alocate memory for file reading\n", stderr);
    return 255;
  }
  zarp::pattern_buffer pattern{static_cast<char *>(std::calloc(2 * size + 2, 1)), 2 * size + 2, 0,
                               nullptr, 0};
  if (pattern.data == nullptr) {
    std::free(line);
    std::fputs("Can't alocate memory for file reading. Second buffer\n", stderr);
    return 255;
  }
  // Where each fragment came from, only to name the line of a compile error;
  // without this table the tool works the same and that line is left out.
  pattern.origins = static_cast<zarp::fragment_origin *>(
      std::calloc(pattern.capacity / 2, sizeof(zarp::fragment_origin)));
  FILE *in = std::fopen(zarp_path_exclude_source, "r");
  if (in == nullptr) {
    std::free(line);
    std::free(pattern.origins);
    std::free(pattern.data);
    std::fputs("Can't open file for reading\n", stderr);
    return 255;
  }

  bool whole = zarp::join_exclusion_lines(in, line, size + 1, &pattern);
  std::fclose(in);
  std::free(line);
  if (!whole) {
    std::free(pattern.origins);
    std::free(pattern.data);
    std::fputs("Can't read file: it grew while it was read\n", stderr);
    return 255;
  }
  const zarp::pattern_list list{zarp_path_exclude_source, &pattern};
  zarp_pattern_list = &list;
  if (pattern.length > 0) zarp_compile_abs_regex(pattern.data, zarp_path_exclude_compiled, 0);
  zarp_pattern_list = nullptr;
  std::free(pattern.origins);
  std::free(pattern.data);
  return 0;
}
