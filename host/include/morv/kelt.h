/*
 * kelt.h - the host's IPv4 unicast routing information base, and the
 * route-modification buffers that serve both kelt and kelt6.
 *
 * Routes live in tables named by a 32-bit table ID. A route is a prefix
 * (address in host byte order, length 0..32, host bits cleared) with one or
 * more paths, one per owner (a pib name); the earliest path still present
 * is the best path, and a route's reads (best count, next hops, owner,
 * metric, type) answer from it. Within a table the host's order is
 * ascending address, and for one address the shorter prefix first, so a
 * prefix comes before its more-specifics.
 *
 * Read lock: route data is guarded by a read lock. kelt_acquire_shm_rdlock
 * takes it; a thread that holds it may take it again (each acquire needs its
 * release). The lookups below (get_route, get_next_route, match_route_owner,
 * do_redist_route, rt_nh_walk) take it themselves for the call; a route or
 * next-hop pointer they give stays valid only while the caller holds the
 * lock (or inside the callback it was given to). The per-route reads take
 * no lock. Never change host state from a thread that holds the lock.
 *
 * Clients: a client registers under a pib name and a bound kbq queue, and
 * gets a host client id (unique across kelt and kelt6, never 0). Its
 * notifications and route-modification acknowledgements arrive on that
 * queue as KELT_OPCODE messages (layouts below).
 *
 * Unless stated otherwise a call answers non-zero on success and 0 on
 * failure; none of them traces. Out pointers may be NULL when not wanted.
 */
#ifndef MORV_KELT_H
#define MORV_KELT_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* A pib name: at most 32 characters and its NUL. */
#define KELT_PIB_NAME_SIZE 33u

/* Opcode of every message kelt sends to a client's queue, and its source SAP. */
#define KELT_OPCODE 0xCC01u
#define KELT_SAP 0xCC00u

/* Payload kinds (u16 at payload offset 2). */
#define KELT_MSG_NOTIFY 7u
#define KELT_MSG_MOD_ACK 26u

typedef struct kelt_route kelt_route; /* one route (opaque) */
typedef struct kelt_nh kelt_nh;       /* one next hop of a route's best path (opaque) */

/* Registration record, passed by value. */
typedef struct kelt_reg_info {
  char pib_name[KELT_PIB_NAME_SIZE]; /* the client's name, NUL-terminated, not empty */
  int32_t queue;                     /* bound kbq queue for notifications and acks */
  uint32_t reserved0;                /* 0 */
  uint32_t flags;                    /* recorded only */
  uint32_t client_type;              /* the client's host client type */
  uint32_t reserved1[2];             /* 0 */
} kelt_reg_info;

/*
 * Notification (KELT_OPCODE, kind KELT_MSG_NOTIFY): a header of 40 bytes,
 * then count entries of 16 bytes at entries_offset. Host byte order. The
 * entry array is part of the payload: entries_offset counts bytes from the
 * start of the payload (check offset and count against kbq_payload_len_get).
 */
typedef struct kelt_notify_hdr {
  uint16_t reserved0;
  uint16_t kind;           /* 2: KELT_MSG_NOTIFY */
  uint32_t notify_id;      /* 4: the host's number of this notification, for the ack */
  uint32_t reserved1[3];   /* 8 */
  uint32_t client_id;      /* 20: host client id of the receiver */
  uint32_t entries_offset; /* 24: byte offset of the entry array in the payload */
  uint32_t count;          /* 28: number of entries */
  uint32_t reserved2[2];   /* 32 */
} kelt_notify_hdr;

typedef struct kelt_notify_entry {
  uint32_t table_id; /* 0 */
  uint32_t addr;     /* 4: prefix address, host byte order */
  uint8_t len;       /* 8: prefix length */
  uint8_t reserved[7];
} kelt_notify_entry;

/*
 * Route-modification acknowledgement (kind KELT_MSG_MOD_ACK for an IPv4
 * buffer; KELT6_MSG_MOD_ACK with KELT6_OPCODE for an IPv6 one): 36 bytes.
 */
typedef struct kelt_mod_ack {
  uint16_t reserved0;
  uint16_t kind;         /* 2 */
  uint32_t reserved1[4]; /* 4 */
  uint32_t client_id;    /* 20: the buffer's client */
  uint32_t routes;       /* 24: route records in the buffer */
  uint32_t reserved2;    /* 28 */
  uint32_t xid;          /* 32: the buffer's transaction id */
} kelt_mod_ack;

