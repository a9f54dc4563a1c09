// A stand-in fuzz target for the replay driver's own tests: it needs
// LLVMFuzzerInitialize to have run first, prints the size of each input, and
// aborts on an input that begins with "crash", as a crashing seed would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool initialized = false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  initialized = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!initialized) std::abort();
  std::printf("input of %zu bytes\n", size);
  if (size >= 5 && std::memcmp(data, "crash", 5) == 0) std::abort();
  return 0;
}
