/*
 * vesp.h - host system manager: names of the services it knows, and the
 * partition (kcx) this process runs in with the partition's MAC address.
 */
#ifndef MORV_VESP_H
#define MORV_VESP_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/*
 * Look up the name of a service.
 * Returns: 0 and *name set to the service's name; non-zero when the
 * service is not known (name untouched).
 */
MORV_API int vesp_srv_uuid_name_get(uint32_t service_id, const char **name);

/* Returns: the partition word of this process; its low 16 bits are the partition id. */
MORV_API uint32_t vesp_kcx_get(void);

/* Returns: the partition id of this process (the low 16 bits of vesp_kcx_get). */
MORV_API uint16_t vespcmn_kcx_id_get(void);

/*
 * The MAC address of a partition.
 *
 * kcx_id  partition id
 * status  receives 0, or non-zero when the partition has no address; may be NULL
 * Returns: the partition's 6-byte address, valid while the process runs;
 * NULL when it has none.
 */
MORV_API const uint8_t *kcx_mac_addr_get(uint16_t kcx_id, int32_t *status);

MORV_END_DECLS

#endif /* MORV_VESP_H */
