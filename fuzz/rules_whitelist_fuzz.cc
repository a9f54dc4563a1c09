// Feeds arbitrary whitelist files (versions 3 and 4 and anything else) to the
// whitelist reader. The first input byte chooses: bit 0, dump to /dev/null;
// bit 1, pad the file until it needs a heap buffer of exactly its size, where
// any read past the image is caught: with whole zero version 3 records when
// it says version 3, else with 0xFF bytes (a version 4 record that takes them
// in, or one that cannot fit, rather than thousands of empty records).
// The static area is filled with non-zero bytes before each read, so a name
// read past its record there does not stop at stale zeros either. Every entry
// the reader stores must lie inside the image and hold its ids in descending
// order; everything is freed after each input.
//
// The file lives in a memfd, opened by the reader through /proc/self/fd:
// rewriting a file on disk for every input would cost a disk write each.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/byte_reader.h"
#include "zarp/rules.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

// Checks that an entry lies inside the image and is sorted when it holds a
// non-zero id.
void check_entry(zarp_wl_ids entry, size_t image_size) {
  auto *p = static_cast<const uint8_t *>(entry);
  if (p < zarp_wl_buffer || p >= zarp_wl_buffer + image_size) std::abort();
  size_t room = static_cast<size_t>(zarp_wl_buffer + image_size - p);
  const uint8_t *ids = p;
  size_t count = ZARP_WL_V3_IDS;
  if (zarp_wl_api_ver == 4) {
    count = p[0];
    ids = p + 1;
    if (room < 1 + 4 * count) std::abort();
  } else if (zarp_wl_api_ver != 3 || room < 4 * count) {
    std::abort();
  }
  for (size_t i = 1; i < count; ++i)
    if (zarp::load_le<uint32_t>(ids + 4 * (i - 1)) < zarp::load_le<uint32_t>(ids + 4 * i))
      std::abort();
}

// Replaces the memfd's contents with bytes.
void put_file(int fd, const std::vector<uint8_t> &bytes) {
  if (::ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (r <= 0) std::abort();
    done += static_cast<size_t>(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const int file_fd = ::memfd_create("rules_whitelist", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(file_fd);
  if (null_fd < 0 || file_fd < 0) std::abort();
  const uint8_t mode = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  if (mode & 2) {
    bool v3 = file.size() >= 4 && zarp::load_le<uint32_t>(file.data()) == 3;
    while (file.size() < ZARP_WL_STATIC_CAPACITY)
      file.resize(file.size() + ZARP_WL_V3_RECORD_SIZE, v3 ? 0 : 0xFF);
  }
  put_file(file_fd, file);

  if (zarp_wl_capacity == ZARP_WL_STATIC_CAPACITY)
    std::memset(zarp_wl_buffer, 0xA5, zarp_wl_capacity);
  zarp_ptr_map map{};
  if (mode & 1)
    zarp_read_whitelist_from_file2(&map, path.c_str(), null_fd);
  else if (zarp_read_whitelist_from_file(&map, path.c_str()) != 0)
    std::abort();

  if (file.size() >= 4 && zarp_wl_api_ver != zarp::load_le<uint32_t>(file.data())) std::abort();
  map_iter it = map_iter_();
  while (map_next_(&map.base, &it) != nullptr) {
    zarp_wl_ids entry;
    std::memcpy(&entry, map_value_(&it), sizeof entry);
    check_entry(entry, file.size());
  }
  if (zarp_wl_global != nullptr) check_entry(zarp_wl_global, file.size());

  zarp_free_rules_whitelist(&map);
  if (zarp_wl_global != nullptr) std::abort();
  zarp_free_wl_buffer();
  zarp_wl_api_ver = 3;
  return 0;
}
