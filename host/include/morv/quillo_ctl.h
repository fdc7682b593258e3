/*
 * quillo_ctl.h - control of the memory tracker (quillo) in the host stand-
 * in, for tests and the demo. The library itself never includes this header.
 */
#ifndef MORV_QUILLO_CTL_H
#define MORV_QUILLO_CTL_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Blocks of component id and type still out (0 for a type never charged). */
MORV_API int64_t host_quillo_blocks(uint32_t id, uint32_t type);

/* Bytes of component id and type still out. */
MORV_API int64_t host_quillo_bytes(uint32_t id, uint32_t type);

/* Copy the registered name of component id into out. Returns 0, or -1 when id is not registered. */
MORV_API int host_quillo_component_name(uint32_t id, char *out, size_t size);

/* Number of type names component id registered (0 when not registered). */
MORV_API uint32_t host_quillo_type_count(uint32_t id);

/* Copy the name of one type of component id into out. Returns 0, or -1 when it has no such type. */
MORV_API int host_quillo_type_name(uint32_t id, uint32_t type, char *out, size_t size);

/* Make the next n calls of quillo_alloc and quillo_realloc fail; 0 ends a pending failure. */
MORV_API void host_quillo_fail_next(uint32_t n);

MORV_END_DECLS

#endif /* MORV_QUILLO_CTL_H */
