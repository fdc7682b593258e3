/*
 * zil_ptimer.h - passive timers.
 */
#ifndef ZIL_PTIMER_H
#define ZIL_PTIMER_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

ZIL_END_DECLS

#endif /* ZIL_PTIMER_H */
