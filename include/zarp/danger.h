/*
 * Danger-marked files. A file found dangerous is marked, outside the library,
 * by an entry in the marker directory (the malware directory) whose name is
 * the SHA-256 digest, in lower-case hexadecimal, of the file's path. The
 * library only asks whether such an entry exists; it never reads, writes or
 * reports anything there. Also the library's digest and hex formatters.
 */
#ifndef ZARP_DANGER_H
#define ZARP_DANGER_H

#include "common.h"

ZARP_BEGIN_DECLS

/* The malware-directory setting: the caller's text (not copied; the caller
 * keeps it alive), or null. */
ZARP_API extern const char *zarp_malware_dir_config;

/* Descriptor of the marker directory (read-only, O_DIRECTORY), or -1. */
ZARP_API extern int zarp_malware_dir_fd;

/* Keeps the caller's pointer path as the setting (zarp_malware_dir_config;
 * the text is not copied, so the caller keeps it alive and unchanged until the
 * next call), closes the previous directory and opens path as the marker
 * directory. path may be null: a null or empty path, or a failed open, leaves
 * no directory (descriptor -1). Set once before any check; not thread-safe. */
ZARP_API void zarp_set_malware_directory_config(const char *path);

/* 1 when path, taken relative to the directory of script_path, names a marked
 * file or a symbolic link whose target is marked (one link is followed). The
 * tenant form "/" + tenant + path is tried before the path itself. 0 when not
 * marked and whenever anything needed is missing (dirfd below 0, a path that
 * cannot be joined or whose normalised form does not fit in 4096 bytes, no
 * link target). tenant may be null or empty (no tenant form). Only reads the
 * file system. */
ZARP_API int zarp_check_if_file_marked_as_danger(const char *path, const char *script_path,
                                                 int dirfd, const char *tenant);

/* 1 when the directory dirfd holds an entry (links followed) named after the
 * tenant form of path (when tenant is non-null and non-empty, path absolute
 * and the form fits in 4096 bytes) or after path itself; 0 otherwise, also for
 * dirfd < 0. */
ZARP_API int zarp_danger_marker_present(int dirfd, const char *tenant, const char *path);

/* Writes the 64 lower-case hexadecimal characters of the SHA-256 digest of
 * the len bytes at data into out; no NUL follows them. */
ZARP_API void zarp_make_sha256_ex(const void *data, size_t len, char *out);

/* Writes value in lower-case hexadecimal without leading zeros, then a NUL
 * (out holds 17 bytes); returns the number of digits. 0 gives "" and 0. */
ZARP_API int zarp_hex(uint64_t value, char *out);

ZARP_END_DECLS

#endif
