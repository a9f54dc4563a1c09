/*
 * Reverse-ordered set: a sorted set of byte strings stored reversed (last byte
 * first), so that "is this text a member" and "does this text end with a
 * member" are binary searches reading the caller's text from its end.
 *
 * Members are sorted on their reversed form, bytes compared as signed 8-bit
 * values (0x80 to 0xFF before ASCII), a prefix before its extensions; no
 * duplicates. The record and the order are part of the rules file formats:
 * rules builders fill sets inside regions and the library searches them in
 * restored regions, where the record and its slot array may lie at any
 * address. The capacity is fixed when the set is made. One thread at a time.
 */
#ifndef ZARP_REV_SET_H
#define ZARP_REV_SET_H

#include "common.h"

ZARP_BEGIN_DECLS

typedef struct zarp_rev_ordered_set {
  char **items;      /* `capacity` slots; the first `count` hold members */
  uint32_t count;    /* number of members */
  uint32_t capacity; /* number of slots, fixed */
  void *region;      /* region holding the slots and members; null: C heap */
} zarp_rev_ordered_set;

ZARP_STATIC_ASSERT(sizeof(zarp_rev_ordered_set) == 24, "zarp_rev_ordered_set is 24 bytes");
ZARP_CHECK_FIELD(zarp_rev_ordered_set, items, 0);
ZARP_CHECK_FIELD(zarp_rev_ordered_set, count, 8);
ZARP_CHECK_FIELD(zarp_rev_ordered_set, capacity, 12);
ZARP_CHECK_FIELD(zarp_rev_ordered_set, region, 16);

/* Makes an empty set of `capacity` zeroed slots, allocated in region
 * (brp_malloc) or on the C heap when region is null. 0 on success; -1 when
 * the slots cannot be allocated: the set is then empty with capacity 0
 * (searches answer -1, insertions -1) and needs no deallocation. */
ZARP_API int zarp_initialize_rev_ordered_set(zarp_rev_ordered_set *set, uint32_t capacity,
                                             void *region);

/* Adds the first len bytes of s (no NUL bytes among them). Returns the index
 * of the equal member already present (nothing added), or the index at which
 * the new member was put; -1 when the set is full or the member's memory
 * cannot be allocated (the set is then unchanged). */
ZARP_API int zarp_rev_ordered_set_insert(zarp_rev_ordered_set *set, const char *s, uint32_t len);

/* Index of the member equal to the len bytes of s, or -1. */
ZARP_API int zarp_rev_ordered_find(const zarp_rev_ordered_set *set, const char *s, uint32_t len);

/* Index of a member with which the len bytes of s end, or -1. Only members
 * met on the binary-search path are tried: the first one met wins, and a
 * member off the path is not found even when s ends with it. */
ZARP_API int zarp_rev_ordered_find_partial(const zarp_rev_ordered_set *set, const char *s,
                                           uint32_t len);

/* Frees the members (last to first), then the slots, into the set's region or
 * the C heap; leaves the record empty (no slots, count and capacity 0). The
 * record itself belongs to the caller. */
ZARP_API void zarp_deallocated_rev_ordered_set(zarp_rev_ordered_set *set);

ZARP_END_DECLS

#endif
