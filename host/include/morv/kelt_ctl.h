/*
 * kelt_ctl.h - control of the IPv4 routing information base (kelt) in the
 * host stand-in, and of what kelt and kelt6 share (clients, notification
 * acknowledgements, route-modification buffers), for tests and the demo:
 * load routes and their owners, send notifications, read back what the
 * library registered, asked and sent, and make calls fail. The library
 * itself never includes this header.
 *
 * Calls that return int answer 0, or -1 with errno set (EINVAL for a bad
 * argument, ENOENT for what is not there, EDEADLK when the calling thread
 * holds the read lock).
 */
#ifndef MORV_KELT_CTL_H
#define MORV_KELT_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/kelt.h>

MORV_BEGIN_DECLS

/* One next hop of a loaded path; only the address of the route's family is read. */
typedef struct host_kelt_nh {
  uint32_t addr;     /* IPv4, host byte order */
  uint8_t addr6[16]; /* IPv6 */
  uint32_t word_a;   /* host word A */
  uint32_t table_id; /* host word B: the next hop's table ID */
  uint32_t iod;      /* interface descriptor */
  uint32_t tag;
} host_kelt_nh;

/* One owner's path of a route. */
typedef struct host_kelt_path {
  const char *owner;     /* pib name, 1..32 characters */
  uint32_t client_type;  /* host client type of the owner */
  uint8_t metric;
  uint32_t metric2;      /* the metric's second value */
  uint8_t route_type;    /* host route type */
  const host_kelt_nh *nhs;
  uint32_t nh_count;     /* any number, 0 included */
} host_kelt_path;

/*
 * Add a path to the route {table_id, addr/len} (made when absent; address
 * masked to len), or replace the path of the same owner in place. Clients
 * that asked for notifications of the route get one.
 */
MORV_API int host_kelt_add_path(uint32_t table_id, uint32_t addr, uint32_t len,
                                const host_kelt_path *path);

/* Remove one owner's path (the route goes with its last path), or the whole route. Notifies. */
MORV_API int host_kelt_del_path(uint32_t table_id, uint32_t addr, uint32_t len, const char *owner);
MORV_API int host_kelt_del_route(uint32_t table_id, uint32_t addr, uint32_t len);

/* Mark a route stale (or not), as kelt_do_redist_route reports it. */
MORV_API int host_kelt_set_stale(uint32_t table_id, uint32_t addr, uint32_t len, int stale);

/* Routes in a table. */
MORV_API uint32_t host_kelt_route_count(uint32_t table_id);

/*
 * Load count routes of length len with the same path, fast: the addresses
 * first, first + 2^(32-len), ... (they must stay below 2^32). For large
 * tables (a benchmark's 1M routes). Notifies as host_kelt_add_path.
 */
MORV_API int host_kelt_load_seq(uint32_t table_id, uint32_t first, uint32_t len, uint32_t count,
                                const host_kelt_path *path);

/* A prefix named in a notification. */
typedef struct host_kelt_prefix {
  uint32_t table_id;
  uint32_t addr;     /* IPv4, host byte order */
  uint8_t addr6[16]; /* IPv6 */
  uint32_t len;
} host_kelt_prefix;

/*
 * Send a notification naming count prefixes (0 allowed) to a kelt client's
 * queue, whatever it asked for.
 * Returns: the notification's id; 0 for a client that is not kelt's.
 */
MORV_API uint32_t host_kelt_notify(uint32_t client_id, const host_kelt_prefix *prefixes,
                                   uint32_t count);

/* Notifications sent (kelt and kelt6), and how often the library acknowledged one. */
MORV_API uint32_t host_kelt_notifications_sent(void);
MORV_API uint32_t host_kelt_notify_acks(uint32_t notify_id);

