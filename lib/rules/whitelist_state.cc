// Process-wide state of the rules whitelist: the global entry, the format
// version by which every entry is read, and the image buffer of the last file
// read. No whitelist is loaded at start.
//
// The buffer starts as a static area, so that the usual small file costs no
// allocation at all; a file too large for it gets a heap buffer of exactly its
// size, kept from load to load until a still larger file comes or the host
// returns to the static area.
#include <cstdlib>

#include "lib/rules/whitelist_buffer.h"
#include "zarp/rules.h"

namespace {

// 8-aligned so that version 3 ids, at offsets that are multiples of 4, are
// aligned u32s in memory (a heap buffer is aligned by malloc).
alignas(8) uint8_t g_static_area[ZARP_WL_STATIC_CAPACITY];

}  // namespace

zarp_wl_ids zarp_wl_global;
uint32_t zarp_wl_api_ver = 3;
uint8_t *zarp_wl_buffer = g_static_area;
size_t zarp_wl_capacity = ZARP_WL_STATIC_CAPACITY;

namespace zarp {

bool wl_buffer_reserve(size_t size) {
  if (size < zarp_wl_capacity) return true;
  // A heap buffer of exactly this size already is what a new one would be;
  // keeping it spares freeing, mapping and faulting in the same pages again.
  if (size == zarp_wl_capacity && zarp_wl_buffer != g_static_area) return true;
  zarp_free_wl_buffer();  // a previous heap buffer goes first; the static area stays
  auto *heap = static_cast<uint8_t *>(std::malloc(size));
  if (heap == nullptr) return false;
  zarp_wl_buffer = heap;
  zarp_wl_capacity = size;
  return true;
}

}  // namespace zarp

extern "C" {

void zarp_free_wl_buffer(void) {
  if (zarp_wl_buffer == g_static_area) return;
  std::free(zarp_wl_buffer);
  zarp_wl_buffer = g_static_area;
  zarp_wl_capacity = ZARP_WL_STATIC_CAPACITY;
}

}  // extern "C"
