/*
 * zil_rtg.h - the routing family: client binding, handles, and the shim
 * layer through which every routing request reaches a back end.
 *
 * A back end ("shim") describes itself with a zil_rtg_shim_registration
 * and registers before the network service starts (zil_netinfra_init);
 * the service then starts every registered shim. A client binds with
 * zil_rtg_bind_async and collects the bind with zil_rtg_bind_get_result;
 * results, bind-status reports, flow-control and repopulate reports reach
 * it as jobs: on its own dispatch manager (the zdm of its bind attributes),
 * in the order they were reported, one at a time, or inline on the
 * reporting thread when it gave none.
 *
 * Conventions:
 * - Calls return 0 or 0xA0000000 plus an errno value: 0xA0000016 invalid
 *   argument, 0xA000004A a client-filled record without its magic,
 *   0xA0000002 not initialised or not found, 0xA000000C no memory,
 *   0xA0000011 duplicate, 0xA0000061 unsupported afi, scheme or safi,
 *   0xA000006B client not bound up, 0xA000005F operation the shim lacks,
 *   0xA0000072 result provided twice, 0xA000002A result of another request;
 *   0x4000000B means a result is not there yet (not an error).
 * - Records that the client or a shim fills (attributes, watches, requests,
 *   registrations, reports) belong to the caller; contexts behind handles
 *   belong to the library. A failed call changes nothing.
 * - Handles are identifiers that carry a generation: a handle kept past its
 *   unbind is refused, also once its slot serves a later client.
 * - Callbacks never run under a lock of the family.
 */
#ifndef ZIL_RTG_H
#define ZIL_RTG_H

#include <zil/zil_async.h>
#include <zil/zil_defs.h>
#include <zil/zil_dm.h>
#include <zil/zil_dt.h>

#include <sys/socket.h>

ZIL_BEGIN_DECLS

/* The family's event trace buffer "zil.rtg.buffer.events" (NULL until the
 * family starts). */
ZIL_API extern zil_dt_buffer_hdl *rtg_dbg;

/* Magic of every record that a client or a shim fills. */
#define ZIL_RTG_MAGIC 0x8F3C8765u

/* Opcodes of the routing requests. */
#define ZIL_RTG_OP_BIND 1u
#define ZIL_RTG_OP_BIND_RTABLE 2u
#define ZIL_RTG_OP_RTABLE_UPD 3u
#define ZIL_RTG_OP_GET_ROUTES 4u
#define ZIL_RTG_OP_EVENT_RTE_UPD 5u
#define ZIL_RTG_OP_EVENT_TBL_UPD 6u

/* Address families, schemes and subsequent address families. */
#define ZIL_RTG_AFI_IPV4 1u
#define ZIL_RTG_AFI_IPV6 2u
#define ZIL_RTG_AFI_MAC 4u
#define ZIL_RTG_SCHEME_UNICAST 1u
#define ZIL_RTG_SCHEME_MULTICAST 2u
#define ZIL_RTG_SAFI_UNICAST 1u
#define ZIL_RTG_SAFI_MULTICAST 2u
#define ZIL_RTG_UNSET 0xFFFFFFFFu

/* The longest client tag, in characters. */
#define ZIL_RTG_TAG_MAX 128u

/* Bind option: the client never updates route tables. */
#define ZIL_RTG_OPTION_READ_ONLY 0x1u

/* Route types, derived at bind from afi, scheme and safi. */
typedef uint32_t zil_rtg_route_type;
#define ZIL_RTG_ROUTE_L3_UCAST 0u
#define ZIL_RTG_ROUTE_L3_UCAST_MCAST_SAFI 1u
#define ZIL_RTG_ROUTE_L3_MCAST 2u
#define ZIL_RTG_ROUTE_MAC_UCAST 3u
#define ZIL_RTG_ROUTE_MAC_MCAST 4u

/* Protocol bits (zil_proto_to_string names them). */
typedef uint32_t zil_proto;

/* Client handle; 0 is no client. */
typedef uint32_t zil_rtg_clienth;

/* ---- what a client is told ---- */

/* Bind status as a client's watch callback gets it. */
typedef struct zil_rtg_bind_status_info {
  zil_rtg_clienth clienth;
  uint32_t status;   /* 0: bound up; anything else: down */
  uint32_t info;     /* the shim's further word */
  void *ctx;         /* the watch's context */
} zil_rtg_bind_status_info;
typedef int (*zil_rtg_bind_status_cb)(const zil_rtg_bind_status_info *info);

/* Flow control lifted: the client may send updates again. */
typedef struct zil_rtg_flow_control_info {
  zil_rtg_clienth clienth;
  void *ctx;         /* the bind attributes' callback context */
} zil_rtg_flow_control_info;
typedef int (*zil_rtg_flow_control_cb)(const zil_rtg_flow_control_info *info);

/* Repopulate: the client should send its routes again. */
typedef struct zil_rtg_repopulate_info {
  uint32_t table_id; /* ZIL_RTG_UNSET: every table */
  uint32_t word2;    /* the shim's words, unchanged */
  uint32_t word3;
  void *ctx;         /* the bind attributes' callback context */
} zil_rtg_repopulate_info;
typedef int (*zil_rtg_repopulate_cb)(const zil_rtg_repopulate_info *info);

/* An event for the client: its handle and the client's cookie. */
typedef int (*zil_rtg_event_cb)(uint32_t event, void *cookie);

/* ---- client records ---- */

/* Bind attributes, preset by zil_rtg_bind_attr_init. */
typedef struct zil_rtg_bind_attr {
  uint32_t magic;                          /* ZIL_RTG_MAGIC */
  zil_proto protocol;                      /* one protocol bit; 0 */
  const char *tag;                         /* at most 128 characters; NULL */
  uint32_t afi;                            /* ZIL_RTG_UNSET: must be set */
  uint32_t scheme;                         /* ZIL_RTG_SCHEME_UNICAST */
  uint32_t safi;                           /* ZIL_RTG_UNSET: must be set */
  uint32_t attr6;                          /* handed to the shim; ZIL_RTG_UNSET */
  uint32_t attr7;                          /* handed to the shim; ZIL_RTG_UNSET */
  uint32_t hold_time;                      /* handed to the shim; 0 */
  zdmh zdm;                                /* where jobs run; 0: inline */
  zil_rtg_flow_control_cb flow_control_cb; /* NULL */
  zil_rtg_repopulate_cb repopulate_cb;     /* NULL */
  void *cb_ctx;                            /* for the two callbacks above */
  uint32_t options;                        /* ZIL_RTG_OPTION_READ_ONLY, shim selection */
} zil_rtg_bind_attr;

/* Bind-status watch: who is told when the bind goes up or down. */
typedef struct zil_rtg_bind_status_watch {
  uint32_t magic;                 /* ZIL_RTG_MAGIC */
  zil_rtg_bind_status_cb callback;
  void *ctx;
} zil_rtg_bind_status_watch;

/* What zil_rtg_bind_get_result gives. */
typedef struct zil_rtg_bind_result {
  zil_rtg_clienth clienth;
  uint32_t op_status; /* the shim's status of the bind */
} zil_rtg_bind_result;

/* ---- client calls ---- */

/* Preset bind attributes. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_bind_attr_init(zil_rtg_bind_attr *attr);

/* Set a watch's magic and clear the rest. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_bind_status_watch_init(zil_rtg_bind_status_watch *watch);

/*
 * Start binding a client.
 *
 * The client is not up when the call returns: its bind result arrives as
 * every asynchronous result does (opcode 1) and is collected with
 * zil_rtg_bind_get_result; a client with a watch is also told each bind
 * status. A second client with the same tag, protocol, afi, scheme, safi
 * and options is refused while the first exists.
 *
 * attr     the attributes (copied; the tag too)
 * watch    a watch with a callback, or NULL (copied)
 * req      the request record
 * clienth  receives the handle
 * f        receives the future
 * Returns: 0; 0xA0000016 for a NULL argument, an afi, scheme or safi of no
 * route type, a tag longer than 128 characters or a watch without callback;
 * 0xA0000002 while the network service is down or no shim is registered or
 * none serves the attributes; 0xA000004A for a record without its magic;
 * 0xA0000061 for MAC afi, multicast safi or a safi under the multicast
 * scheme; 0xA0000011 for a duplicate; 0xA000000C; the shim's error.
 */
