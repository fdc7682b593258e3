/*
 * zil_thread.h - thread wrappers.
 */
#ifndef ZIL_THREAD_H
#define ZIL_THREAD_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Let other non-preemptive threads run before the caller blocks. */
ZIL_API void zil_thread_before_deschedule(void);
/* Take the scheduler back after blocking. */
ZIL_API void zil_thread_after_reschedule(void);

ZIL_END_DECLS

#endif /* ZIL_THREAD_H */
