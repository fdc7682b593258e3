/*
 * vesp_ctl.h - control of the system manager (vesp) in the host stand-in,
 * for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_VESP_CTL_H
#define MORV_VESP_CTL_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Give service_id a name (copied); NULL forgets it. Returns 0, or -1 when the table is full. */
MORV_API int host_vesp_set_service_name(uint32_t service_id, const char *name);

/* Set the partition word that vesp_kcx_get answers (0 until set). */
MORV_API void host_vesp_set_kcx(uint32_t kcx);

/* Give partition kcx_id a MAC address (6 bytes, copied); NULL takes it away. Returns 0, or -1 when the table is full. */
MORV_API int host_vesp_set_mac(uint16_t kcx_id, const uint8_t *mac);

MORV_END_DECLS

#endif /* MORV_VESP_CTL_H */