/* A registered client (kelt or kelt6). */
typedef struct host_kelt_client_info {
  uint32_t family; /* 1 kelt, 2 kelt6 */
  char pib_name[KELT_PIB_NAME_SIZE];
  int32_t queue;
  uint32_t flags;
  uint32_t client_type;
} host_kelt_client_info;

MORV_API int host_kelt_client_get(uint32_t client_id, host_kelt_client_info *out);

/* The client id of a name in a family (1 or 2); 0 when none. */
MORV_API uint32_t host_kelt_client_find(uint32_t family, const char *pib_name);

/* Clients registered in a family. */
MORV_API uint32_t host_kelt_client_count(uint32_t family);

/* 1 when the client has that notification request ("" and "all" are one request). */
MORV_API int host_kelt_subscribed(uint32_t client_id, uint32_t table_id, const char *pib_name);

/* What the library's last sent route-modification buffer held, and how many were sent. */
typedef struct host_kelt_mod_info {
  uint32_t family;
  uint32_t client_id;
  uint32_t xid;
  uint32_t routes;  /* route records */
  uint32_t nh_adds; /* next hops added or changed */
  uint32_t nh_dels; /* next hops deleted */
  uint32_t refused; /* deletions of next hops that were not there */
} host_kelt_mod_info;

MORV_API uint32_t host_kelt_mods_sent(void);
MORV_API int host_kelt_last_mod(host_kelt_mod_info *out);

/* Keep acknowledgements of sent buffers back (non-zero), or deliver the kept ones in order (0). */
MORV_API void host_kelt_hold_acks(int on);

/* Size that kelt_rt_mod_max_size_get answers from now on (default 65536; at least 256). */
MORV_API void host_kelt_set_rt_mod_max_size(uint32_t bytes);

/* Calls of kelt_api_init and kelt_api_close so far. */
MORV_API uint32_t host_kelt_api_inits(void);
MORV_API uint32_t host_kelt_api_closes(void);

/* Threads that hold kelt's read lock now, and writers waiting for it. */
MORV_API uint32_t host_kelt_readers(void);
MORV_API uint32_t host_kelt_writers_waiting(void);

/* The calls whose failure can be injected, for kelt and for kelt6. */
typedef enum host_kelt_call {
  HOST_KELT_API_INIT,
  HOST_KELT_REGISTER,
  HOST_KELT_DEREGISTER,
  HOST_KELT_NOTIFY_REQUEST,
  HOST_KELT_DENOTIFY_REQUEST,
  HOST_KELT_SEND_NOTIFY_ACK,
  HOST_KELT_GET_ROUTE,
  HOST_KELT_GET_NEXT_ROUTE,
  HOST_KELT_MATCH_ROUTE_OWNER,
  HOST_KELT_GET_CLIENT_TYPE,
  HOST_KELT_GET_PIB_NAME,
  HOST_KELT_GET_METRIC,
  HOST_KELT_GET_ROUTE_TYPE,
  HOST_KELT_GET_EACH_NH_DATA, /* the host ends the next hops early */
  HOST_KELT_NH_GET_TAG,
  HOST_KELT_GET_NH_TABLEID,
  HOST_KELT_DO_REDIST_ROUTE,
  HOST_KELT_PIB_NAME_GET,
  HOST_KELT_RT_NH_WALK,
  HOST_KELT_RT_MOD_INIT, /* buffer calls: kelt's counters serve both families */
  HOST_KELT_RT_MOD_ADD,
  HOST_KELT_RT_MOD_NH_ADD,
  HOST_KELT_RT_MOD_NH_DEL,
  HOST_KELT_RT_MOD_SET_XID,
  HOST_KELT_RT_MOD_SEND,
  HOST_KELT_CALL_COUNT
} host_kelt_call;

/* Make the next count calls of call (kelt's) answer their failure (count 0 cancels). */
MORV_API void host_kelt_fail_next(host_kelt_call call, uint32_t count);

MORV_END_DECLS

#endif /* MORV_KELT_CTL_H */
