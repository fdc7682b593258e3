/*
 * rqueue_ctl.h - control of the queue library (rqueue) in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_RQUEUE_CTL_H
#define MORV_RQUEUE_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Make the next count calls of renqueue and rrequeue refuse (return 0); 0 cancels. */
MORV_API void host_rqueue_refuse_next(uint32_t count);

MORV_END_DECLS

#endif /* MORV_RQUEUE_CTL_H */
