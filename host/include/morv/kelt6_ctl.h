/*
 * kelt6_ctl.h - control of the IPv6 routing information base (kelt6) in
 * the host stand-in: the twins of kelt_ctl.h's route calls, with 16-byte
 * addresses. Clients, acknowledgements and buffers are in kelt_ctl.h. The
 * library itself never includes this header.
 */
#ifndef MORV_KELT6_CTL_H
#define MORV_KELT6_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/kelt6.h>
#include <morv/kelt_ctl.h>

MORV_BEGIN_DECLS

MORV_API int host_kelt6_add_path(uint32_t table_id, const uint8_t addr[16], uint32_t len,
                                 const host_kelt_path *path);
MORV_API int host_kelt6_del_path(uint32_t table_id, const uint8_t addr[16], uint32_t len,
                                 const char *owner);
MORV_API int host_kelt6_del_route(uint32_t table_id, const uint8_t addr[16], uint32_t len);
MORV_API int host_kelt6_set_stale(uint32_t table_id, const uint8_t addr[16], uint32_t len,
                                  int stale);
MORV_API uint32_t host_kelt6_route_count(uint32_t table_id);

/* As host_kelt_notify, to a kelt6 client (prefixes' addr6). */
MORV_API uint32_t host_kelt6_notify(uint32_t client_id, const host_kelt_prefix *prefixes,
                                    uint32_t count);

MORV_API uint32_t host_kelt6_api_inits(void);
MORV_API uint32_t host_kelt6_api_closes(void);
MORV_API uint32_t host_kelt6_readers(void);
MORV_API uint32_t host_kelt6_writers_waiting(void);

/* As host_kelt_fail_next, for kelt6's calls (the buffer calls are kelt's). */
MORV_API void host_kelt6_fail_next(host_kelt_call call, uint32_t count);

MORV_END_DECLS

#endif /* MORV_KELT6_CTL_H */
