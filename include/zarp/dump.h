#ifndef ZARP_DUMP_H
#define ZARP_DUMP_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
