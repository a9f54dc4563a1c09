// Reading the internal configuration from an open stream, for the file reader
// and for tests that feed it lines directly.
#ifndef ZARP_REQUEST_INTERNAL_CONFIG_H
#define ZARP_REQUEST_INTERNAL_CONFIG_H

#include <cstdio>

namespace zarp {

// Adds every "key = value" line of f to the configuration (later keys replace
// earlier ones). Does not close f.
void read_internal_config_stream(FILE *f);

}  // namespace zarp

#endif
