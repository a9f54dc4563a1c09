/*
 * Database write guard: the marker set (built in, or loaded from a markers
 * file the host names), classification of SQL statements as writes and as
 * writes of the package's own option rows, and the bounded search for
 * dangerous markers in a statement with the window to capture around a hit.
 *
 * Every function here may be called from several threads at once, except
 * zarp_db_markers_startup and zarp_db_markers_shutdown, which the host calls
 * when no search and no load runs. The search and the classification read
 * the active set without locks; a load never changes a set that readers use.
 */
#ifndef ZARP_DBGUARD_H
#define ZARP_DBGUARD_H

#include "common.h"

ZARP_BEGIN_DECLS

/* Limits of one marker set. */
#define ZARP_MARKERS_MAX_LITERALS 64
#define ZARP_MARKERS_MAX_LITERAL_LEN 32
#define ZARP_MARKERS_MAX_PER_FIRST_BYTE 8
#define ZARP_MARKERS_MAX_SCAN_COST 32
#define ZARP_MARKERS_MAX_EXCLUDES 64
#define ZARP_MARKERS_MAX_EXCLUDE_LEN 128
#define ZARP_MARKERS_LITERAL_STORAGE 2048
#define ZARP_MARKERS_EXCLUDE_STORAGE 8192
#define ZARP_MARKERS_MAX_FILE_SIZE 32768

/* Status codes of loading a markers file (messages: zarp_db_markers_status_str). */
enum {
  ZARP_MARKERS_OK = 0,
  ZARP_MARKERS_NO_FILE = 1,
  ZARP_MARKERS_CANNOT_OPEN = 2,
  ZARP_MARKERS_NOT_REGULAR = 3,
  ZARP_MARKERS_NOT_ROOT = 4,
  ZARP_MARKERS_WRITABLE = 5,
  ZARP_MARKERS_TOO_LARGE = 6,
  ZARP_MARKERS_READ_ERROR = 7,
  ZARP_MARKERS_NUL_BYTE = 8,
  ZARP_MARKERS_BAD_HEADER = 9,
  ZARP_MARKERS_NO_LITERALS = 10,
  ZARP_MARKERS_LITERAL_TOO_LONG = 11,
  ZARP_MARKERS_TOO_MANY_LITERALS = 12,
  ZARP_MARKERS_BLANK_EDGE = 13,
  ZARP_MARKERS_SCAN_COST = 14,
  ZARP_MARKERS_BUCKET_FULL = 15,
  ZARP_MARKERS_BAD_EXCLUDE = 16,
  ZARP_MARKERS_NO_MEMORY = 17
};

/* Where the active set came from (zarp_markers_info.source). */
enum {
  ZARP_MARKERS_SOURCE_NONE = 0,
  ZARP_MARKERS_SOURCE_BUILTIN = 1,
  ZARP_MARKERS_SOURCE_FILE = 2
};

/* One literal's place in zarp_marker_set.literal_storage. */
typedef struct zarp_marker_literal {
  uint16_t offset;
  uint16_t length;
} zarp_marker_literal;

/*
 * One marker set: one flat record without pointers, offsets relative to its
 * storage fields. Literals are stored lower-cased (ASCII), exclude entries as
 * written. The bucket fields are filled by zarp_db_markers_finalize.
 */
typedef struct zarp_marker_set {
  uint32_t ready;         /* 1 once finalized, else 0 */
  uint8_t literal_count;  /* 0 to 64 */
  uint16_t literal_bytes; /* bytes used in literal_storage */
  uint32_t max_scan_cost; /* worst-case byte comparisons at one text position */
  zarp_marker_literal literals[ZARP_MARKERS_MAX_LITERALS]; /* sorted by finalization */
  uint8_t bucket_order[ZARP_MARKERS_MAX_LITERALS]; /* literal indexes grouped by first byte */
  uint8_t bucket_start[256]; /* first position in bucket_order per byte value */
  uint8_t bucket_count[256]; /* literals per first byte value */
  unsigned char literal_storage[ZARP_MARKERS_LITERAL_STORAGE];
  uint8_t exclude_count;  /* 0 to 64 */
  uint16_t exclude_bytes; /* bytes used in exclude_storage */
  uint16_t exclude_column_offset[ZARP_MARKERS_MAX_EXCLUDES];
  uint8_t exclude_column_length[ZARP_MARKERS_MAX_EXCLUDES];
  uint16_t exclude_key_offset[ZARP_MARKERS_MAX_EXCLUDES];
  uint8_t exclude_key_length[ZARP_MARKERS_MAX_EXCLUDES];
  unsigned char exclude_storage[ZARP_MARKERS_EXCLUDE_STORAGE];
} zarp_marker_set;

/* The layout is fixed so that every build (C and C++) agrees on it. */
ZARP_CHECK_FIELD(zarp_marker_set, literal_count, 4);
ZARP_CHECK_FIELD(zarp_marker_set, literal_bytes, 6);
ZARP_CHECK_FIELD(zarp_marker_set, max_scan_cost, 8);
ZARP_CHECK_FIELD(zarp_marker_set, literals, 12);
ZARP_CHECK_FIELD(zarp_marker_set, bucket_order, 268);
ZARP_CHECK_FIELD(zarp_marker_set, bucket_start, 332);
ZARP_CHECK_FIELD(zarp_marker_set, bucket_count, 588);
ZARP_CHECK_FIELD(zarp_marker_set, literal_storage, 844);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_count, 2892);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_bytes, 2894);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_column_offset, 2896);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_column_length, 3024);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_key_offset, 3088);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_key_length, 3216);
ZARP_CHECK_FIELD(zarp_marker_set, exclude_storage, 3280);
ZARP_STATIC_ASSERT(sizeof(zarp_marker_set) == 11472, "zarp_marker_set layout");

