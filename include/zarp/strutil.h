#ifndef ZARP_STRUTIL_H
#define ZARP_STRUTIL_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
