/*
 * host_ctl.h - control of the host stand-in, for tests and the demo.
 *
 * Configure the stand-in services, inject failures and read back what the
 * library did. The library itself never includes this header.
 */
#ifndef MORV_HOST_CTL_H
#define MORV_HOST_CTL_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* ---- system manager (vesp) ---- */

/* Give service_id a name (copied); NULL forgets it. Returns 0, or -1 when the table is full. */
MORV_API int host_vesp_set_service_name(uint32_t service_id, const char *name);

/* ---- memory tracker (quillo) ---- */

/* ---- slab allocator (slab_) ---- */

/* ---- queue library (rqueue) ---- */

/* Make the next count calls of renqueue and rrequeue refuse (return 0); 0 cancels. */
MORV_API void host_rqueue_refuse_next(uint32_t count);

/* ---- scheduling service (nrt) and thread wrappers ---- */

/* ---- timestamps and timers ---- */

MORV_END_DECLS

#endif /* MORV_HOST_CTL_H */