/* What zarp_db_markers_info reports: counts of the active set (0 when none). */
typedef struct zarp_markers_info {
  uint32_t source; /* ZARP_MARKERS_SOURCE_* */
  uint32_t status; /* status code of the last load attempt */
  uint32_t literal_count;
  uint32_t exclude_count;
} zarp_markers_info;

/* A marker found by the search: byte position and length in the text. */
typedef struct zarp_marker_hit {
  uint64_t offset;
  uint64_t length;
} zarp_marker_hit;

/*
 * Builds the built-in set and makes it active; then, with a non-null path,
 * loads that markers file like zarp_db_markers_reload and returns its status.
 * A null path returns ZARP_MARKERS_NO_FILE. Call only when no search or load
 * runs.
 */
ZARP_API int zarp_db_markers_startup(const char *path);

/*
 * Loads the markers file at `path` if its attributes changed since the last
 * attempt and returns the status (ZARP_MARKERS_OK when the file's set is now
 * active; a file that yields the active set again keeps it). A missing file
 * (null path, ENOENT or ENOTDIR) gives ZARP_MARKERS_NO_FILE and brings back
 * the built-in set if the file's set was active; any other failure keeps the
 * previously active set. An unchanged file costs one lstat and returns the
 * last status. Returns the last status at once, without waiting, when another
 * thread's load is running. The file format: docs/markers-file.md.
 */
ZARP_API int zarp_db_markers_reload(const char *path);

/*
 * Ends the guard: no set active, built-in set cleared, last status
 * ZARP_MARKERS_OK, warning cleared. Sets loaded from files stay allocated (a
 * reader on another thread may still hold one). Call only when no search or
 * load runs.
 */
ZARP_API void zarp_db_markers_shutdown(void);

/* Atomically clears the warning flag; returns 1 if it was set, else 0. */
ZARP_API int zarp_db_markers_take_warning(void);

/* Fills *info with the active set's source and counts and the last status; null is ignored. */
ZARP_API void zarp_db_markers_info(zarp_markers_info *info);

/*
 * Constant message of a status code; "unknown error" for codes outside
 * ZARP_MARKERS_OK to ZARP_MARKERS_NO_MEMORY.
 */
ZARP_API const char *zarp_db_markers_status_str(int code);

/*
 * Adds a literal (1 to 32 bytes, stored lower-cased) to a set that is not yet
 * published; a duplicate is ignored. Returns ZARP_MARKERS_OK,
 * ZARP_MARKERS_TOO_MANY_LITERALS when the set is full,
 * ZARP_MARKERS_LITERAL_TOO_LONG for a literal longer than 32 bytes and -1 for
 * a null set or a null or empty literal. A change marks the set as not
 * finalized.
 */
ZARP_API int zarp_db_markers_add(zarp_marker_set *set, const char *literal, size_t length);

/*
 * Sorts the set's literals, fills its buckets and checks its limits. Returns
 * ZARP_MARKERS_OK (set ready), ZARP_MARKERS_BUCKET_FULL (more than 8 literals
 * share a first byte) or ZARP_MARKERS_SCAN_COST (scan cost above 32); -1 for a
 * null set or a record whose literal offsets or lengths are out of range.
 */
ZARP_API int zarp_db_markers_finalize(zarp_marker_set *set);

/*
 * 1 if the `len` bytes at `text` begin with `word` (NUL-terminated), compared
 * case-insensitively, followed by the end or by a byte that is not a letter,
 * digit or "_"; else 0.
 */
ZARP_API int zarp_sql_first_word_is(const char *text, size_t len, const char *word);

/* 1 if the statement's first word (after white space and "(") is INSERT, UPDATE or REPLACE. */
ZARP_API int zarp_sql_is_write(const char *text, size_t len);

/*
 * 1 if the statement is an INSERT of one of the package's own option rows:
 * its first column is an exclude entry's column and its first value, single
 * quoted, begins with that entry's key prefix. Reads at most 256 bytes.
 */
ZARP_API int zarp_sql_is_owned_option_write(const char *text, size_t len);

/*
 * Searches the `len` bytes at `text` for a marker of the active set (or the
 * built-in literals when none is active) or a run of eight hex escapes.
 * Returns 1 and fills *hit (when not null) with the first marker; 0 otherwise,
 * leaving *hit untouched. Never allocates.
 */
ZARP_API int zarp_sql_find_marker(const char *text, size_t len, zarp_marker_hit *hit);

/* zarp_sql_find_marker without the hit record. */
ZARP_API int zarp_sql_has_marker(const char *text, size_t len);

/*
 * The part of a text of `text_len` bytes to capture, at most `window` bytes
 * long and placed around `hit` (may be null): `*length` bytes from `*start`.
 */
ZARP_API void zarp_sql_capture_window(uint64_t text_len, uint64_t window,
                                      const zarp_marker_hit *hit, uint64_t *start,
                                      uint64_t *length);

ZARP_END_DECLS

#endif