ZIL_API uint32_t zil_rtg_bind_async(const zil_rtg_bind_attr *attr,
                                    const zil_rtg_bind_status_watch *watch,
                                    const zil_async_req *req, zil_rtg_clienth *clienth,
                                    future *f);

/*
 * Collect a bind's result and end its request.
 *
 * Op status 0 marks the client up; 0x4000000B leaves it pending (the shim
 * reports its bind status later); any other status, and any failure of the
 * layer itself, withdraws the client's handle.
 *
 * Returns: the layer's own status of the request (0 when the shim was
 * reached); 0xA0000016 for NULL; 0xA0000002 for a request that has ended or
 * whose client is gone; 0xA000002A for another request's future;
 * 0x4000000B when the result is not there yet.
 */
ZIL_API uint32_t zil_rtg_bind_get_result(const future *f, zil_rtg_bind_result *result);

/*
 * Unbind a client: its route tables and events go, its pending requests
 * end without a result, its queued jobs are dropped; *clienth is cleared.
 *
 * Returns: 0, also when another unbind of the same client got there first;
 * 0xA0000016 for NULL or a handle of no client.
 */
ZIL_API uint32_t zil_rtg_unbind(zil_rtg_clienth *clienth);

/* status receives 0 when the client is bound up, else 1.
 * Returns: 0; 0xA0000016 for NULL or a handle of no client. */
ZIL_API uint32_t zil_rtg_get_bind_status(zil_rtg_clienth clienth, uint32_t *status);

/* Returns: the constant name of a protocol bit; "unknown" for no single bit
 * of the list. */
ZIL_API const char *zil_proto_to_string(zil_proto protocol);

/* ---- calls of the routing parts and the shim layer ---- */

typedef struct zil_rtg_client_bind_ctx zil_rtg_client_bind_ctx;

/* Retain a client's context by handle. Returns: 0; 0xA0000016 for a handle
 * 0, unknown, withdrawn, or a NULL out pointer. */
ZIL_API uint32_t zil_rtg_retain_client_ctx(zil_rtg_clienth clienth, zil_rtg_client_bind_ctx **ctx);
/* Release one reference of a client; a failure is traced. */
ZIL_API void zil_rtg_release_client_ctx(zil_rtg_clienth clienth);
typedef struct zil_rtg_rtable_bind_ctx zil_rtg_rtable_bind_ctx;
typedef struct zil_rtg_event_ctx zil_rtg_event_ctx;

/* The same for route tables and events. Returns: 0; 0xA0000016 for a NULL
 * out pointer or a handle that names none. */
ZIL_API uint32_t zil_rtg_retain_rtable_ctx(uint32_t rtableh, zil_rtg_rtable_bind_ctx **ctx);
ZIL_API void zil_rtg_release_rtable_ctx(uint32_t rtableh);
ZIL_API uint32_t zil_rtg_retain_event_ctx(uint32_t event, zil_rtg_event_ctx **ctx);
ZIL_API void zil_rtg_release_event_ctx(uint32_t event);
/* Release and withdraw an event handle. Returns: 0; 0xA0000010 when it was
 * withdrawn before (the reference is dropped all the same). */
ZIL_API uint32_t zil_rtg_withdraw_event_ctx(uint32_t event);

/* Returns: 0 when the client is bound up; 0xA000006B otherwise. */
ZIL_API uint32_t zil_rtg_is_client_bind_up(const zil_rtg_client_bind_ctx *ctx);
/* Visit every live client: match(ctx, arg) returns 0 to stop.
 * Returns: 0 after every client; 0xA0000004 when stopped; 0xA0000016 for NULL. */
typedef uint32_t (*zil_rtg_client_match_fn)(zil_rtg_client_bind_ctx *ctx, void *arg);
ZIL_API uint32_t zil_rtg_walk_bind_ctx(zil_rtg_client_match_fn match, void *arg);
/*
 * Find a client by protocol and tag (both compared whole; a missing tag
 * never matches).
 * Returns: 0 and the handle of an up client; 0xA000006B for one not up;
 * 0xA0000002 for none; 0xA0000016 for a NULL out pointer.
 */
ZIL_API uint32_t zil_rtg_client_find_handle(zil_proto protocol, const char *tag,
                                            zil_rtg_clienth *clienth);

/*
 * Start and stop the family; the network service calls them. Without a
 * registered shim both do nothing (init returns 0). Init creates the
 * handle pools and starts each shim, undoing it all on failure; fini stops
 * each shim (and so the threads of its own that may still hold handles),
 * then frees the pools that hold no handle.
 */
ZIL_API uint32_t zil_rtg_init(uint32_t arg);
ZIL_API void zil_rtg_fini(void);

/* ---- the shim's side ---- */

/* Given to every operation of a shim: library-owned. */
typedef struct zil_rtg_shim_info {
  uint32_t shim_id;
  const char *name;
  zdmh zdm;            /* "ZIL Async ZDM", set just before init */
  uint32_t afi_mask;
  uint32_t safi_mask;
  uint32_t options;
  uintptr_t shim_word; /* the shim's own */
} zil_rtg_shim_info;

/* One bound client, as its shim sees it: library-owned. */
typedef struct zil_rtg_shim_bind_ctx {
  zil_proto protocol;
  const char *tag;     /* the library's copy */
  uint32_t afi;
  uint32_t scheme;
  uint32_t safi;
  uint32_t options;
  uint32_t attr6;
  uint32_t attr7;
  uint32_t hold_time;
  zil_rtg_clienth clienth;
  uint32_t has_watch;  /* 1: the client watches its bind status */
  uintptr_t shim_word; /* the shim's own */
} zil_rtg_shim_bind_ctx;

/* One bound route table, as its shim sees it: library-owned. */
typedef struct zil_rtg_shim_rtable_ctx {
  uint32_t table_id;
  uint32_t rtableh;
  uint32_t unbind_reason;
  uintptr_t shim_word;
} zil_rtg_shim_rtable_ctx;

/* A client's callback registration, as its shim sees it: library-owned. */
typedef struct zil_rtg_shim_reg_ctx {
  zil_rtg_clienth clienth;
  uintptr_t shim_word;
} zil_rtg_shim_reg_ctx;

/* One reported event, as its shim sees it: library-owned. */
typedef struct zil_rtg_shim_event_record {
  zil_rtg_clienth clienth;
  uint32_t event;
  uintptr_t data;      /* the shim's word of the report */
} zil_rtg_shim_event_record;

/* The library's copy of a client's event request: library-owned. */
typedef struct zil_rtg_shim_event_rte_req {
  uint32_t direction;
  uint32_t protocol;
  char *mask;          /* NULL: none */
  uint32_t class_id;
  uint32_t attribute;
  uint32_t reserved;
} zil_rtg_shim_event_rte_req;
typedef struct zil_rtg_shim_event_tbl_req {
  uint32_t direction;
  uint32_t events;
  uint32_t protocol;
  char *mask;          /* NULL: none */
  uint32_t reserved;
} zil_rtg_shim_event_tbl_req;

typedef struct zil_rtg_rtable_upd_option zil_rtg_rtable_upd_option;

/*
 * A shim's operations. Each returns 0 or an error code. An asynchronous
 * operation (_async) gets the request's op id last and provides its result
 * later, from any thread, through zil_rtg_shim_op_guard, the provide call
 * of its request and zil_rtg_shim_op_yield; a synchronous one (_sync) runs
 * on "ZIL Sync ZDM" and its return is the result. Of each _sync/_async
 * pair a shim sets exactly one (the event pairs: at most one).
 */
