/*
 * zil_time.h - time values and conversions.
 */
#ifndef ZIL_TIME_H
#define ZIL_TIME_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_TIME_H */
