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

/*
 * Start the network service: register the interface shims, start the
 * asynchronous request machinery, then routing, policy and the interface
 * family (each with arg, which no step interprets). Call it after the
 * routing and policy shims are registered. Serialised with
 * zil_netinfra_fini; a family with no registered shim starts nothing.
 *
 * When a step fails, the machinery, routing and policy are stopped again
 * (in that order, as far as they had started); the interface shims stay
 * registered, so the call may simply be repeated.
 *
 * Returns: 0; 0xA0000010 when the service is up already (nothing
 * changes); the failing step's code.
 */
ZIL_API uint32_t zil_netinfra_init(uint32_t arg);

/*
 * Stop the network service: wait (about 4 seconds at most) for outstanding
 * requests, then stop routing, policy, interfaces and the machinery, and
 * deregister the interface shims. Requests still outstanding then end
 * without a result. Not to be called from a callback of the service.
 *
 * Returns: 0; 0xA0000002 when the service is not up.
 */
ZIL_API uint32_t zil_netinfra_fini(void);

ZIL_END_DECLS

#endif /* ZIL_NETINFRA_H */