typedef struct zil_rtg_shim_ops {
  uint32_t (*init)(zil_rtg_shim_info *info);
  uint32_t (*fini)(zil_rtg_shim_info *info);
  uint32_t (*bind_sync)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind);
  uint32_t (*bind_async)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind, uint32_t op_id);
  uint32_t (*unbind)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind);
  uint32_t (*bind_rtable_sync)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                               zil_rtg_shim_rtable_ctx *rtable);
  uint32_t (*bind_rtable_async)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                zil_rtg_shim_rtable_ctx *rtable, uint32_t op_id);
  uint32_t (*unbind_rtable)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                            zil_rtg_shim_rtable_ctx *rtable);
  uint32_t (*rtable_find_id)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                             const void *request, void *result);
  uint32_t (*rtable_get_attr)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                              uint32_t table_id, void *result);
  uint32_t (*rtable_upd_sync)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                              zil_rtg_shim_rtable_ctx *rtable, void *rlist,
                              const zil_rtg_rtable_upd_option *option);
  uint32_t (*rtable_upd_async)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                               zil_rtg_shim_rtable_ctx *rtable, void *rlist,
                               const zil_rtg_rtable_upd_option *option, uint32_t op_id);
  uint32_t (*get_routes_sync)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                              zil_rtg_shim_rtable_ctx *rtable, void *rlist, void *getter,
                              uint32_t prefix_match);
  uint32_t (*get_routes_async)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                               zil_rtg_shim_rtable_ctx *rtable, void *rlist, void *getter,
                               uint32_t prefix_match, uint32_t op_id);
  uint32_t (*register_callbacks)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                 zil_rtg_shim_reg_ctx *reg);
  uint32_t (*deregister_callbacks)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                   zil_rtg_shim_reg_ctx *reg);
  uint32_t (*event_tbl_upd_sync)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                 zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_rtable_ctx *rtable,
                                 zil_rtg_shim_event_tbl_req *req);
  uint32_t (*event_tbl_upd_async)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                  zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_rtable_ctx *rtable,
                                  zil_rtg_shim_event_tbl_req *req, uint32_t op_id);
  uint32_t (*event_rte_upd_sync)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                 zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_rtable_ctx *rtable,
                                 zil_rtg_shim_event_rte_req *req);
  uint32_t (*event_rte_upd_async)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                                  zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_rtable_ctx *rtable,
                                  zil_rtg_shim_event_rte_req *req, uint32_t op_id);
  /* A third event pair: counts toward the registration's event rule only. */
  void (*event_reserved_sync)(void);
  void (*event_reserved_async)(void);
  uint32_t (*event_walk)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                         zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_event_record *event);
  uint32_t (*event_dtor)(zil_rtg_shim_info *info, zil_rtg_shim_bind_ctx *bind,
                         zil_rtg_shim_reg_ctx *reg, zil_rtg_shim_event_record *event);
} zil_rtg_shim_ops;

/* A shim's registration, preset by zil_rtg_shim_registration_init. */
typedef struct zil_rtg_shim_registration {
  uint32_t magic;     /* ZIL_RTG_MAGIC */
  uint32_t shim_id;   /* unique among registered shims */
  const char *name;   /* kept, not copied; not empty */
  uint32_t afi_mask;  /* 0x1 IPv4, 0x2 IPv6 */
  uint32_t scheme;    /* must be ZIL_RTG_SCHEME_UNICAST */
  uint32_t safi_mask; /* 0x1 unicast */
  uint32_t options;   /* 1: serves clients that ask option value 2 */
  zil_rtg_shim_ops ops;
} zil_rtg_shim_registration;

/* The most shims registered at once. */
#define ZIL_RTG_MAX_SHIMS 6u

/* A shim's route-list operations (update lists, get-routes lists); their
 * slots are those of the route lists. */
typedef uint32_t (*zil_rtg_shim_rlist_fn)(void);
typedef struct zil_rtg_shim_registration_rlist {
  uint32_t magic;                     /* ZIL_RTG_MAGIC */
  zil_rtg_shim_rlist_fn upd[12];      /* create, reset, delete, get_num_routes, push back route,
                                         push back next hop, can append route, can append next
                                         hop, first route, next route, first next hop, next next
                                         hop: all set or none */
  zil_rtg_shim_rlist_fn get[9];       /* create, reset, delete, get_num_routes, first route, next
                                         route, last route, first next hop, next next hop: all
                                         set or none */
} zil_rtg_shim_registration_rlist;

/* Zero a registration, set its magic and scheme 1. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_shim_registration_init(zil_rtg_shim_registration *reg);
/* Zero an rlist registration and set its magic. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_shim_registration_rlist_init(zil_rtg_shim_registration_rlist *reg);

/*
 * Register a shim (the record is copied; the name is kept).
 *
 * Returns, the first refusal in this order deciding: 0xA0000016 for NULL;
 * 0xA0000010 while the network service is up; 0xA000004A without magic;
 * 0xA0000061 for a scheme other than 1; 0xA000001C with 6 shims registered;
 * 0xA0000016 for a NULL or empty name; 0xA0000011 for a shim id in use or
 * afi and safi masks that overlap a shim's with equal options; 0xA0000016
 * without unbind or unbind_rtable, for a bind, bind_rtable, rtable_upd or
 * get_routes pair with both or neither set, or register_callbacks without
 * deregister_callbacks, event_walk, event_dtor and one event pair;
 * 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_shim_register(const zil_rtg_shim_registration *reg);

/* Remove a registered shim; only while the network service is down.
 * Returns: 0; 0xA0000002 for no such shim. */
ZIL_API uint32_t zil_rtg_shim_deregister(uint32_t shim_id);

/*
 * Register a shim's route-list operations, once.
 * Returns: 0; 0xA0000016 for NULL or a group partly set; 0xA000004A;
 * 0xA0000002 for no such shim; 0xA0000011 the second time.
 */
ZIL_API uint32_t zil_rtg_shim_register_rlist(uint32_t shim_id,
                                             const zil_rtg_shim_registration_rlist *reg);

/* Returns: the number of registered shims. */
ZIL_API uint32_t zil_rtg_get_num_reg_shims(void);

/* ---- a shim answering a request ---- */

/*
 * Reach a request by op id before providing its result.
 * Returns: 0 and the context; 0xA0000002 for a request that has ended (its
 * client unbound): the shim must not provide then.
 */
ZIL_API uint32_t zil_rtg_shim_op_guard(uint32_t op_id, zil_async_ctx **ctx);
/* Give back the guard's reference (and any counted by the lookups below).
 * Returns: 0. */
ZIL_API uint32_t zil_rtg_shim_op_yield(zil_async_ctx *ctx);

/*
 * Provide a request's result, once. The client is called once: on its
 * dispatch manager, or on this thread when it gave none.
 *
 * Returns: 0; 0xA0000072 when a result was provided before (nothing
 * changes); 0xA000000C or the queueing error, the request then ended
 * without its callback.
 */
ZIL_API uint32_t zil_rtg_shim_provide_bind_result(zil_async_ctx *ctx, uint32_t status);
ZIL_API uint32_t zil_rtg_shim_provide_bind_rtable_result(zil_async_ctx *ctx, uint32_t status);
ZIL_API uint32_t zil_rtg_shim_provide_rtable_upd_result(zil_async_ctx *ctx, uint32_t status);
ZIL_API uint32_t zil_rtg_shim_provide_get_routes_result(zil_async_ctx *ctx, uint32_t status);
ZIL_API uint32_t zil_rtg_shim_provide_event_rte_upd_result(zil_async_ctx *ctx, uint32_t status);
ZIL_API uint32_t zil_rtg_shim_provide_event_tbl_upd_result(zil_async_ctx *ctx, uint32_t status);
/* Fail a request in the layer's name: both statuses become code. */
ZIL_API uint32_t zil_rtg_shim_provide_error_result(zil_async_ctx *ctx, uint32_t code);

/* The request's client, kept alive until zil_rtg_shim_op_yield; NULL (and
 * the request's status 0xA0000002) when the client is gone. */
ZIL_API zil_rtg_shim_bind_ctx *zil_rtg_shim_get_bind_ctx(zil_async_ctx *ctx);
/* The request's route table, kept alive until zil_rtg_shim_op_yield; NULL
 * (and the request's status 0xA0000002) when it is gone. */
ZIL_API zil_rtg_shim_rtable_ctx *zil_rtg_shim_get_rtable_ctx(zil_async_ctx *ctx);
/* The request client's callback registration, as zil_rtg_shim_get_bind_ctx. */
ZIL_API zil_rtg_shim_reg_ctx *zil_rtg_shim_get_reg_ctx(zil_async_ctx *ctx);
/* The shim's part of the request's route list; NULL when it has none. */
ZIL_API void *zil_rtg_shim_get_rlist_ctx(zil_async_ctx *ctx);
/* The request's copy of an event request (opcode 5, respectively 6); NULL
 * (and the request's status 0xA0000002) for a request of another opcode. */
ZIL_API zil_rtg_shim_event_rte_req *zil_rtg_shim_get_event_rte_ctx(zil_async_ctx *ctx);
ZIL_API zil_rtg_shim_event_tbl_req *zil_rtg_shim_get_event_tbl_ctx(zil_async_ctx *ctx);
/* Reach a route table by handle: 0 and its context, held until
 * zil_rtg_shim_yield_rtable_ctx; 0xA0000002. */
