/*
 * Shared definitions of the libzarp public headers: C linkage and the export
 * marker. Every function and variable that a host may use carries ZARP_API;
 * the library hides all other symbols.
 */
#ifndef ZARP_COMMON_H
#define ZARP_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZARP_BEGIN_DECLS extern "C" {
#define ZARP_END_DECLS }
#else
#define ZARP_BEGIN_DECLS
#define ZARP_END_DECLS
#endif

#if defined(__GNUC__)
#define ZARP_API __attribute__((visibility("default")))
#else
#define ZARP_API
#endif

/* Compile-time layout checks of records stored in files (C11 and C++). */
#ifdef __cplusplus
#define ZARP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZARP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Offset check of one field of a record stored in files. */
#define ZARP_CHECK_FIELD(T, f, off) ZARP_STATIC_ASSERT(offsetof(T, f) == (off), #T "." #f " offset")

#endif
