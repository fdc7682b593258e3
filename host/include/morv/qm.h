/*
 * qm.h - the host's interface manager: an interface is known by its
 * interface index and by the manager's descriptor of it (both 32-bit, never
 * 0). Every call may be made from any thread; none traces.
 */
#ifndef MORV_QM_H
#define MORV_QM_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* The interface index of a descriptor. Returns: 0 with *ifindex set; -1 when unknown or out is NULL. */
MORV_API int qm_get_ifindex_frm_iod(uint32_t iod, uint32_t *ifindex);

/* The descriptor of an interface index. Returns: 0 with *iod set; -1 when unknown or out is NULL. */
MORV_API int qm_get_iod_frm_ifindex(uint32_t ifindex, uint32_t *iod);

MORV_END_DECLS

#endif /* MORV_QM_H */