ZIL_API uint32_t zil_rtg_shim_get_and_guard_rtable_ctx(uint32_t rtableh,
                                                       zil_rtg_shim_rtable_ctx **rtable);
ZIL_API uint32_t zil_rtg_shim_yield_rtable_ctx(uint32_t rtableh);
/* Reach a client by handle: 0 and its context, held until
 * zil_rtg_shim_yield_bind_ctx; 0xA0000002. */
ZIL_API uint32_t zil_rtg_shim_get_and_guard_bind_ctx(zil_rtg_clienth clienth,
                                                     zil_rtg_shim_bind_ctx **bind);
ZIL_API uint32_t zil_rtg_shim_yield_bind_ctx(zil_rtg_clienth clienth);
/*
 * Call fn for each client bound to this shim; fn returns 0 to stop.
 * Returns: 0 after the last client; 0xA0000004 when stopped; 0xA0000016.
 */
typedef uint32_t (*zil_rtg_shim_bind_walk_fn)(zil_rtg_shim_bind_ctx *bind, void *arg);
ZIL_API uint32_t zil_rtg_shim_walk_bind_ctx(const zil_rtg_shim_info *info,
                                            zil_rtg_shim_bind_walk_fn fn, void *arg);
/* Tracked memory of the routing family, for records a shim hands the
 * client; zil_rtg_shim_free ignores NULL. */
ZIL_API void *zil_rtg_shim_malloc(uint32_t size);
ZIL_API void zil_rtg_shim_free(void *p);

/* ---- a shim's reports ---- */

/* Reports, each preset by its init call (magic set, the rest zeroed). */
typedef struct zil_rtg_shim_event {
  uint32_t magic;
  zil_rtg_clienth clienth;
  uintptr_t data;      /* handed back to event_walk and event_dtor */
} zil_rtg_shim_event;
typedef struct zil_rtg_shim_bind_status {
  uint32_t magic;
  zil_rtg_clienth clienth;
  uint32_t status;     /* 0: up */
  uint32_t info;       /* handed to the client */
} zil_rtg_shim_bind_status;
typedef struct zil_rtg_shim_flow_control {
  uint32_t magic;
  zil_rtg_clienth clienth;
} zil_rtg_shim_flow_control;
typedef struct zil_rtg_shim_repopulate {
  uint32_t magic;
  uint32_t word1;
  uint32_t word2;      /* handed to the client */
  uint32_t word3;      /* handed to the client */
  zil_proto protocol;  /* one protocol bit, or ZIL_RTG_UNSET */
  const char *tag;     /* NULL with ZIL_RTG_UNSET */
  uint32_t table_id;   /* ZIL_RTG_UNSET: none */
} zil_rtg_shim_repopulate;

ZIL_API void zil_rtg_shim_event_init(zil_rtg_shim_event *ev);
ZIL_API uint32_t zil_rtg_shim_bind_status_init(zil_rtg_shim_bind_status *st);
ZIL_API uint32_t zil_rtg_shim_flow_control_init(zil_rtg_shim_flow_control *fc);
/* Also sets the table id to ZIL_RTG_UNSET. */
ZIL_API uint32_t zil_rtg_shim_repopulate_init(zil_rtg_shim_repopulate *rp);

/*
 * Report a client's bind status. With a watch, 0 marks the client up and
 * anything else down (its route tables and events go, its pending requests
 * end); without, status 1 ends its pending requests. A watch is called.
 * Returns: 0; 0xA0000016; 0xA000004A; 0xA0000002 for no such client;
 * 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_shim_report_bind_status(const zil_rtg_shim_bind_status *st);
/* Tell a client that flow control is lifted (its callback, when it has one).
 * Returns: 0; 0xA0000016; 0xA000004A; 0xA0000002; 0xA000000C. */
ZIL_API uint32_t zil_rtg_shim_report_flow_control_lifted(const zil_rtg_shim_flow_control *fc);
/*
 * Ask the client named by protocol and tag to repopulate.
 * Returns: 0; 0xA0000016 for NULL, protocol 0 or of several bits, or all
 * ones with a tag; 0xA000004A; 0xA0000002 for no such client; 0xA000006B
 * for one not up or without repopulate callback; 0xA000006F for a table id
 * the client has not bound; 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_shim_report_repopulate(const zil_rtg_shim_repopulate *rp);
/*
 * Report an event for a client that registered an event callback: the
 * client gets a new event handle.
 * Returns: 0; 0xA0000016; 0xA000004A; 0xA0000002 for no such client;
 * 0xA000006B for one not up or without event callback; 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_shim_report_event(const zil_rtg_shim_event *ev);


/* ==== route tables ==== */

/* What zil_rtg_bind_rtable_get_result gives. */
typedef struct zil_rtg_bind_rtable_result {
  uint32_t rtableh;
  uint32_t op_status; /* the shim's status of the bind */
} zil_rtg_bind_rtable_result;

/* Lookup key of a route table by name: client-owned, preset by
 * zil_rtg_l3_ucast_rtable_info_init. */
typedef struct zil_rtg_l3_ucast_rtable_info {
  uint32_t magic;       /* ZIL_RTG_MAGIC */
  const char *vrf;      /* "default" */
  const char *topology; /* "base" */
} zil_rtg_l3_ucast_rtable_info;

/* A table's attributes: the back end allocates both names;
 * zil_rtg_l3_ucast_rtable_free_attr frees them. */
typedef struct zil_rtg_l3_ucast_rtable_attr {
  uint32_t afi;
  uint32_t scheme;
  uint32_t safi;
  char *vrf;
  char *topology;
} zil_rtg_l3_ucast_rtable_attr;

/*
 * Start binding a route table of an up client (opcode 2). The table is
 * usable once its result was collected with both statuses 0; until then
 * every call that checks the table refuses it with 0xA000006B, though
 * zil_rtg_rtable_find_handle finds it.
 *
 * clienth   the client
 * table_id  the host's table id (not checked; 0 is a table id too)
 * rtableh   receives the handle
 * Returns: 0; 0xA0000016 for NULL or a handle of no client; 0xA000004A for
 * a request without magic; 0xA000006B for a client not up; 0xA000000C; the
 * pool's or the shim layer's error (no handle is left then).
 */
ZIL_API uint32_t zil_rtg_bind_rtable_async(zil_rtg_clienth clienth, uint32_t table_id,
                                           const zil_async_req *req, uint32_t *rtableh,
                                           future *f);
/*
 * Collect a table bind and end its request. A non-zero op status or
 * internal status withdraws the handle (no unbind is needed then).
 * Returns: the layer's own status of the request; 0xA0000016 for NULL;
 * 0xA0000002 when the table is gone; 0xA000002A; 0x4000000B.
 */
ZIL_API uint32_t zil_rtg_bind_rtable_get_result(const future *f,
                                                zil_rtg_bind_rtable_result *result);
/*
 * Unbind a route table; *rtableh is cleared on success.
 * Returns: the shim's unbind result; 0 when another unbind withdrew it
 * first; 0xA0000016 for NULL or a handle of no table (also one its
 * client's unbind withdrew).
 */
ZIL_API uint32_t zil_rtg_unbind_rtable(uint32_t *rtableh);
/* The first table (in handle order) of an up client with this table id,
 * bound or pending. Returns: 0; 0xA0000016; 0xA000006B; 0xA0000002. */
ZIL_API uint32_t zil_rtg_rtable_find_handle(zil_rtg_clienth clienth, uint32_t table_id,
                                            uint32_t *rtableh);
/* A bound table's id. Returns: 0; 0xA0000016; 0xA000006B while pending. */
ZIL_API uint32_t zil_rtg_rtable_get_id(uint32_t rtableh, uint32_t *table_id);
/* Set the magic and the names "default" and "base". Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_l3_ucast_rtable_info_init(zil_rtg_l3_ucast_rtable_info *info);
/* A table id by VRF and topology name, from the back end, on this thread.
 * Returns: 0; 0xA0000016; 0xA000004A; 0xA000006B; 0xA000005F when the back
 * end has no lookup; the back end's error. */
ZIL_API uint32_t zil_rtg_l3_ucast_rtable_find_id(zil_rtg_clienth clienth,
                                                 const zil_rtg_l3_ucast_rtable_info *info,
                                                 uint32_t *table_id);
