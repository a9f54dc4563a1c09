// The prepared buffer: up to 100 request texts in static slots.
//
// The host adds the request's own texts (at most 80) once per request and
// fixes them; each hooked call appends its dynamic texts after the fixed part
// and drops them again when it is done. Slots are static: an add is one
// bounded copy of at most 4095 bytes, never an allocation.
#include <cstring>

#include "zarp/request.h"

// ---- records ----------------------------------------------------------------

namespace {

char g_slots[ZARP_PREPARED_SLOTS][ZARP_PREPARED_SLOT_SIZE];
int g_count;  // slots in use
int g_fixed;  // count at the last fix, 0 when not fixed

// ---- private helpers --------------------------------------------------------

// Copies at most 4095 bytes of text into the next slot while fewer than limit
// slots are in use; the rest of the slot's text bytes are zeroed.
int add_text(const char *text, int limit) {
  if (!text) return 0;
  if (g_count >= limit) return -1;
  char *slot = g_slots[g_count];
  size_t n = strnlen(text, ZARP_PREPARED_SLOT_SIZE - 1);
  std::memcpy(slot, text, n);
  std::memset(slot + n, 0, ZARP_PREPARED_SLOT_SIZE - n);
  ++g_count;
  return 1;
}

}  // namespace

// ---- public functions -------------------------------------------------------

void zarp_clear_prepared_buffer(void) {
  std::memset(g_slots, 0, sizeof g_slots);
  g_count = 0;
  g_fixed = 0;
}

int zarp_add_prepared_buffer_req_data(const char *text) {
  return add_text(text, ZARP_PREPARED_REQ_SLOTS);
}

void zarp_fix_prepared_buffer(void) { g_fixed = g_count; }

int zarp_add_prepared_buffer_dyn_data(const char *text) {
  return add_text(text, ZARP_PREPARED_SLOTS);
}

void zarp_restore_buffer_for_dynamic(void) { g_count = g_fixed; }

int zarp_is_prepared_buffer_fixed(void) { return g_fixed; }

int zarp_prepared_buffer_length(void) { return g_count; }

const char *zarp_prepared_buffer_get(int i) { return i >= 0 && i < g_count ? g_slots[i] : nullptr; }
