// Parameter dumps: one debug-log line listing the values of a hooked call's
// parameters, for either form the request context keeps them in (the
// caller's list or the ten static buffers). The line is written as three log
// entries: the stamped header, the values each followed by ",", and a line
// feed.
#include "zarp/diag.h"
#include "zarp/request.h"

namespace {

// ---- records -------------------------------------------------------------

// Bytes after a buffer's "PHPFP_x=" name; a value never runs past them even
// if its terminating NUL were missing.
constexpr int kValueAreaBytes = ZARP_PARAM_BUFFER_SIZE - ZARP_PARAM_NAME_LEN;

// ---- private helpers -----------------------------------------------------

void log_header(const char *base, const char *func_name) {
  zarp_write_debug_log(base, 2, "FUNC PARAMS %s:", func_name != nullptr ? func_name : "");
}

void log_line_end(const char *base) { zarp_write_debug_log(base, 3, "%s", ""); }

}  // namespace

// ---- public functions ----------------------------------------------------

extern "C" void zarp_print_params(const zarp_func_params *list, const char *func_name,
                                  const char *base, ...) {
  if (list == nullptr || base == nullptr) return;
  log_header(base, func_name);
  for (const zarp_func_param *node = list->head; node != nullptr; node = node->next)
    zarp_write_debug_log(base, 0, "%s,", node->value != nullptr ? node->value : "");
  log_line_end(base);
}

extern "C" void zarp_print_params_new(const char *func_name, const char *base, ...) {
  if (base == nullptr || zarp_param_count <= 0) return;
  const int count = zarp_param_count < ZARP_PARAM_MAX ? zarp_param_count : ZARP_PARAM_MAX;
  log_header(base, func_name);
  for (int i = 0; i < count; ++i)
    zarp_write_debug_log(base, 0, "%.*s,", kValueAreaBytes,
                         zarp_param_buffers[i] + ZARP_PARAM_NAME_LEN);
  log_line_end(base);
}