/* A table's attributes, from the back end, on this thread; free them with
 * zil_rtg_l3_ucast_rtable_free_attr. Returns as zil_rtg_l3_ucast_rtable_find_id. */
ZIL_API uint32_t zil_rtg_l3_ucast_rtable_get_attr(zil_rtg_clienth clienth, uint32_t table_id,
                                                  zil_rtg_l3_ucast_rtable_attr *attr);
/* Free both names and zero the record; NULL is ignored. */
ZIL_API void zil_rtg_l3_ucast_rtable_free_attr(zil_rtg_l3_ucast_rtable_attr *attr);

/* ==== routes, next hops and route lists ==== */

/*
 * Records: a route or next hop made with a create call is the caller's
 * until its delete call; one taken from a route list belongs to the list
 * and is freed or reused by it. A route list read through its back end
 * (every getter's list, an update list of a back end with list
 * operations) shows every route through one route record and every next
 * hop through one next-hop record: what was read of one is overwritten by
 * the next call on the list. Lists, routes and next hops take no lock:
 * one thread uses a list at a time. Unset fields read through an accessor
 * give 0xA000003D (no data) and change nothing.
 */
typedef struct zil_rtg_route zil_rtg_route;
typedef struct zil_rtg_next_hop zil_rtg_next_hop;
typedef struct zil_rtg_rlist zil_rtg_rlist;

/* Route actions. */
#define ZIL_RTG_ROUTE_ADD 0u
#define ZIL_RTG_ROUTE_MODIFY 1u
#define ZIL_RTG_ROUTE_REPLACE 2u
#define ZIL_RTG_ROUTE_DELETE 3u
/* Next-hop actions. */
#define ZIL_RTG_NH_ADD 10u
#define ZIL_RTG_NH_MODIFY 11u
#define ZIL_RTG_NH_DELETE 12u
/* An unset action or status (u8 fields). */
#define ZIL_RTG_UNSET8 255u

/* Route-list usages. */
typedef uint32_t zil_rtg_rlist_usage;
#define ZIL_RTG_RLIST_UPDATE 0u
#define ZIL_RTG_RLIST_GET_ROUTES 1u
#define ZIL_RTG_RLIST_EVENT 2u

/* L3 unicast route-type codes (0 to 16); the named ones. */
#define ZIL_RTG_L3_UCAST_ROUTE_TYPE_NONE 0u
#define ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_LOC 9u
#define ZIL_RTG_L3_UCAST_ROUTE_TYPE_BGP_ANY 10u
#define ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_SUM 11u
#define ZIL_RTG_L3_UCAST_ROUTE_TYPE_ISIS_L1_IA 14u

/* A prefix: an IPv4 (family AF_INET) or IPv6 (AF_INET6) socket address and
 * its length. */
typedef struct zil_rtg_l3_ucast_prefix {
  struct sockaddr_storage addr;
  uint16_t len;
} zil_rtg_l3_ucast_prefix;

/* The L3 unicast view of a route (route type 0). */
typedef struct zil_rtg_l3_ucast_route {
  zil_rtg_l3_ucast_prefix prefix;
  uint32_t metric;
  uint32_t route_type; /* ZIL_RTG_L3_UCAST_ROUTE_TYPE_ code */
} zil_rtg_l3_ucast_route;

/* The L3 unicast view of a next hop. */
typedef struct zil_rtg_l3_ucast_next_hop {
  uintptr_t shim_words[3];      /* the back end's */
  struct sockaddr_storage addr; /* AF_INET or AF_INET6 */
  uint64_t ifh;                 /* outgoing interface: host index in the low word */
  uintptr_t shim_word;          /* the back end's */
} zil_rtg_l3_ucast_next_hop;

/* A route's status and the error code that goes with it. */
typedef struct zil_rtg_route_status {
  uint32_t status; /* 0 to 254 */
  uint32_t code;
} zil_rtg_route_status;

/* A route's owner: the tag pointer is copied, not the string. */
typedef struct zil_rtg_route_owner {
  zil_proto protocol;
  const char *tag;
} zil_rtg_route_owner;

/*
 * Make a reset route (next hop) of a type; only type 0 exists.
 * Returns: 0; 0xA0000016 for NULL; 0xA000005F for another type; 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_create_route(zil_rtg_route_type type, zil_rtg_route **route);
ZIL_API uint32_t zil_rtg_create_next_hop(zil_rtg_route_type type, zil_rtg_next_hop **nh);
/* Free a route (next hop) made with a create call and clear *route; a NULL
 * record is ignored. Returns: 0; 0xA0000016 for a NULL pointer. */
ZIL_API uint32_t zil_rtg_delete_route(zil_rtg_route **route);
ZIL_API uint32_t zil_rtg_delete_next_hop(zil_rtg_next_hop **nh);
/* The same without the checks of the out pointer (for the shim layer). */
ZIL_API uint32_t zil_rtg_create_route_internal(zil_rtg_route_type type, zil_rtg_route **route);
ZIL_API uint32_t zil_rtg_create_nh_internal(zil_rtg_route_type type, zil_rtg_next_hop **nh);
ZIL_API uint32_t zil_rtg_delete_route_internal(zil_rtg_route **route);
ZIL_API uint32_t zil_rtg_delete_nh_internal(zil_rtg_next_hop **nh);
/* Reset: type given; actions and status unset; no next hops; for type 0
 * address family, metric and route-type code 0. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_reset_route(zil_rtg_route_type type, zil_rtg_route *route);
/* Reset: type given; action unset; no status; for type 0 the view's words,
 * address family and interface 0. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_reset_nh(zil_rtg_route_type type, zil_rtg_next_hop *nh);
/* Returns: 0 and next-hop type 0 for route type 0; 0xA0000016 otherwise. */
ZIL_API uint32_t zil_rtg_route_type_to_nh_type(zil_rtg_route_type type, uint32_t *nh_type);
/* The L3 unicast view of a route (next hop) of type 0; NULL otherwise. */
ZIL_API zil_rtg_l3_ucast_route *zil_rtg_downcast_l3_ucast_route(zil_rtg_route *route);
ZIL_API zil_rtg_l3_ucast_next_hop *zil_rtg_downcast_l3_ucast_next_hop(zil_rtg_next_hop *nh);

/* Accessors. Each returns 0; 0xA0000016 for a NULL record or out pointer;
 * a getter 0xA000003D for an unset field (the out value is then 255). */
ZIL_API uint32_t zil_rtg_route_get_type(const zil_rtg_route *route, zil_rtg_route_type *type);
ZIL_API uint32_t zil_rtg_next_hop_get_type(const zil_rtg_next_hop *nh, uint32_t *type);
ZIL_API uint32_t zil_rtg_route_get_action(const zil_rtg_route *route, uint32_t *action);
/* Actions 0 to 3; another gives 0xA0000016. */
ZIL_API uint32_t zil_rtg_route_set_action(zil_rtg_route *route, uint32_t action);
ZIL_API uint32_t zil_rtg_route_get_status(const zil_rtg_route *route,
                                          zil_rtg_route_status *status);
/* The status is kept as 8 bits. */
ZIL_API uint32_t zil_rtg_route_set_status(zil_rtg_route *route,
                                          const zil_rtg_route_status *status);
ZIL_API uint32_t zil_rtg_route_get_owner(const zil_rtg_route *route, zil_rtg_route_owner *owner);
ZIL_API uint32_t zil_rtg_route_set_owner(zil_rtg_route *route, const zil_rtg_route_owner *owner);
/* 0xA000003D while the back end has not counted them. */
ZIL_API uint32_t zil_rtg_route_get_num_next_hops(const zil_rtg_route *route, uint32_t *count);
ZIL_API uint32_t zil_rtg_next_hop_get_action(const zil_rtg_next_hop *nh, uint32_t *action);
/*
 * Set a next hop's action (10, 11 or 12; else 0xA0000016). A next hop of a
 * route follows the route's action: add and replace take 10, delete 12,
 * modify any action not below the route's last next-hop action; a refusal
 * gives 0xA0000001, a route without action 0xA0000016.
 */
ZIL_API uint32_t zil_rtg_next_hop_set_action(zil_rtg_next_hop *nh, uint32_t action);
ZIL_API uint32_t zil_rtg_next_hop_get_status(const zil_rtg_next_hop *nh, uint32_t *status);
ZIL_API uint32_t zil_rtg_next_hop_set_status(zil_rtg_next_hop *nh, const uint32_t *status);

