#ifndef ZARP_DIAG_H
#define ZARP_DIAG_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
