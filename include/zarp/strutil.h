/*
 * String and path utilities shared by the library.
 *
 * Path buffers are ZARP_PATH_BUF (4096) bytes, the terminating NUL included:
 * a path of 4096 characters or more does not fit. None of these functions
 * prints anything; failures show only in their results. All of them work on
 * their arguments alone, except zarp_is_valid_ptr, which remembers the span
 * of pages it has verified.
 */
#ifndef ZARP_STRUTIL_H
#define ZARP_STRUTIL_H

#include "common.h"

ZARP_BEGIN_DECLS

/* Size of every path buffer, NUL included. */
#define ZARP_PATH_BUF 4096

/* Lexical normalisation of src into dst (ZARP_PATH_BUF bytes): runs of '/'
 * become one, "/./" becomes "/", "/../" drops the last component written
 * (never above the start), a trailing '/' goes unless it is all there is.
 * No file system access. dst, or null when the result would not fit (or src
 * or dst is null). */
ZARP_API char *zarp_resolve_path(const char *src, char *dst);

/* Normalised form of path, joined to base when it is relative (base is
 * normalised too; "/" goes between them unless base is empty). At most n - 1
 * bytes are copied and dst[n - 1] is set to NUL. An absolute path that cannot
 * be normalised is copied unchanged. dst, or null when a relative path cannot
 * be joined or normalised within ZARP_PATH_BUF bytes (or n < 1). */
ZARP_API char *zarp_realpath_local(const char *path, const char *base, char *dst, int n);

/* Canonical path (symbolic links resolved, file must exist) of path taken
 * relative to base, in dst of n bytes. 0 when dst holds the canonical path;
 * 1 otherwise: dst then holds the lexical path of zarp_realpath_local (or is
 * untouched when a relative path could not be joined). A lexical path longer
 * than n - 1 bytes is not looked up (cut short, it would name another file):
 * 1, with dst holding its first n - 1 bytes. */
ZARP_API int zarp_translate_to_real_path(const char *path, const char *base, char *dst, int n);

/* "/" + prefix + path written into out (out_len bytes) and returned, when
 * prefix is non-empty, path begins with '/' and it fits; otherwise path
 * itself is returned and out is untouched. */
ZARP_API const char *zarp_to_prefixed(char *out, size_t out_len, const char *prefix,
                                      const char *path);

/* Bounded append: copies min(src_len, *remaining) bytes of src to
 * buf + capacity - *remaining and subtracts them from *remaining; a NUL
 * follows when room is left (an exactly full buffer is left unterminated).
 * Start with *remaining = capacity. Does nothing when *remaining > capacity. */
ZARP_API void zarp_strnadd(char *buf, const char *src, size_t src_len, size_t capacity,
                           size_t *remaining);

/* New heap copy of text without leading and trailing white space (isspace);
 * the caller frees it with free(). Null when malloc fails or text is null. */
ZARP_API char *zarp_my_strtrim(const char *text);

/* Digits of value in base (2 to 36, digits 0-9 then a-z), most significant
 * first, NUL-terminated; returns the number of digits. A value of 0 or below
 * writes "0" and returns 1. A base outside 2 to 36 writes an empty text and
 * returns 0. buf must hold the digits and the NUL (65 bytes always do). */
ZARP_API int zarp_itoa(int value, char *buf, int base);
ZARP_API int zarp_ltoa(int64_t value, char *buf, int64_t base);
ZARP_API int zarp_lltoa(int64_t value, char *buf, int64_t base);

/* 1 when text begins with prefix (an empty prefix always matches), 0 when
 * not, -1 when either is null. */
ZARP_API int zarp_has_prefix(const char *text, const char *prefix);

/* 1 when part occurs in text with ASCII letters compared case-insensitively;
 * 0 when not, or when either is null or empty. */
ZARP_API int zarp_name_has_ci(const char *text, const char *part);

/* 1 when the page holding address is mapped, 0 otherwise (also for page 0).
 * Verified pages widen one remembered span, and every page inside that span
 * counts as mapped afterwards. */
ZARP_API int zarp_is_valid_ptr(const void *address);

ZARP_END_DECLS

#endif