/*
 * Set a prefix from text: afi 1 (IPv4, length at most 32) or 2 (IPv6, at
 * most 128); the other bytes of the socket address are left as they were.
 * Returns: 0; 0xA0000016 for NULL or a length too long; 0xA000005F for
 * another afi (MAC included); 0xA000000E for text that is no address of
 * the afi (the family is written already).
 */
ZIL_API uint32_t zil_rtg_l3_ucast_prefix_set(uint32_t afi, const char *text, uint16_t len,
                                             zil_rtg_l3_ucast_prefix *prefix);
/* The same for a next hop's address, without length. */
ZIL_API uint32_t zil_rtg_l3_ucast_nh_addr_set(uint32_t afi, const char *text,
                                              zil_rtg_l3_ucast_next_hop *nh);

/*
 * Make an update list (usage 0) for a bound table; route_type is handed to
 * the back end's create. Returns: 0; 0xA0000016 for NULL or a handle of no
 * table; 0xA000006B for a table or client not bound up; 0xA000000C; the
 * shim layer's error.
 */
ZIL_API uint32_t zil_rtg_create_rlist(uint32_t rtableh, zil_rtg_route_type route_type,
                                      zil_rtg_rlist **rlist);
/* A list of any usage (get-routes lists need the back end's list
 * operations: 0xA000005F without). Returns as zil_rtg_create_rlist. */
ZIL_API uint32_t zil_create_rlist_internal(zil_rtg_rlist_usage usage, zil_rtg_route_type route_type,
                                           uint32_t rtableh, zil_rtg_rlist **rlist);
/* Free a list with its routes and clear *rlist; a NULL list gives 0.
 * Returns: 0 or the back end's delete result; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_delete_rlist(zil_rtg_rlist **rlist);
/* Empty a list for reuse. Returns: 0; 0xA0000016; 0xA000005F; the back
 * end's reset result. */
ZIL_API uint32_t zil_rtg_reset_rlist(zil_rtg_rlist *rlist);
/* Returns: 0; 0xA0000016; 0xA0000001 for a list of no table. */
ZIL_API uint32_t zil_rtg_rlist_get_route_table(const zil_rtg_rlist *rlist, uint32_t *rtableh);
/* Returns: 0; 0xA0000016; 0xA000005F when the back end cannot count. */
ZIL_API uint32_t zil_rtg_rlist_get_num_routes(zil_rtg_rlist *rlist, uint32_t *count);
/*
 * Append a route to fill (view, action, owner, status), then its next hops
 * before the next append. On a back-end list the route before it is
 * handed to the back end first.
 *
 * num_nhs  the number of next hops the route will have (for the back end)
 * Returns: 0; 0xA0000016; 0x40000069 when the back end's list is full
 * (nothing is added); 0xA0000005 when the back end refused the item before;
 * 0xA000005F; 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_rlist_append_route(zil_rtg_rlist *rlist, uint32_t num_nhs,
                                            zil_rtg_route **route);
/* The first route (prev NULL) or the one after prev; NULL at the end. */
ZIL_API zil_rtg_route *zil_rtg_rlist_get_next_route(zil_rtg_rlist *rlist, zil_rtg_route *prev);
/*
 * Append a next hop to the route just appended; its action is preset from
 * the route's (add and replace: 10, delete: 12, modify: unset).
 * Returns: 0; 0xA0000016; 0xA0000001 for a route in no list; 0xA000000E
 * for a route without action (nothing is added); 0x40000069; 0xA0000005;
 * 0xA000005F; 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_route_append_next_hop(zil_rtg_route *route, zil_rtg_next_hop **nh);
/* The route's first next hop (prev NULL) or the one after prev; NULL at the
 * end and for a route in no list. */
ZIL_API zil_rtg_next_hop *zil_rtg_route_get_next_hop(zil_rtg_route *route,
                                                    zil_rtg_next_hop *prev);
/* Mark the list the last of its batch (no library call reads it).
 * Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_rlist_set_last_in_batch(zil_rtg_rlist *rlist);
/* Three words of the client's, kept with the list. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_rtg_wbt_rlist_set_pred(zil_rtg_rlist *rlist, uint16_t w16, uint8_t w8a,
                                            uint8_t w8b);
ZIL_API uint32_t zil_rtg_wbt_rlist_get_pred(const zil_rtg_rlist *rlist, uint16_t *w16,
                                            uint8_t *w8a, uint8_t *w8b);

/* ==== route lists through a back end ==== */

/* The shim's part of a route list: the first argument of each of its list
 * operations. Library-owned. */
typedef struct zil_rtg_shim_rlist_ctx {
  uint32_t usage;
  uint32_t last_in_batch; /* set by zil_rtg_shim_rlist_set_last_in_batch */
  zil_rtg_rlist *rlist;
  uint32_t route_type;    /* the client's */
  uintptr_t shim_word;    /* the shim's own */
} zil_rtg_shim_rlist_ctx;

/* The typed list operations of a shim, registered (cast to
 * zil_rtg_shim_rlist_fn) with zil_rtg_shim_register_rlist. "Can append"
 * and the walks answer non-zero for yes; the others 0 or an error. */
typedef uint32_t (*zil_rtg_shim_rlist_create_fn)(zil_rtg_shim_bind_ctx *bind,
                                                 zil_rtg_shim_rtable_ctx *rtable,
                                                 zil_rtg_shim_rlist_ctx *ctx, uint32_t word);
typedef uint32_t (*zil_rtg_shim_rlist_ctx_fn)(zil_rtg_shim_rlist_ctx *ctx); /* delete, reset,
                                                                              can append nh */
typedef uint32_t (*zil_rtg_shim_rlist_count_fn)(zil_rtg_shim_rlist_ctx *ctx, uint32_t *count);
typedef uint32_t (*zil_rtg_shim_rlist_word_fn)(zil_rtg_shim_rlist_ctx *ctx,
                                               uint32_t word); /* can append route */
typedef uint32_t (*zil_rtg_shim_rlist_route_fn)(zil_rtg_shim_rlist_ctx *ctx,
                                                zil_rtg_route *route); /* push, first, next,
                                                                          last route */
typedef uint32_t (*zil_rtg_shim_rlist_nh_fn)(zil_rtg_shim_rlist_ctx *ctx, zil_rtg_route *route,
                                             zil_rtg_next_hop *nh); /* push, first, next nh */

/* Shim calls on a list (the records they make and free are the lists'). */
ZIL_API uint32_t zil_rtg_shim_rlist_set_last_in_batch(zil_rtg_rlist *rlist);
/* Returns: 0; 0xA0000016; 0xA0000007 for a count above 65535. */
ZIL_API uint32_t zil_rtg_shim_route_set_num_next_hops(zil_rtg_route *route, uint32_t count);
ZIL_API uint32_t zil_rtg_shim_create_route(zil_rtg_route_type type, zil_rtg_route **route);
ZIL_API uint32_t zil_rtg_shim_delete_route(zil_rtg_route **route);
/* The list's route record holding the batch's last route; NULL when the
 * table was read to its end (and for a list of its own routes). */
ZIL_API zil_rtg_route *zil_rtg_shim_rlist_get_last_route(zil_rtg_rlist *rlist);

/* ==== route events ==== */

/*
 * A client hears of route changes in its bound tables through events: it
 * registers its callbacks once, attaches filters to a table, and for each
 * event its event callback gets (on its zdm, or inline) it walks the event
 * with zil_rtg_event_walk, which calls its route-event callback once per
 * route and then ends the event. An event is walked at most once; one that
 * is never walked ends when the client unbinds or its bind goes down.
 */

/* What the route-event callback gets, for one route of the event. */
typedef struct zil_rtg_rte_event_info {
  uint32_t rtableh;
  zil_rtg_route *route; /* the event list's: valid during the call */
  void *cookie;         /* the walk cookie */
} zil_rtg_rte_event_info;
/* Non-zero stops the walk; the first such value is the walk's client result. */
typedef uint32_t (*zil_rtg_rte_event_cb)(const zil_rtg_rte_event_info *info);

