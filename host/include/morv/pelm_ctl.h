/*
 * pelm_ctl.h - control of the VRF manager client (pelm) in the host
 * stand-in, for tests and the demo: load VRFs, their tables and the VRFs of
 * interfaces, count the library's opens, make calls fail. The library
 * itself never includes this header.
 *
 * Calls that return int answer 0, or -1 with errno set (EINVAL for a bad
 * argument or a name of 32 characters or more, EEXIST for a name, ID or
 * table already there, ENOENT for what is not there).
 */
#ifndef MORV_PELM_CTL_H
#define MORV_PELM_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/pelm.h>

MORV_BEGIN_DECLS

/* Add a VRF (context_id not 0). */
MORV_API int host_pelm_add_vrf(const char *name, uint32_t context_id);

/* Remove a VRF with its tables and its interfaces' membership. */
MORV_API int host_pelm_remove_vrf(const char *name);

/* Give a VRF the table table_id (not 0) for family 1 or 2 and a topology; the table's name is the topology. */
MORV_API int host_pelm_add_table(const char *vrf_name, uint32_t family, const char *topology,
                                 uint32_t table_id);

/* Put an interface (descriptor, not 0) in a VRF; NULL takes it out of any. */
MORV_API int host_pelm_set_if_vrf(uint32_t iod, const char *vrf_name);

/* Calls of pelm_api_init (failed ones included) and of pelm_api_close so far. */
MORV_API uint32_t host_pelm_inits(void);
MORV_API uint32_t host_pelm_closes(void);

typedef enum host_pelm_call {
  HOST_PELM_API_INIT,
  HOST_PELM_CONTEXT_GET_TABLE_ID,
  HOST_PELM_GET_VRF_NAME_TABLE_NAME,
  HOST_PELM_GET_CONTEXT_ID,
  HOST_PELM_GET_CONTEXT_NAME,
  HOST_PELM_IF_GET_CONTEXT_INFO,
  HOST_PELM_CALL_COUNT
} host_pelm_call;

/* Make the next count calls of call answer as for something unknown (count 0 cancels). */
MORV_API void host_pelm_fail_next(host_pelm_call call, uint32_t count);

MORV_END_DECLS

#endif /* MORV_PELM_CTL_H */
