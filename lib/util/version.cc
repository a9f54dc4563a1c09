// The library's version text, fixed when the library is built from the
// numbers in include/zarp/version.h.
#include "zarp/version.h"

// ---- public functions ----------------------------------------------------

extern "C" {

const char *zarp_version(void) { return ZARP_VERSION_STRING; }

}  // extern "C"
