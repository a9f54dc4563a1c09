// The RCE-logger log mode: one int per thread, off when the thread starts.
//
// While it is on, every verdict of a fired rule on that thread is reported as
// internal. The parameter pre-check turns it on; only the host turns it off.
#include "zarp/engine.h"

namespace {

thread_local int rce_log_mode = 0;

}  // namespace

// ---- public functions ----------------------------------------------------------

extern "C" {

void zarp_set_logger_rce(void) { rce_log_mode = 1; }

void zarp_reset_logger_rce(void) { rce_log_mode = 0; }

int zarp_is_rce_logger_log_mode(void) { return rce_log_mode == 1 ? 1 : 0; }

}  // extern "C"
