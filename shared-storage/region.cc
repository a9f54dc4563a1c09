// Front end of the region allocator: every public operation checks that the
// region is initialised with algorithm 0 before it calls that algorithm's
// routine; a region that is not is reported with a fixed message on standard
// error and left untouched. Also the copying helpers built on brp_calloc.
#include <climits>
#include <cstdio>
#include <cstring>

#include "shared-storage/region_alg.h"
#include "shared-storage/region_layout.h"
#include "zarp/region.h"

namespace {

using namespace zarp::region;

// True when the region may be used; otherwise prints "<op> was used without
// init of array\n".
bool usable(void *region, const char *message) {
  // brp_get_alloc_alg gives -1 for an unmarked region, so this one comparison refuses both an
  // uninitialised region and one marked with another algorithm number.
  if (brp_get_alloc_alg(region) == 0) return true;
  std::fputs(message, stderr);
  return false;
}

// Joins adjacent string literals at compile time, so op must itself be a literal.
#define ZARP_UNINIT(op) op " was used without init of array\n"

}  // namespace

extern "C" {

// Goes round usable(), since a new region has no mark yet. A size below 68 gives -1; a region that
// is already marked gives 0 and keeps its contents and size.
int brp_malloc_init2(void *region, size_t size) { return zarp::brp_malloc_init_1(region, size, 0); }

int brp_malloc_init3(void *region, size_t size) { return zarp::brp_malloc_init_1(region, size, 0); }

int brp_get_alloc_alg(void *region) {
  if (!is_initialised(region)) return -1;
  return zarp::load_le<int32_t>(static_cast<unsigned char *>(region) + kAlgAt);
}

void *brp_malloc(void *region, uint64_t n) {
  if (!usable(region, ZARP_UNINIT("malloc"))) return nullptr;
  return zarp::brp_malloc_1(region, n);
}

void *brp_calloc(void *region, int count, int size) {
  if (!usable(region, ZARP_UNINIT("calloc"))) return nullptr;
  return zarp::brp_calloc_1(region, count, size);
}

void *brp_realloc(void *region, void *p, uint64_t n) {
  if (!usable(region, ZARP_UNINIT("realloc"))) return nullptr;
  return zarp::brp_realloc_1(region, p, n);
}

// The region is checked before p, so even a null p prints the message when the region is not
// initialised.
void brp_free(void *region, void *p) {
  if (usable(region, ZARP_UNINIT("free"))) zarp::brp_free_1(region, p);
}

void brp_free_null(void *region, void *p) {
  if (usable(region, ZARP_UNINIT("free_null"))) zarp::brp_free_null_1(region, p);
}

void *brp_realloc_null(void *region, void *p, size_t n) {
  if (!usable(region, ZARP_UNINIT("realloc_null"))) return nullptr;
  return zarp::brp_realloc_null_1(region, p, n);
}

void *brp_get_next_region_info(void *region, const void *p, uint64_t *info) {
  if (!usable(region, ZARP_UNINIT("brp_get_next_region_info"))) return nullptr;
  return zarp::brp_get_next_region_info_1(region, p, info);
}

void brp_return_allocation_picture(void *region, char *buf, size_t len) {
  if (usable(region, ZARP_UNINIT("brp_return_allocation_picture")))
    zarp::brp_return_allocation_picture_1(region, buf, len);
}

brp_block_header *brp_get_next_elem(void *region) {
  if (!usable(region, ZARP_UNINIT("brp_get_next_elem"))) return nullptr;
  return zarp::brp_get_next_elem_1(region);
}

// A result of 0 can mean a full region or a refused one; only the message on standard error tells
// them apart.
uint64_t brp_get_free(void *region) {
  if (!usable(region, ZARP_UNINIT("brp_get_free"))) return 0;
  return zarp::brp_get_free_1(region);
}

uint64_t brp_get_inuse(void *region) {
  if (!usable(region, ZARP_UNINIT("brp_get_inuse"))) return 0;
  return zarp::brp_get_inuse_1(region);
}

void brp_return_allocation_stdout(void *region) {
  if (usable(region, ZARP_UNINIT("brp_return_allocation_stdout")))
    zarp::brp_return_allocation_stdout_1(region);
}

// Returns 0 on success, also when a table already exists, and 1 on failure, so a refused region
// looks like one without room.
int brp_make_pointers_table(void *region, uint64_t count) {
  if (!usable(region, ZARP_UNINIT("brp_make_pointers_table"))) return 1;
  return zarp::brp_make_pointers_table_1(region, count);
}

void *brp_get_pointer_with_number(void *region, uint64_t i) {
  if (!usable(region, ZARP_UNINIT("brp_get_pointer_with_number"))) return nullptr;
  return zarp::brp_get_pointer_with_number_1(region, i);
}

void brp_set_pointer_to_number(void *region, uint64_t i, const void *ptr) {
  if (usable(region, ZARP_UNINIT("brp_set_pointer_to_number")))
    zarp::brp_set_pointer_to_number_1(region, i, ptr);
}

uint64_t brp_get_region_size(void *region) {
  if (!usable(region, ZARP_UNINIT("brp_get_region_size"))) return 0;
  return zarp::brp_get_region_size_1(region);
}

// Reads the header without the usable() check. The counters include failed requests and are not
// lowered by a free, so this is a running total, not current use: two requests of 1 byte give 56 +
// 2 + 11 * 3 = 91.
uint64_t brp_summary_allocation_size(void *region) {
  zarp::region::region_ref r(region);
  return kHeaderSize + r.field(kRequestedBytesAt) +
         kBlockHeaderSize * (r.field(kRequestedCountAt) + 1);
}

char *brp_strdup(void *region, const char *s) {
  size_t n = std::strlen(s);
  // Leaves room for the terminator: n + 1 must still fit the int that brp_calloc takes.
  if (n >= INT_MAX) return nullptr;
  auto *copy = static_cast<char *>(brp_calloc(region, static_cast<int>(n + 1), 1));
  // Copies no terminator; the zero-filled block already ends in one.
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

char *brp_strndup(void *region, const char *s, size_t n) {
  // Reads at most n bytes of s, so s needs no terminator within them.
  size_t len = strnlen(s, n);
  if (len >= INT_MAX) return nullptr;
  auto *copy = static_cast<char *>(brp_calloc(region, static_cast<int>(len + 1), 1));
  if (copy) std::memcpy(copy, s, len);
  return copy;
}

void *brp_dup(void *region, const void *src, size_t n) {
  // No terminator is added here, so n may be INT_MAX itself.
  if (n > INT_MAX) return nullptr;
  void *copy = brp_calloc(region, static_cast<int>(n), 1);
  // With n of 0 the copy is skipped and src may be null; the result is then a block without data
  // bytes.
  if (copy && n) std::memcpy(copy, src, n);
  return copy;
}

}  // extern "C"
