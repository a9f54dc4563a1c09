/*
 * Region dump files: a region (zarp/region.h) saved to a file and brought back.
 *
 * The plain dump holds the region's bytes, lightly scrambled with the dump key
 * and protected by a CRC-32, with a list of the places that hold pointers; it is
 * read into a heap copy whose pointers are rewritten for the copy's address. The
 * mapped dump, made from a plain dump, holds the region already relocated for
 * one fixed address; processes map it there privately and use it in place.
 *
 * Readers refuse damaged files (null or -1) and never touch memory outside the
 * region they return. The only messages are system errors through perror(),
 * prefixed "open(dumpfile, O_CREAT | O_RDWR, 0644)", "ftruncate()", "mmap()" or
 * "munmap()".
 */
#ifndef ZARP_DUMP_H
#define ZARP_DUMP_H

#include "common.h"

struct stat;

ZARP_BEGIN_DECLS

/* The one-byte key that the rules builder and the library scramble and
 * unscramble plain rules dumps with. */
enum { brp_dump_key = 0x6D };

/* Format number of both dump files. */
enum { brp_dump_format = 28 };

/* Plain dump file header, 21 bytes, little-endian and unaligned (so declared as
 * bytes): format, region size (never 0), CRC-32 of the region bytes as they were
 * in the writer's memory (never 0), number of relocation records. The records
 * and then the scrambled region bytes follow. */
typedef struct brp_dump_header {
  uint8_t format;
  uint8_t size[8];
  uint8_t crc[4];
  uint8_t reloc_count[8];
} brp_dump_header;

/* Relocation record: the pointer word at `offset` in the region is set to the
 * region's address plus `target` on restore. Records follow in increasing
 * order of offset. */
typedef struct brp_reloc {
  uint64_t offset;
  uint64_t target;
} brp_reloc;

/* Mapped dump file header; the region follows at byte 32, its pointer words
 * already holding base + 32 + target. */
typedef struct brp_mmap_dump_header {
  uint32_t format;      /* 28 */
  uint32_t reserved;    /* not read */
  uint64_t base;        /* address of byte 0 of the file in the mapping; never 0 */
  uint64_t header_size; /* 32 */
  uint64_t size;        /* region size */
} brp_mmap_dump_header;

ZARP_STATIC_ASSERT(sizeof(brp_dump_header) == 21, "plain dump header is 21 bytes");
ZARP_CHECK_FIELD(brp_dump_header, format, 0);
ZARP_CHECK_FIELD(brp_dump_header, size, 1);
ZARP_CHECK_FIELD(brp_dump_header, crc, 9);
ZARP_CHECK_FIELD(brp_dump_header, reloc_count, 13);
ZARP_STATIC_ASSERT(sizeof(brp_reloc) == 16, "relocation record is 16 bytes");
ZARP_CHECK_FIELD(brp_reloc, offset, 0);
ZARP_CHECK_FIELD(brp_reloc, target, 8);
ZARP_STATIC_ASSERT(sizeof(brp_mmap_dump_header) == 32, "mapped dump header is 32 bytes");
ZARP_CHECK_FIELD(brp_mmap_dump_header, format, 0);
ZARP_CHECK_FIELD(brp_mmap_dump_header, reserved, 4);
ZARP_CHECK_FIELD(brp_mmap_dump_header, base, 8);
ZARP_CHECK_FIELD(brp_mmap_dump_header, header_size, 16);
ZARP_CHECK_FIELD(brp_mmap_dump_header, size, 24);

/* Releases a restored region. */
typedef void (*brp_free_fn)(void *region);

/* Writes a plain dump of an initialised region to path (created or truncated).
 * `shadow` is a second image of the same size that differs from the region in
 * the first seven bytes of every pointer word and nowhere else (the same data
 * built the same way at another address). The region is not changed.
 * 0 on success; -1 when the file cannot be opened or written (a partly written
 * file is cut to length 0, which readers refuse), and, without making a file,
 * for a region that is not initialised (brp_get_region_size prints why), a
 * null shadow, and a region that no reader would accept: checksum 0, a size
 * below 68 or of 2 GiB or more, or a set next_elem, pointers_table or table
 * slot that the shadow does not reveal as a pointer. */
ZARP_API int brp_dump_area(void *region, const void *shadow, const char *path, unsigned char key);

/* Reads a plain dump into a fresh heap buffer and relocates it; the caller
 * releases it with free(). Null for a missing or damaged file (any bad header
 * field, a file shorter than the records and data it announces, a checksum
 * mismatch, a relocation outside the region, records that do not rise in
 * offset without overlapping or whose words do not all hold one writer address
 * plus their target, a header pointer or table slot left outside the copy) or
 * no memory. */
ZARP_API void *brp_restore_dump(const char *path, unsigned char key);

/* Converts a plain dump (read with brp_dump_key) into a mapped dump relocated
 * for the address where this process mapped it. The file is written under a
 * temporary name beside mapped_path and renamed over it only once complete and
 * verified, so a failure leaves any earlier mapped dump in place.
 * 0 when written, -1 on any fault. */
ZARP_API int brp_create_mmap_dump(const char *plain_path, const char *mapped_path);

/* Maps a mapped dump privately (copy-on-write) at its recorded address, never
 * replacing an existing mapping, and returns the region inside it, storing
 * mmapdumpfile_free in *release. Null, *release untouched and nothing left
 * mapped, for a missing or damaged file (a bad header field, a file shorter
 * than the mapping, next_elem, pointers_table or a table slot outside the
 * region, as a wrong base leaves them) or when that address is not free in
 * this process. */
ZARP_API void *brp_restore_mmap_dump(const char *path, brp_free_fn *release);

/* Unmaps a region returned by brp_restore_mmap_dump, header included. */
ZARP_API void mmapdumpfile_free(void *region);

/* stat() on path, following symbolic links: 0 and *st filled, or -1. */
ZARP_API int stat_wrap(const char *path, struct stat *st);

ZARP_END_DECLS

#endif
