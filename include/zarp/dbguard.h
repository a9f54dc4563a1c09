#ifndef ZARP_DBGUARD_H
#define ZARP_DBGUARD_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
