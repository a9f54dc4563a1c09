/*
 * libzarp: native core of the PHP runtime protection package.
 *
 * This umbrella header is the whole contract for a host module and a rules
 * builder. It is valid C11 and C++ on its own and declares everything with C
 * linkage. Conventions shared by all functions:
 *   - int results are 0 for success and -1 (or a listed status code) for
 *     failure, 1/0 for yes/no tests; pointer results are null when missing;
 *   - texts the library only reads are `const char *`;
 *   - heap memory handed out by the library is released by the caller with
 *     free(), except restored regions, which go back through the release
 *     function that came with them.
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

#include "zarp/pd_database.h" /* signature database */

#endif
