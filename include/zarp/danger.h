#ifndef ZARP_DANGER_H
#define ZARP_DANGER_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
