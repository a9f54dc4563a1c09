// zarp_load_exclude_list on arbitrary compiled-image files: the loader must
// refuse the file or keep a whole image (one PCRE recognises, of the file's
// size, byte for byte the file's) in a block it owns, keep it while the file is unchanged and drop
// it when freed. Each input gets a later modification time, so that every one is loaded.
//
// A kept image is not matched here: PCRE trusts the compiled code behind a
// valid header, so an image damaged inside its code makes the matcher read
// anywhere. The loader's checks stop at a whole image by design.
//
// Input: one byte (bit 0: the image's recorded size, the 32-bit word at
// offset 4, is made to match the input, so that mutated images get past the
// size check), then the file. The seeds are images of a few patterns compiled
// by the system's PCRE.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/dump_file_fuzz.h"
#include "lib/util/byte_reader.h"
#include "lib/util/fixed_paths.h"
#include "zarp/request.h"

namespace {

void make_dirs(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

// Writes the image and moves its modification time one second on.
void write_image(const std::vector<uint8_t> &image) {
  static time_t seconds = 1000000000;
  zarp_fuzz::write_scratch(zarp_path_exclude_compiled, image.data(), image.size());
  const struct timespec times[2] = {{++seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, zarp_path_exclude_compiled, times, 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    make_dirs(zarp_path_exclude_compiled);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  if ((mode & 1) && image.size() >= 8)
    zarp::store_le<uint32_t>(image.data() + 4, static_cast<uint32_t>(image.size()));
  write_image(image);
  zarp_load_exclude_list(nullptr);
  const void *pattern = zarp_exclude_pattern;
  if (pattern != nullptr) {
    size_t recorded = 0;
    if (pcre_fullinfo(static_cast<const pcre *>(pattern), nullptr, PCRE_INFO_SIZE, &recorded) !=
            0 ||
        recorded != image.size() || std::memcmp(pattern, image.data(), image.size()) != 0)
      std::abort();
  }
  // The same file again is not reloaded; a freed pattern stays freed.
  zarp_load_exclude_list(nullptr);
  if (zarp_exclude_pattern != pattern) std::abort();
  zarp_free_exclude_list();
  if (zarp_exclude_pattern != nullptr) std::abort();
  return 0;
}
