/*
 * Region allocator: variable-sized blocks carved out of one byte range that the
 * caller supplies, with every piece of bookkeeping inside that range, so that a
 * whole region can be saved to a file and brought back elsewhere with only its
 * internal pointers adjusted (see zarp/dump.h).
 *
 * A region starts with a brp_region_header and continues with a chain of
 * 11-byte block headers, each followed by its data. Data pointers carry no
 * alignment guarantee. The allocator never asks the system for memory and never
 * releases the region: the caller owns its bytes and serialises its use.
 *
 * Every operation except initialisation first checks that the region is
 * initialised with algorithm 0; when it is not, the operation writes a fixed
 * message to standard error ("<name> was used without init of array\n") and
 * returns null, 0 or 1 as listed below, without touching the region.
 */
#ifndef ZARP_REGION_H
#define ZARP_REGION_H

#include "common.h"

ZARP_BEGIN_DECLS

/* Block header, 11 bytes without padding; `size` is little-endian and
 * unaligned, so it is declared as bytes and read with memcpy. */
typedef struct brp_block_header {
  unsigned char mark[2]; /* "BR" */
  unsigned char size[8]; /* number of data bytes that follow the header */
  unsigned char status;  /* 'U' in use, 'F' free */
} brp_block_header;

/* Region header at offset 0 of every region, 56 bytes, little-endian. */
typedef struct brp_region_header {
  int32_t alg;                 /* allocation algorithm; always 0 */
  int32_t init_mark;           /* 12345 when the region is initialised */
  uint64_t size;               /* size of the whole region, this header included */
  brp_block_header *next_elem; /* where the next search starts; null before the first block */
  void **pointers_table;       /* numbered pointers table (a block of the region) or null */
  uint64_t requested_bytes;    /* sum of all request sizes, failed ones included */
  uint64_t requested_count;    /* number of requests, failed ones included */
  uint64_t pointers_count;     /* slots in the pointers table */
} brp_region_header;

ZARP_STATIC_ASSERT(sizeof(brp_block_header) == 11, "block header is 11 bytes");
ZARP_CHECK_FIELD(brp_block_header, mark, 0);
ZARP_CHECK_FIELD(brp_block_header, size, 2);
ZARP_CHECK_FIELD(brp_block_header, status, 10);
ZARP_STATIC_ASSERT(sizeof(brp_region_header) == 56, "region header is 56 bytes");
ZARP_CHECK_FIELD(brp_region_header, alg, 0);
ZARP_CHECK_FIELD(brp_region_header, init_mark, 4);
ZARP_CHECK_FIELD(brp_region_header, size, 8);
ZARP_CHECK_FIELD(brp_region_header, next_elem, 16);
ZARP_CHECK_FIELD(brp_region_header, pointers_table, 24);
ZARP_CHECK_FIELD(brp_region_header, requested_bytes, 32);
ZARP_CHECK_FIELD(brp_region_header, requested_count, 40);
ZARP_CHECK_FIELD(brp_region_header, pointers_count, 48);

/* Initialise a region of `size` bytes with algorithm 0 (the two names are the
 * same operation). 0 on success or when the region is already initialised (then
 * nothing changes); -1 when size is below 68. */
ZARP_API int brp_malloc_init2(void *region, size_t size);
ZARP_API int brp_malloc_init3(void *region, size_t size);

/* The region's algorithm when it is initialised, otherwise -1. */
ZARP_API int brp_get_alloc_alg(void *region);

/* n bytes from the region (next-fit search, joining free neighbours on the
 * way); the data pointer, or null when no room is found. */
ZARP_API void *brp_malloc(void *region, uint64_t n);

/* count * size zeroed bytes (the product is a 32-bit signed int); null on
 * failure, also when the product does not fit in 32 bits. */
ZARP_API void *brp_calloc(void *region, int count, int size);

/* A new block of n bytes holding the old block's first min(n, old size)
 * bytes; the old block is freed. Null p allocates. Null when there is no room
 * (p's block left as it was) or when p is not a live block (reported). */
ZARP_API void *brp_realloc(void *region, void *p, uint64_t n);

/* Marks p's block free (null p does nothing). A pointer that is not a live
 * block of the region is reported on standard error and left alone. */
ZARP_API void brp_free(void *region, void *p);

/* As brp_free, but zeroes the block's data first; a pointer that is not a live
 * block of the region ends the process with abort() after its message. */
ZARP_API void brp_free_null(void *region, void *p);

/* As brp_realloc with zero-filled blocks: the new block's first n bytes are
 * zeroed before the copy and the old block's data before it is freed. n must be
 * below 2^31 (null otherwise). A failed check after the copy ends the process. */
ZARP_API void *brp_realloc_null(void *region, void *p, size_t n);

/* Walks the chain: with p null the first block, otherwise the block after p's
 * (the first again after the last). Stores the block's header address in *info
 * and returns its data, or stores 1 and returns null. */
ZARP_API void *brp_get_next_region_info(void *region, const void *p, uint64_t *info);

/* Writes one status letter per block into buf, NUL-terminated: at most len - 2
 * letters but at least one when len is 2 or more; len 1 gives "" and len 0
 * writes nothing. Prints "Incorrect data" when the region has no block. */
ZARP_API void brp_return_allocation_picture(void *region, char *buf, size_t len);

/* The block where the next search starts (null before the first allocation). */
ZARP_API brp_block_header *brp_get_next_elem(void *region);

/* Bytes in free blocks / in used blocks (block headers not counted). */
ZARP_API uint64_t brp_get_free(void *region);
ZARP_API uint64_t brp_get_inuse(void *region);

/* Prints one line per block and a summary line on standard output. */
ZARP_API void brp_return_allocation_stdout(void *region);

/* Makes the numbered pointers table of count zeroed slots, unless one exists.
 * 0 on success or when a table exists, 1 on failure (also when count * 8 does
 * not fit in a 32-bit signed int). */
ZARP_API int brp_make_pointers_table(void *region, uint64_t count);

/* Slot i of the pointers table, or null without a table or for i out of range. */
ZARP_API void *brp_get_pointer_with_number(void *region, uint64_t i);

/* Stores ptr in slot i; does nothing without a table or for i out of range. */
ZARP_API void brp_set_pointer_to_number(void *region, uint64_t i, const void *ptr);

/* The region's size (0 and a message when not initialised). */
ZARP_API uint64_t brp_get_region_size(void *region);

/* 56 + requested_bytes + 11 * (requested_count + 1): the room that a region
 * needs to repeat the same requests. No initialisation check. */
ZARP_API uint64_t brp_summary_allocation_size(void *region);

/* Copies into the region through brp_calloc; null on failure. brp_strndup
 * copies at most n bytes of s and always ends the copy with a NUL; brp_dup
 * copies n bytes (n below 2^31). */
ZARP_API char *brp_strdup(void *region, const char *s);
ZARP_API char *brp_strndup(void *region, const char *s, size_t n);
ZARP_API void *brp_dup(void *region, const void *src, size_t n);

ZARP_END_DECLS

#endif
