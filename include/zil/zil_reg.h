/*
 * zil_reg.h - registration helpers, argument-pair checks and bounded string copy.
 */
#ifndef ZIL_REG_H
#define ZIL_REG_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_REG_H */
