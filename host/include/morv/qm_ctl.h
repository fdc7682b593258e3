/*
 * qm_ctl.h - control of the interface manager (qm) in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_QM_CTL_H
#define MORV_QM_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/qm.h>

MORV_BEGIN_DECLS

/* Add an interface. Returns: 0; -1 with EINVAL for a 0, EEXIST for an index or descriptor in use. */
MORV_API int host_qm_add_if(uint32_t ifindex, uint32_t iod);

/* Remove an interface. Returns: 0; -1 with ENOENT when unknown. */
MORV_API int host_qm_remove_if(uint32_t ifindex);

typedef enum host_qm_call {
  HOST_QM_GET_IFINDEX_FRM_IOD,
  HOST_QM_GET_IOD_FRM_IFINDEX,
  HOST_QM_CALL_COUNT
} host_qm_call;

/* Make the next count calls of call fail (count 0 cancels). */
MORV_API void host_qm_fail_next(host_qm_call call, uint32_t count);

MORV_END_DECLS

#endif /* MORV_QM_CTL_H */
