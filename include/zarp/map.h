#ifndef ZARP_MAP_H
#define ZARP_MAP_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
