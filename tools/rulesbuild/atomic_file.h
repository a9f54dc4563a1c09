// Writing a rules file so that a reader never sees half of it: the bytes go to
// a temporary name in the target's own directory, are flushed, and the file is
// renamed over the target in one step.
#ifndef ZARP_TOOLS_RULESBUILD_ATOMIC_FILE_H
#define ZARP_TOOLS_RULESBUILD_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace zarp::rulesbuild {

// Writes bytes to path through "<path>.tmp.<pid>.<n>" and renames it into place
// with the given mode. 0 on success; -1 with errno set on failure, in which case
// the target is untouched and the temporary file is removed.
int write_file_atomic(const std::string &path, std::span<const uint8_t> bytes, mode_t mode = 0644);

// A temporary name in path's directory, unique within this process, for
// producers that write a file themselves (the mapped dump converter); the
// caller renames it over path with rename_into_place.
std::string temporary_name_for(const std::string &path);

// Renames tmp over path after setting its mode. 0, or -1 with errno set and tmp
// removed.
int rename_into_place(const std::string &tmp, const std::string &path, mode_t mode = 0644);

}  // namespace zarp::rulesbuild

#endif