/* What the table-event callback gets. */
typedef struct zil_rtg_tbl_event_info {
  uint32_t rtableh;
  uintptr_t word;       /* the shim's first word for the client */
  uint32_t all_ones;    /* ZIL_RTG_UNSET */
  uint32_t unset[2];    /* 0 */
  uintptr_t word2;      /* the shim's second word for the client */
  void *cookie;         /* the walk cookie */
} zil_rtg_tbl_event_info;
typedef uint32_t (*zil_rtg_tbl_event_cb)(const zil_rtg_tbl_event_info *info);

/* Callback registration, preset by zil_rtg_event_reg_info_init. The result
 * callback is kept with the others; no call of the library makes it. */
typedef struct zil_rtg_event_reg_info {
  uint32_t magic;                  /* ZIL_RTG_MAGIC */
  zil_rtg_event_cb event_cb;       /* required */
  zil_rtg_tbl_event_cb tbl_event_cb;
  zil_rtg_rte_event_cb rte_event_cb;
  zil_async_callback result_cb;
} zil_rtg_event_reg_info;

/* Route-event filter request, preset by zil_rtg_event_rte_req_init. */
typedef struct zil_rtg_event_rte_req {
  uint32_t magic;          /* ZIL_RTG_MAGIC */
  zil_rtg_clienth clienth; /* the table's client */
  uint32_t rtableh;
  uint32_t direction;      /* 0 attach, 1 detach */
  uint32_t protocol;       /* one protocol bit, or ZIL_RTG_UNSET for every protocol */
  const char *mask;        /* NULL; must be NULL with every protocol (copied) */
  uint32_t class_id;       /* not 0 */
  uint32_t attribute;      /* not 0 */
} zil_rtg_event_rte_req;

/* Table-event filter request, preset by zil_rtg_event_tbl_req_init. */
typedef struct zil_rtg_event_tbl_req {
  uint32_t magic;          /* ZIL_RTG_MAGIC */
  zil_rtg_clienth clienth;
  uint32_t rtableh;
  uint32_t direction;      /* 0 attach, 1 detach */
  uint32_t events;         /* handed to the shim unchecked */
  uint32_t protocol;       /* as in zil_rtg_event_rte_req */
  const char *mask;
} zil_rtg_event_tbl_req;

/* What zil_rtg_event_walk gives. */
typedef struct zil_rtg_event_walk_result {
  uint32_t client_result; /* the route-event callback's first non-zero answer, else 0 */
  uint32_t reserved;      /* 0 */
} zil_rtg_event_walk_result;

/* Zero a record and set its magic; a NULL record is traced and ignored. */
ZIL_API void zil_rtg_event_reg_info_init(zil_rtg_event_reg_info *info);
ZIL_API void zil_rtg_event_rte_req_init(zil_rtg_event_rte_req *req);
ZIL_API void zil_rtg_event_tbl_req_init(zil_rtg_event_tbl_req *req);

/*
 * Register a client's event callbacks (once per client).
 *
 * info    the event callback and at least one of the other three (copied)
 * cookie  given to the event callback; may be NULL
 * regh    receives the registration handle (the client handle)
 * Returns: 0; 0xA0000016 for NULL or missing callbacks; 0xA000004A;
 * 0xA000006B for a client not up; 0xA0000011 when registered already;
 * 0xA000005F when the shim takes no registration; the shim's error.
 */
ZIL_API uint32_t zil_rtg_register_callbacks(zil_rtg_clienth clienth,
                                            const zil_rtg_event_reg_info *info, void *cookie,
                                            uint32_t *regh);
/* Drop a registration and clear *regh. Returns: 0; 0xA0000016 for NULL or
 * a handle of no client; 0xA000005F; the shim's error. */
ZIL_API uint32_t zil_rtg_deregister_callbacks(uint32_t *regh);

/*
 * Attach a filter to a table or detach it (opcode 5; table events: 6).
 * The result arrives as for every request; collect it with the matching
 * _get_result.
 *
 * Returns: 0 when started; 0xA0000016 for NULL, a table of another client
 * or a bad direction, protocol/mask pair, class or attribute; 0xA000004A;
 * 0xA000006B for a table or client not up; 0xA000005F when the shim lacks
 * the operation (no table events for the host's back end); 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_event_rte_upd_async(const zil_rtg_event_rte_req *req,
                                             const zil_async_req *areq, future *f);
ZIL_API uint32_t zil_rtg_event_tbl_upd_async(const zil_rtg_event_tbl_req *req,
                                             const zil_async_req *areq, future *f);
/* The request's result: *op_status gets the shim's status. Returns the
 * request's internal status; 0xA0000016; 0xA0000002 for a request gone or
 * a client gone (the request ends); 0xA000002A for another request's
 * future; 0x4000000B while not done. */
ZIL_API uint32_t zil_rtg_event_rte_upd_get_result(const future *f, uint32_t *op_status);
ZIL_API uint32_t zil_rtg_event_tbl_upd_get_result(const future *f, uint32_t *op_status);

/*
 * Make an event context and its handle for a client (the shim layer's
 * call; only the client handle of bind is read).
 * Returns: 0; 0xA0000016 for NULL; 0xA000000C; the handle pool's error.
 */
ZIL_API uint32_t zil_rtg_create_event_ctx(const zil_rtg_client_bind_ctx *bind,
                                          zil_rtg_event_ctx **ctx);

/*
 * Walk an event: the route-event callback is called for each of its
 * routes, in order, until one answers non-zero; the event then ends (the
 * back end acknowledges it) and its handle goes.
 *
 * cookie  given to every route-event callback; required
 * result  receives {client result, 0}; {0xA000007D, 0} when the walk
 *         could not start; required
 * Returns: 0; 0xA0000004 when the callback stopped the walk; 0xA0000016
 * for NULL (the event stays unwalked); 0xA0000002 for an event ended or
 * withdrawn; 0xA0000010 for one being walked; a back end's failure of the
 * walk itself is traced only.
 */
ZIL_API uint32_t zil_rtg_event_walk(uint32_t event, void *cookie,
                                    zil_rtg_event_walk_result *result);

/* ---- a shim's event reports during a walk ---- */

/* Records preset by their init calls (magic set, the rest zeroed; NULL ignored). */
typedef struct zil_rtg_shim_event_rte {
  uint32_t magic;
  zil_rtg_clienth clienth; /* from the walk's zil_rtg_shim_event_record */
  uint32_t event;
  zil_rtg_rlist *rlist;    /* zil_rtg_shim_event_rte_create_rlist; the shim frees it */
} zil_rtg_shim_event_rte;
typedef struct zil_rtg_shim_event_tbl {
  uint32_t magic;
  uint32_t table_id;
  uintptr_t word;          /* handed to the client */
  zil_rtg_clienth clienth;
  uint32_t event;
  uintptr_t word2;         /* handed to the client */
} zil_rtg_shim_event_tbl;

ZIL_API void zil_rtg_shim_event_rte_init(zil_rtg_shim_event_rte *ev);
ZIL_API void zil_rtg_shim_event_tbl_init(zil_rtg_shim_event_tbl *ev);

/*
 * Make the event's route list (usage 2, routes kept by the list) for a
 * bound table and store it in ev.
 *
 * word  the route type, as for zil_create_rlist_internal
 * Returns: 0; 0xA0000016 for NULL; 0xA0000011 when ev has a list already;
 * the list creation's error.
 */
ZIL_API uint32_t zil_rtg_shim_event_rte_create_rlist(uint32_t rtableh, uint32_t word,
                                                     zil_rtg_shim_event_rte *ev);
/*
 * Give the routes of ev's list, in order, to the client's route-event
 * callback (from within the shim's event_walk).
 * Returns: 0 after all routes; 0xA0000004 when the client stopped;
 * 0xA0000005 when it had stopped on an earlier report of the event;
 * 0xA0000016 for NULL, a zero word, or an event of another client;
 * 0xA000004A; 0xA0000002 for an event or client gone; 0xA000006B when the
 * client registered no route-event callback.
 */
ZIL_API uint32_t zil_rtg_shim_report_event_rte(const zil_rtg_shim_event_rte *ev);
/* The same for a table event: the table-event callback is called once.
 * Returns as zil_rtg_shim_report_event_rte; 0xA000004A also for clienth
 * or event 0; 0xA0000002 for a table the client has not bound. */
ZIL_API uint32_t zil_rtg_shim_report_event_tbl(const zil_rtg_shim_event_tbl *ev);

/* ==== getters, filters and route-table updates ==== */

