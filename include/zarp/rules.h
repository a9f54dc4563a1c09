#ifndef ZARP_RULES_H
#define ZARP_RULES_H

#include "common.h"

ZARP_BEGIN_DECLS

ZARP_END_DECLS

#endif
