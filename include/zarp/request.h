#ifndef ZARP_REQUEST_H
#define ZARP_REQUEST_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
