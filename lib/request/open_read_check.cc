// Recognises read-only file opens for the rules that only care about writes.
//
// A rule of action 4 with an id from 80000 to 119999 that fired on
// file_get_contents, or on fopen with a mode of "r", "rb", "rt" (any case,
// without "+"), concerns a read; the host uses this to tell such verdicts
// apart. The mode is the second stored parameter of the hooked call.
#include <cctype>
#include <cstring>

#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

constexpr uint32_t kReadRuleAction = 4;
constexpr uint32_t kReadRuleFirstId = 80000;
constexpr uint32_t kReadRuleLastId = 119999;

// ---- private helpers --------------------------------------------------------

bool is_read_only_fopen() {
  if (zarp_param_count <= 1) return false;
  int len = zarp_param_lens[1];
  if (len != 1 && len != 2) return false;
  const char *mode = zarp_param_buffers[1] + ZARP_PARAM_NAME_LEN;
  if (std::tolower(static_cast<unsigned char>(mode[0])) != 'r') return false;
  return len == 1 || mode[1] != '+';
}

}  // namespace

// ---- public functions -------------------------------------------------------

int zarp_check_open_read(const char *func_name, const void *, uint32_t action, uint32_t rule_id) {
  if (action != kReadRuleAction || rule_id < kReadRuleFirstId || rule_id > kReadRuleLastId ||
      !func_name)
    return 0;
  if (std::strcmp(func_name, "file_get_contents") == 0) return 1;
  return std::strcmp(func_name, "fopen") == 0 && is_read_only_fopen();
}
