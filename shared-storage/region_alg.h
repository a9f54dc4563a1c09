// Routines of allocation algorithm 0, called by the checking front end once it
// has found the region initialised with that algorithm. They assume an
// initialised region and check everything else themselves.
#ifndef ZARP_SHARED_STORAGE_REGION_ALG_H
#define ZARP_SHARED_STORAGE_REGION_ALG_H

#include <cstddef>
#include <cstdint>

#include "zarp/region.h"

namespace zarp {

int brp_malloc_init_1(void *region, size_t size, int alg);

void *brp_malloc_1(void *region, uint64_t n);
void *brp_calloc_1(void *region, int count, int size);
void *brp_realloc_1(void *region, void *p, uint64_t n);
void *brp_realloc_null_1(void *region, void *p, size_t n);
void brp_free_1(void *region, void *p);
void brp_free_null_1(void *region, void *p);

int brp_make_pointers_table_1(void *region, uint64_t count);
void *brp_get_pointer_with_number_1(void *region, uint64_t i);
void brp_set_pointer_to_number_1(void *region, uint64_t i, const void *ptr);

uint64_t brp_get_region_size_1(void *region);
brp_block_header *brp_get_next_elem_1(void *region);
uint64_t brp_get_free_1(void *region);
uint64_t brp_get_inuse_1(void *region);
void *brp_get_next_region_info_1(void *region, const void *p, uint64_t *info);
void brp_return_allocation_picture_1(void *region, char *buf, size_t len);
void brp_return_allocation_stdout_1(void *region);

}  // namespace zarp

#endif