/* Redistribution record, filled by kelt_do_redist_route from the best path. */
typedef struct kelt_redist_info {
  uint32_t pib_ref;     /* the best path's owner, for kelt_pib_name_get; 0 when gone */
  uint8_t metric;
  uint8_t route_type;
  uint32_t nh_word_a;   /* word A of the best path's first next hop (0 without one) */
  uint32_t nh_table_id; /* its word B, the next hop's table ID */
  uint32_t nh_tag;      /* its tag */
} kelt_redist_info;

/* Open and close the client library. Counted (kelt_ctl.h); no other call needs it. */
MORV_API uint32_t kelt_api_init(void);
MORV_API void kelt_api_close(void);

/*
 * Register a client. Refused (0): an empty or unterminated name, a name
 * already registered with kelt, a queue that is not bound.
 * Returns: the host client id; 0 on failure.
 */
MORV_API uint32_t kelt_register(kelt_reg_info reg);

/* Deregister the client of that name, with its notification requests. 0 when none has it. */
MORV_API uint32_t kelt_deregister(const char *pib_name);

/*
 * Ask for notifications of the routes in table table_id that pib_name owns
 * before or after a change; "" or "all" asks for every route. Asking twice
 * keeps one request. 0 for a client that is not registered or a name too long.
 */
MORV_API uint32_t kelt_notify_request(uint32_t client_id, uint32_t table_id,
                                      const char *pib_name, uint32_t flags);

/* Withdraw that request; non-zero also when there was none (0: client not registered). */
MORV_API uint32_t kelt_denotify_request(uint32_t client_id, uint32_t table_id,
                                        const char *pib_name);

/*
 * Acknowledge a notification: payload is the notification's payload as
 * received. 0 for NULL, another kind, a notification kelt did not send or
 * one already acknowledged.
 */
MORV_API uint32_t kelt_send_notify_ack(const void *payload, uint32_t flags);

/* The read lock (see the top). Release answers 0 when the thread holds none. */
MORV_API uint32_t kelt_acquire_shm_rdlock(void);
MORV_API uint32_t kelt_release_rdlock(void);

/* Returns: the route of exactly that prefix (address masked to len); NULL when absent. */
MORV_API const kelt_route *kelt_get_route(uint32_t table_id, uint32_t addr, uint32_t len);

/*
 * Offer the routes after prefix {addr, len} (address masked to len) in the
 * host's order to fn(route, route's address, route's length, arg), under
 * the read lock, until fn returns 1 or the table ends.
 * Returns: non-zero when a route was offered; 0 when none is left after the
 * prefix (or for a client that is not registered).
 */
typedef int (*kelt_route_fn)(const kelt_route *route, uint32_t addr, uint32_t len, void *arg);
MORV_API uint32_t kelt_get_next_route(uint32_t client_id, uint32_t table_id, uint32_t flags,
                                      uint32_t addr, uint32_t len, kelt_route_fn fn, void *arg);

/* Non-zero when a path of that route is owned by pib_name ("" or "all": any owner). */
MORV_API uint32_t kelt_match_route_owner(uint32_t table_id, uint32_t addr, uint32_t len,
                                         const char *pib_name);

/* Reads of a route's best path (see the top for the lock). */
MORV_API uint32_t kelt_get_best_count(const kelt_route *route); /* its next hops; 0 for NULL */
MORV_API uint32_t kelt_get_client_type(const kelt_route *route, uint32_t *client_type);
MORV_API uint32_t kelt_get_pib_name(const kelt_route *route, char name[KELT_PIB_NAME_SIZE]);
MORV_API uint32_t kelt_get_metric(const kelt_route *route, uint8_t *metric, uint32_t *metric2);
MORV_API uint32_t kelt_get_route_type(const kelt_route *route, uint8_t *route_type);

/*
 * The best path's next hops in order, one per call: *iter is NULL before
 * the first call and holds the next hop given after each. table_id is the
 * route's table (not looked at). word_b is the next hop's table ID.
 * Returns: non-zero with a next hop; 0 at the end.
 */
MORV_API uint32_t kelt_get_each_nh_data(uint32_t table_id, const kelt_route *route,
                                        const kelt_nh **iter, uint32_t *addr, uint32_t *word_a,
                                        uint32_t *word_b, uint32_t *iod);
