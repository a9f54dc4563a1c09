/*
 * Version of libzarp. These three numbers are the package's one version: the
 * build reads them from this header for the shared library's version and
 * SONAME (the major number), zarp.pc and the CMake package. A host compares
 * the header it was built with against the library it runs with through
 * zarp_version().
 */
#ifndef ZARP_VERSION_H
#define ZARP_VERSION_H

#include "common.h"

#define ZARP_VERSION_MAJOR 1
#define ZARP_VERSION_MINOR 0
#define ZARP_VERSION_PATCH 0

/* "MAJOR.MINOR.PATCH" of this header, made from the three numbers above. */
#define ZARP_VERSION_TEXT_(x) #x
#define ZARP_VERSION_TEXT(x) ZARP_VERSION_TEXT_(x)
#define ZARP_VERSION_STRING             \
  ZARP_VERSION_TEXT(ZARP_VERSION_MAJOR) \
  "." ZARP_VERSION_TEXT(ZARP_VERSION_MINOR) "." ZARP_VERSION_TEXT(ZARP_VERSION_PATCH)

ZARP_BEGIN_DECLS

/* The library's version, "MAJOR.MINOR.PATCH" as ZARP_VERSION_STRING was when
 * it was built: a constant text, never null. */
ZARP_API const char *zarp_version(void);

ZARP_END_DECLS

#endif
