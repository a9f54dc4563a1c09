// Process-wide state of the rules whitelist: the global entry and the format
// version by which every entry is read. No whitelist is loaded at start.
#include "zarp/rules.h"

zarp_wl_ids zarp_wl_global;
uint32_t zarp_wl_api_ver = 3;
