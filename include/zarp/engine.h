#ifndef ZARP_ENGINE_H
#define ZARP_ENGINE_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
