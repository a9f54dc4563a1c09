#ifndef ZARP_REV_SET_H
#define ZARP_REV_SET_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
