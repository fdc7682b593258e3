/*
 * zil_netinfra.h - state of the network service.
 *
 * Two process-wide words that the network families consult: whether the
 * network service is up, and one dispatch manager that the application
 * may register for the service. The library only keeps the registered
 * instance and returns it; client callbacks go to the dispatch manager
 * that each client names when it binds.
 *
 * Returns: calls that return uint32_t give 0 or 0xA0000000 plus an errno
 * value. Every call may be made from any thread; readers get the value
 * at the moment of the call.
 */
#ifndef ZIL_NETINFRA_H
#define ZIL_NETINFRA_H

#include <zil/zil_defs.h>
#include <zil/zil_dm.h>

ZIL_BEGIN_DECLS

/* Returns: 1 between a successful start of the network service and its
 * next stop; else 0. */
ZIL_API uint32_t zil_netinfra_is_init(void);

/*
 * Register the application's dispatch manager for the network service,
 * once, before the service starts.
 *
 * h  a live dispatch-manager handle
 * Returns: 0 and h kept; 0xA0000016 when h names no live instance;
 * 0xA0000010 when a handle was registered before, also the same one (the
 * first one stays). A refused call changes nothing.
 */
ZIL_API uint32_t zil_netinfra_register_zdm(zdmh h);

/* Returns: the registered dispatch manager; 0 when none was registered. */
ZIL_API zdmh zil_netinfra_get_zdm(void);

ZIL_END_DECLS

#endif /* ZIL_NETINFRA_H */
