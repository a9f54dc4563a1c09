// The fixed set of server-variable names that the snapshot keeps.
//
// An environment entry is kept when its name (the bytes before the first "=")
// is exactly one of 21 names, case-sensitive. The names are 9 to 19 bytes
// long, so any other length is refused before a byte is read; otherwise at
// most 21 length comparisons and a few memcmp calls decide.
#include <cstring>
#include <iterator>
#include <string_view>

#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

constexpr const char *kSavedNames[] = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",      "SCRIPT_URI",         "SCRIPT_NAME",         "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",       "REQUEST_URI",        "REQUEST_METHOD",      "QUERY_STRING",
    "PHPE_SCRIPT_URI",     "PHPE_DOCUMENT_ROOT", "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "PHPE_SERVER_NAME",   "HTTP_REPEATER_HASH",  "HTTP_TEST_SUITE",
    "HTTP_JENKINS_JOB",
};
static_assert(std::size(kSavedNames) == 21);

constexpr size_t kShortest = 9;
constexpr size_t kLongest = 20;

consteval bool names_within_bounds() {
  for (const char *n : kSavedNames) {
    size_t len = std::string_view(n).size();
    if (len < kShortest || len > kLongest) return false;
  }
  return true;
}
static_assert(names_within_bounds(), "the length pre-check must not refuse a saved name");

}  // namespace

// ---- public functions -------------------------------------------------------

const char *zarp_env_filter_check(const char *name, size_t len) {
  if (len < kShortest || len > kLongest) return nullptr;
  for (const char *saved : kSavedNames) {
    if (std::strlen(saved) == len && std::memcmp(saved, name, len) == 0) return saved;
  }
  return nullptr;
}

int zarp_need_save_env_variable(const char *entry, int len) {
  if (!entry || len <= 0) return 0;
  // The name is the bytes before the first "=" within len bytes, else all len
  // bytes. When the entry's NUL comes first, those len bytes would include it,
  // and no saved name holds a NUL: the answer is 0 without reading past it.
  size_t limit = static_cast<size_t>(len);
  size_t name_len = 0;
  while (name_len < limit && entry[name_len] != '=') {
    if (entry[name_len] == '\0') return 0;
    ++name_len;
  }
  return zarp_env_filter_check(entry, name_len) != nullptr;
}