MORV_API uint32_t kelt_nh_get_tag(const kelt_nh *nh, uint32_t *tag);

/*
 * Look a prefix up for a notified change: fills rec from the best path and
 * *stale with the route's stale mark (both zeroed when the route is gone).
 * Returns: the route (a yes/no unless the caller holds the read lock); NULL
 * when gone or for a client that is not registered.
 */
MORV_API const kelt_route *kelt_do_redist_route(uint32_t client_id, uint32_t table_id,
                                                uint32_t addr, uint32_t len,
                                                kelt_redist_info *rec, uint32_t *stale);

/* The pib name of a redistribution record's pib_ref (kelt or kelt6). */
MORV_API uint32_t kelt_pib_name_get(uint32_t pib_ref, char name[KELT_PIB_NAME_SIZE]);

/*
 * Call fn(table ID, word A, word B, tag, next-hop address, descriptor, arg)
 * for each next hop of the route's best path, under the read lock, until
 * fn returns non-zero. Returns: non-zero when the route exists.
 */
typedef int (*kelt_rt_nh_fn)(uint32_t table_id, uint32_t word_a, uint32_t word_b, uint32_t tag,
                             uint32_t nh_addr, uint32_t iod, void *arg);
MORV_API uint32_t kelt_rt_nh_walk(uint32_t flags, uint32_t table_id, uint32_t addr, uint32_t len,
                                  kelt_rt_nh_fn fn, void *arg);

/*
 * Route-modification buffers (one buffer type for IPv4 and IPv6).
 *
 * The caller allocates kelt_rt_mod_max_size_get() bytes (any alignment) and
 * initialises them for a family and client; it then appends routes and, to
 * the route last appended, next hops; stamps a transaction id; sends. On
 * send the host applies the buffer in order under its write lock as the
 * client's changes (owner = the client's pib name and client type): a next
 * hop is added, or changed when one with the same address, descriptor and
 * table ID is there; deleted ones go; a path left without next hops goes,
 * and a route left without paths. Then the acknowledgement (kelt_mod_ack)
 * goes to the client's queue. A buffer may be sent again.
 *
 * Prefixes: kelt_prefix for an IPv4 buffer, kelt6_prefix for an IPv6 one;
 * next-hop addresses: a uint32_t (host order) or 16 bytes.
 */
typedef struct kelt_prefix {
  uint32_t addr; /* host byte order */
  uint8_t len;
} kelt_prefix;

typedef struct kelt6_prefix {
  uint8_t addr[16];
  uint32_t len;
} kelt6_prefix;

MORV_API uint32_t kelt_rt_mod_max_size_get(void);

/* family 1 (IPv4) or 2 (IPv6); 0 for another family or a client not registered with it. */
MORV_API uint32_t kelt_rt_mod_init(uint32_t family, uint32_t client_id, uint32_t flags,
                                   void *buffer);

/* Append a route (add or modify). 0: bad buffer, bad length, no room. */
MORV_API uint32_t kelt_rt_mod_add(void *buffer, uint32_t table_id, const void *prefix);

/* Add or modify a next hop of the route last appended. 0: no route yet, no room. */
MORV_API uint32_t kelt_rt_mod_nh_add(void *buffer, const void *addr, uint32_t iod,
                                     uint32_t nh_table_id, uint8_t metric, uint32_t word_a,
                                     uint8_t route_type, uint32_t reserved0, uint32_t tag,
                                     uint32_t reserved1);

/* Delete a next hop of the route last appended. 0: no route yet, no room. */
MORV_API uint32_t kelt_rt_mod_nh_del(void *buffer, const void *addr, uint32_t iod,
                                     uint32_t nh_table_id);

/* Non-zero when a route with nh_count next hops no longer fits (also for a bad buffer). */
MORV_API uint32_t kelt_rt_mod_is_full_no_ecmp_max(const void *buffer, uint32_t nh_count);

/* Route records in the buffer; 0 for a bad buffer. */
MORV_API uint32_t kelt_rt_mod_get_rt_count(const void *buffer);

MORV_API uint32_t kelt_rt_mod_buf_set_xid(void *buffer, uint32_t xid);

/* Apply and acknowledge (see above). 0: bad buffer, client gone. */
MORV_API uint32_t kelt_rt_mod_send(void *buffer);

MORV_END_DECLS

#endif /* MORV_KELT_H */
