/*
 * vesp.h - host system manager: names of the services it knows.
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

MORV_END_DECLS

#endif /* MORV_VESP_H */