/*
 * A getter reads a bound table's routes in batches into its own route list
 * (usage 1, kept by the back end): set where reading starts, how many
 * routes a batch may hold and a filter, then repeat zil_rtg_get_routes_async,
 * collect the result with zil_rtg_get_routes_get_result, walk the getter's
 * list, and call zil_rtg_getter_next until it gives 0. Only route type 0
 * has getters and filters. A getter and its filter are used by one thread;
 * the getter's settings and list are not to be touched while a get is
 * outstanding. How a route matches a filter is the back end's.
 */
typedef struct zil_rtg_getter zil_rtg_getter;
typedef struct zil_rtg_filter zil_rtg_filter;

/* The L3 unicast view of a getter: where its next batch starts. All zero
 * at creation. */
typedef struct zil_rtg_l3_ucast_getter {
  zil_rtg_l3_ucast_prefix prefix;
} zil_rtg_l3_ucast_getter;

/* The L3 unicast view of a filter, all zero at creation: a prefix (length
 * 0: any), an owner protocol (one zil_proto bit; 0: any owner) and an
 * owner tag (NULL: none; the pointer is kept, not the string). */
typedef struct zil_rtg_l3_ucast_filter {
  zil_rtg_l3_ucast_prefix prefix;
  zil_proto owner_protocol;
  const char *owner_tag;
} zil_rtg_l3_ucast_filter;

/* What zil_rtg_get_routes_get_result gives; the routes are in the
 * getter's list. */
typedef struct zil_rtg_get_routes_result {
  uint32_t op_status; /* the back end's status of the batch */
  zil_rtg_getter *getter;
} zil_rtg_get_routes_result;

/* Prefix-match modes of a getter's first batch (later batches always start
 * after the last route of the batch before). */
#define ZIL_RTG_PREFIX_MATCH_INCLUDE 0u /* may begin with the start prefix itself */
#define ZIL_RTG_PREFIX_MATCH_AFTER 1u   /* begins strictly after it */

/*
 * Make a getter for a bound table: prefix match 0, max routes 0, no filter,
 * start prefix all zero, and its own route list from the table's back end.
 * Returns: 0; 0xA0000016 for NULL or a handle of no table; 0xA000006B for
 * a table or client not bound up; 0xA000005F for a client of a route type
 * other than 0 or a back end without get-routes lists; 0xA000000C; the
 * back end's list error. *getter is NULL after a failure.
 */
ZIL_API uint32_t zil_rtg_create_getter(uint32_t rtableh, zil_rtg_getter **getter);
/*
 * Delete a getter with its list (not its filter) and clear *getter; a NULL
 * getter gives 0. A getter that an outstanding get still names is freed
 * when that get ends (its result collected, or its client gone).
 * Returns: 0; 0xA0000016 for a NULL pointer.
 */
ZIL_API uint32_t zil_rtg_delete_getter(zil_rtg_getter **getter);
/* The getter's start prefix view; NULL for NULL or another route type. */
ZIL_API zil_rtg_l3_ucast_getter *zil_rtg_downcast_l3_ucast_getter(zil_rtg_getter *getter);
/* The getter's route list. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_getter_get_rlist(const zil_rtg_getter *getter, zil_rtg_rlist **rlist);
/* The getter's filter, NULL for none. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_getter_get_filter(const zil_rtg_getter *getter,
                                           zil_rtg_filter **filter);
/* Give the getter a filter (kept, not owned). Returns: 0; 0xA0000016 for
 * NULL; 0xA0000001 for a filter of another route type. */
ZIL_API uint32_t zil_rtg_getter_set_filter(zil_rtg_getter *getter, zil_rtg_filter *filter);
ZIL_API uint32_t zil_rtg_getter_get_max_routes(const zil_rtg_getter *getter, uint32_t *count);
/* The most routes one batch may hold, handed to the back end as it is
 * (the MORV back end reads 0 and above 1000000 as 1000000).
 * Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_getter_set_max_routes(zil_rtg_getter *getter, uint32_t count);
/* Returns: 0; 0xA0000016 for NULL or a mode other than 0 and 1. */
ZIL_API uint32_t zil_rtg_getter_set_prefix_match(zil_rtg_getter *getter, uint32_t mode);
/*
 * Ask the back end for the getter's next batch (opcode 4). The getter is
 * busy from this call, also when the start fails, until zil_rtg_getter_next.
 * Returns: 0 when started; 0xA0000016 for NULL; 0xA000004A for a request
 * without its magic; 0xA0000010 for a busy getter; 0xA0000016 or
 * 0xA000006B for a table gone or not bound up; the shim layer's error.
 */
ZIL_API uint32_t zil_rtg_get_routes_async(zil_rtg_getter *getter, const zil_async_req *req,
                                          future *f);
/*
 * Collect a batch and end its request.
 * Returns: the layer's own status of the request; 0xA0000016 for NULL;
 * 0xA0000002 for a request that has ended or whose table was unbound
 * meanwhile (the record is not written then); 0xA000002A for another
 * request's future; 0x4000000B when the result is not there yet.
 */
ZIL_API uint32_t zil_rtg_get_routes_get_result(const future *f,
                                               zil_rtg_get_routes_result *result);
/*
 * After a batch: whether to ask for another one. On yes the start prefix
 * becomes the prefix of the batch's last route and the list is emptied.
 * Returns: 1 for another batch; 0 when done (also for a getter never run,
 * or a list that cannot be reset); 0xA0000016 for NULL.
 */
ZIL_API uint32_t zil_rtg_getter_next(zil_rtg_getter *getter);

/*
 * Make a zeroed filter of a route type.
 * Returns: 0; 0xA0000016 for NULL or a type above 4; 0xA000005F for types
 * 1 to 4; 0xA000000C.
 */
ZIL_API uint32_t zil_rtg_create_filter(zil_rtg_route_type type, zil_rtg_filter **filter);
/* Free a filter and clear *filter (a getter that has it must not be used
 * again until given another); a NULL filter gives 0.
 * Returns: 0; 0xA0000016 for a NULL pointer. */
ZIL_API uint32_t zil_rtg_delete_filter(zil_rtg_filter **filter);
/* The filter's view; NULL for NULL or another route type. */
ZIL_API zil_rtg_l3_ucast_filter *zil_rtg_downcast_l3_ucast_filter(zil_rtg_filter *filter);

/*
 * Route-table updates: fill an update list (zil_rtg_create_rlist) with
 * routes and next hops that carry their actions, and send it with
 * zil_rtg_rtable_upd_async; the list is the back end's until the result is
 * delivered, then the client's again (reset it before refilling).
 */

/* An update's option, preset by zil_rtg_rtable_upd_option_init; handed to
 * the back end as it is (the library keeps a copy while the update runs). */
struct zil_rtg_rtable_upd_option {
  uint32_t magic; /* ZIL_RTG_MAGIC */
  uint32_t word;
};

/* What zil_rtg_rtable_upd_get_result gives. */
typedef struct zil_rtg_rtable_upd_result {
  uint32_t op_status; /* the back end's status of the update */
  zil_rtg_rlist *rlist;
} zil_rtg_rtable_upd_result;

/* Set the magic and zero the word. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rtg_rtable_upd_option_init(zil_rtg_rtable_upd_option *option);
/*
 * Send an update list to the back end of its table (opcode 3).
 *
 * rlist   an update list (usage 0); the table is the list's
 * option  an initialised option, or NULL
 * Returns: 0 when started; 0xA0000016 for NULL or a list that is not an
 * update list; 0xA000004A for an option or request without its magic;
 * 0xA0000001 for a list of no table or a client bound read-only;
 * 0xA0000002 for a client without repopulate callback; 0xA000006B for a
 * table or client not bound up; 0xA0000005 when the back end refuses the
 * list's last item (or the list was sent before without a reset); the
 * shim layer's error. Nothing is sent after a refusal.
 */
ZIL_API uint32_t zil_rtg_rtable_upd_async(zil_rtg_rlist *rlist,
                                          const zil_rtg_rtable_upd_option *option,
                                          const zil_async_req *req, future *f);
/*
 * Collect an update and end its request.
 * Returns: as zil_rtg_get_routes_get_result.
 */
ZIL_API uint32_t zil_rtg_rtable_upd_get_result(const future *f,
                                               zil_rtg_rtable_upd_result *result);

ZIL_END_DECLS

#endif /* ZIL_RTG_H */
