// Writing rules whitelist files: per script path, the rule ids that must not
// fire for that script; an entry with an empty name applies to every script.
//
// Two layouts: version 3, fixed records (a name of up to 4095 bytes and up to
// 32 ids, unused slots 0), and version 4, packed records (a name of up to
// 65534 bytes and up to 255 ids). Ids are written in the order given; the
// reader sorts them.
#ifndef ZARP_TOOLS_RULESBUILD_WHITELIST_WRITER_H
#define ZARP_TOOLS_RULESBUILD_WHITELIST_WRITER_H

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zarp::rulesbuild {

struct whitelist_entry {
  std::string name;           // script path; empty: every script
  std::vector<uint32_t> ids;  // rule ids
};

// True when entry can be stored in a file of the given version (3 or 4): its
// name holds no zero byte and both name and ids fit the version's fields.
bool whitelist_entry_fits(const whitelist_entry &entry, uint32_t version);

// The bytes of a whitelist file of the given version with the entries in
// order, for writing, fuzz seeds and damaged-file tests. False (out left
// as it was) when the version is not 3 or 4 or an entry does not fit it. A
// version 3 image without entries is valid bytes but loads nothing.
bool whitelist_image(std::span<const whitelist_entry> entries, uint32_t version,
                     std::vector<uint8_t> *out);

// Writes the whitelist file at path atomically (write_file_atomic). 0 on
// success; -1 with errno EINVAL when whitelist_image refuses the entries, or
// with the write's errno.
int write_whitelist(const std::string &path, std::span<const whitelist_entry> entries,
                    uint32_t version, mode_t mode = 0644);

}  // namespace zarp::rulesbuild

#endif
