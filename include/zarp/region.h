#ifndef ZARP_REGION_H
#define ZARP_REGION_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
