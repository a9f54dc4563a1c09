// Whitelist file images of versions 3 and 4 (see whitelist_writer.h).
#include "tools/rulesbuild/whitelist_writer.h"

#include <cerrno>
#include <cstring>

#include "lib/util/byte_reader.h"
#include "tools/rulesbuild/atomic_file.h"
#include "zarp/rules.h"

namespace zarp::rulesbuild {

namespace {

// Entries are checked against their version's limits before a byte is produced, and the append
// functions depend on that: they copy names and narrow lengths without checks of their own. The
// image is a version word followed by the records in the given order, built in memory and then
// handed to the atomic file write.
constexpr size_t kV4MaxNameLen = 0xFFFF - 1;  // name_len is a u16 and counts the zero
constexpr size_t kV4MaxIds = 0xFF;            // count is a u8

// The type of v sets the field's width, so the casts at the call sites decide the file layout.
template <typename T>
void append_le(std::vector<uint8_t> *out, T v) {
  size_t at = out->size();
  out->resize(at + sizeof v);
  store_le(out->data() + at, v);
}

void append_v3(std::vector<uint8_t> *out, const whitelist_entry &e) {
  size_t at = out->size();
  // The zero fill also supplies the name's terminator.
  out->resize(at + ZARP_WL_V3_RECORD_SIZE, 0);  // reserved, padding and unused slots are 0
  uint8_t *rec = out->data() + at;
  std::memcpy(rec + offsetof(zarp_wl_record_v3, name), e.name.data(), e.name.size());
  for (size_t i = 0; i < e.ids.size(); ++i)
    store_le(rec + offsetof(zarp_wl_record_v3, ids) + i * sizeof(uint32_t), e.ids[i]);
}

void append_v4(std::vector<uint8_t> *out, const whitelist_entry &e) {
  // The name "a.p" with two ids stores length 4 and takes 2 + 4 + 1 + 8 = 15 bytes.
  append_le(out, static_cast<uint16_t>(e.name.size() + 1));
  out->insert(out->end(), e.name.begin(), e.name.end());
  out->push_back(0);
  out->push_back(static_cast<uint8_t>(e.ids.size()));
  for (uint32_t id : e.ids) append_le(out, id);
}

}  // namespace

bool whitelist_entry_fits(const whitelist_entry &entry, uint32_t version) {
  // Stored names end at a zero byte, so an embedded one would cut the name short.
  if (entry.name.find('\0') != std::string::npos) return false;
  if (version == 3)
    return entry.name.size() < ZARP_WL_V3_NAME_SIZE && entry.ids.size() <= ZARP_WL_V3_IDS;
  if (version == 4) return entry.name.size() <= kV4MaxNameLen && entry.ids.size() <= kV4MaxIds;
  return false;
}

bool whitelist_image(std::span<const whitelist_entry> entries, uint32_t version,
                     std::vector<uint8_t> *out) {
  // Needed besides the check per entry, which would let an unknown version through when entries is
  // empty.
  if (version != 3 && version != 4) return false;
  for (const whitelist_entry &e : entries)
    if (!whitelist_entry_fits(e, version)) return false;
  std::vector<uint8_t> image;
  append_le(&image, version);
  for (const whitelist_entry &e : entries) {
    if (version == 3)
      append_v3(&image, e);
    else
      append_v4(&image, e);
  }
  *out = std::move(image);
  return true;
}

int write_whitelist(const std::string &path, std::span<const whitelist_entry> entries,
                    uint32_t version, mode_t mode) {
  std::vector<uint8_t> image;
  if (!whitelist_image(entries, version, &image)) {
    errno = EINVAL;
    return -1;
  }
  return write_file_atomic(path, image, mode);
}

}  // namespace zarp::rulesbuild
