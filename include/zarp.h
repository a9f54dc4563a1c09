/*
 * libzarp: native core of the PHP runtime protection package.
 *
 * This umbrella header is the whole contract for a host module and a rules
 * builder. It is valid C11 and C++ on its own and declares everything with C
 * linkage. Every function follows these conventions; a function's own comment
 * says where it departs from them.
 *
 *   - Arguments. Pointer arguments must not be null; a comment that allows
 *     null says so and says what null means ("null is ignored", "may be
 *     null", "a null path clears ..."). Texts are NUL-terminated unless a
 *     length comes with them, and texts the library only reads are
 *     `const char *`. The library's own state keeps no pointer to an
 *     argument once a call returns, except: zarp_set_malware_directory_config
 *     keeps the caller's path text itself (the caller keeps it alive and
 *     unchanged until the next call); zarp_set_cur_php_fname keeps the name's
 *     pointer only to compare it, never to read through it, and leaves
 *     zarp_cur_wl_ids pointing into the whitelist map it searched.
 *   - Results. int results are 0 for success and -1 (or a listed status
 *     code) for failure, 1/0 for yes/no tests; pointer results are null when
 *     missing. Nothing is printed unless the function's or its header's
 *     comment says so.
 *   - Who owns a pointer result. Heap memory handed out by the library is
 *     released by the caller with free(), except restored regions, which go
 *     back through the release function that came with them; every such
 *     function says so. Any other pointer result must not be freed, and is
 *     one of: the caller's own buffer or argument handed back; a constant
 *     text (status messages, zarp_version(), a fixed path), valid for the
 *     life of the process; a static buffer of the library (the current
 *     tenant and script, the stored parameters, the server-variables
 *     snapshot, the prepared buffer, the operation-code queue, the timing
 *     tables), whose address stays valid but whose contents are only valid
 *     until the call named in the function's comment changes them; or
 *     storage inside a map, a set, a region, the loaded rules database or
 *     the internal configuration, valid while that object holds it.
 *   - Files. The library reads files at fixed paths only where a function's
 *     comment names the path (under "/usr/share/zarp-php-opts/" and
 *     "/proc/self/environ"); every other file it touches is one whose path
 *     or descriptor the host passes. A build with ZARP_PATH_ROOT prepends
 *     that directory to every fixed path.
 *   - Threads. All state is process-wide static storage for one thread at a
 *     time, without locks; the database write guard (zarp/dbguard.h) is the
 *     exception and says which of its calls may run on several threads.
 */
#ifndef ZARP_H
#define ZARP_H

#include "zarp/common.h"

#include "zarp/danger.h"  /* danger-marked files */
#include "zarp/dbguard.h" /* database write guard */
#include "zarp/diag.h"    /* counters, debug log, dumps */
#include "zarp/dump.h"    /* region dump files */
#include "zarp/engine.h"  /* detection engine */
#include "zarp/map.h"     /* string-keyed hash map */
#include "zarp/region.h"  /* in-region allocator */
#include "zarp/request.h" /* request context */
#include "zarp/rev_set.h" /* reverse-ordered set */
#include "zarp/rules.h"   /* rules database */
#include "zarp/strutil.h" /* string and path utilities */
#include "zarp/version.h" /* library version */

#include "zarp/pd_database.h" /* signature database */

#endif
