// Compiling the joined exclusion pattern and saving its image.
//
// The file holds exactly the compiled-pattern image that pcre_compile returns
// (PCRE_INFO_SIZE bytes, machine byte order), nothing else, so the library can
// use it in place. It is written to a temporary file in the same directory,
// flushed to disk and renamed into place, so a worker that opens the file
// meanwhile reads the earlier image or the whole new one, never half of one.
// Messages name the output file, never the pattern text.
#include "tool/exclude_compile.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util/unique_fd.h"
#include "tool/refused_fragment.h"

const char *zarp_test_subject = nullptr;
const zarp::pattern_list *zarp_pattern_list = nullptr;

namespace {

// ---- records ----------------------------------------------------------------

constexpr char kTempSuffix[] = ".tmpXXXXXX";
constexpr mode_t kImageMode = 0644;

// ---- private helpers --------------------------------------------------------

[[noreturn]] void fail(const char *format, const char *output_path) {
  std::fprintf(stderr, format, output_path);
  std::exit(255);
}

// "<list>:<line>: <PCRE's message>" for the fragment PCRE refused.
void report_refused_line(const char *error_text, int error_offset) {
  const zarp::pattern_list *list = zarp_pattern_list;
  if (list == nullptr || list->pattern == nullptr || list->pattern->origin_count == 0) return;
  size_t i = zarp::refused_fragment(*list->pattern, error_offset);
  std::fprintf(stderr, "%s:%zu: %s\n", list->path, list->pattern->origins[i].line,
               error_text != nullptr ? error_text : "refused");
}

bool write_all(int fd, const unsigned char *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the image to "<output_path>.tmpXXXXXX", gives it its mode and renames
// it over output_path. On any failure the temporary file is removed and
// output_path is not touched.
bool replace_with_image(const char *output_path, const void *image, size_t size) {
  size_t path_len = std::strlen(output_path);
  char *temp = static_cast<char *>(std::malloc(path_len + sizeof kTempSuffix));
  if (temp == nullptr) return false;
  std::memcpy(temp, output_path, path_len);
  std::memcpy(temp + path_len, kTempSuffix, sizeof kTempSuffix);
  zarp::unique_fd fd(mkostemp(temp, O_CLOEXEC));
  bool ok = fd.valid();
  if (ok) {
    // fchmod is not subject to the umask, so the mode is exact.
    ok = fchmod(fd.get(), kImageMode) == 0 &&
         write_all(fd.get(), static_cast<const unsigned char *>(image), size) &&
         fsync(fd.get()) == 0 && ::close(fd.release()) == 0 && rename(temp, output_path) == 0;
    if (!ok) (void)unlink(temp);
  }
  std::free(temp);
  return ok;
}

}  // namespace

// ---- public functions -------------------------------------------------------

void zarp_compile_abs_regex(const char *pattern, const char *output_path, int anchored) {
  const char *error_text = nullptr;
  int error_offset = 0;
  pcre *re = pcre_compile(pattern, 0, &error_text, &error_offset, nullptr);
  if (re == nullptr) {
    std::fprintf(stderr, "Can't compile %s regex\n", output_path);
    report_refused_line(error_text, error_offset);
    std::exit(255);
  }

  size_t size = 0;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0)
    fail("Can't get info for %s regex\n", output_path);

  void *image = std::calloc(1, size);
  if (image == nullptr) fail("Can't allocate data for %s regex\n", output_path);
  std::memcpy(image, re, size);

  // A short write is no longer left in place: renaming an incomplete image
  // over the file would hand workers a damaged pattern.
  if (!replace_with_image(output_path, image, size))
    fail("Can't write data for %s regex\n", output_path);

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
