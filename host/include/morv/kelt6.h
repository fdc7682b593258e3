/*
 * kelt6.h - the host's IPv6 unicast routing information base: the twin of
 * kelt (kelt.h), with addresses as 16 bytes (by address) and lengths
 * 0..128. Tables, host order, paths and the best path, the read lock
 * (its own, on the IPv6 route data), clients and notifications work as
 * described in kelt.h; host client ids are unique across kelt and kelt6.
 * Route-modification buffers are kelt's (kelt_rt_mod_*, family 2).
 *
 * Unless stated otherwise a call answers non-zero on success and 0 on
 * failure; none of them traces. Out pointers may be NULL when not wanted.
 */
#ifndef MORV_KELT6_H
#define MORV_KELT6_H

#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/kelt.h>

MORV_BEGIN_DECLS

#define KELT6_OPCODE 0xD001u
#define KELT6_SAP 0xD000u
#define KELT6_MSG_NOTIFY 7u
#define KELT6_MSG_MOD_ACK 25u

typedef struct kelt6_route kelt6_route;
typedef struct kelt6_nh kelt6_nh;

/* Registration record, passed by value. */
typedef struct kelt6_reg_info {
  char pib_name[KELT_PIB_NAME_SIZE]; /* the client's name, NUL-terminated, not empty */
  int32_t queue;                     /* bound kbq queue for notifications and acks */
  uint32_t reserved0;                /* 0 */
  uint8_t flags;                     /* recorded only */
  uint16_t client_type;              /* the client's host client type */
  uint32_t reserved1;                /* 0 */
} kelt6_reg_info;

/*
 * Notification (KELT6_OPCODE, kind KELT6_MSG_NOTIFY): a 40-byte header,
 * then count entries of 32 bytes at entries_offset (bytes from the start of
 * the payload). The count is at offset 36.
 */
typedef struct kelt6_notify_hdr {
  uint16_t reserved0;
  uint16_t kind;           /* 2: KELT6_MSG_NOTIFY */
  uint32_t notify_id;      /* 4 */
  uint32_t reserved1[3];   /* 8 */
  uint32_t client_id;      /* 20 */
  uint32_t entries_offset; /* 24 */
  uint32_t reserved2[2];   /* 28 */
  uint32_t count;          /* 36 */
} kelt6_notify_hdr;

typedef struct kelt6_notify_entry {
  uint32_t table_id; /* 0 */
  uint8_t addr[16];  /* 4 */
  uint32_t len;      /* 20: prefix length in the low byte */
  uint8_t reserved[8];
} kelt6_notify_entry;

typedef kelt_redist_info kelt6_redist_info;

MORV_API uint32_t kelt6_api_init(void);
MORV_API void kelt6_api_close(void);

MORV_API uint32_t kelt6_register(kelt6_reg_info reg);
MORV_API uint32_t kelt6_deregister(const char *pib_name);
MORV_API uint32_t kelt6_notify_request(uint32_t client_id, uint32_t table_id,
                                       const char *pib_name, uint32_t flags);
MORV_API uint32_t kelt6_denotify_request(uint32_t client_id, uint32_t table_id,
                                         const char *pib_name);
MORV_API uint32_t kelt6_send_notify_ack(const void *payload, uint32_t flags);

MORV_API uint32_t kelt6_acquire_rdlock(void);
MORV_API uint32_t kelt6_release_rdlock(void);

MORV_API const kelt6_route *kelt6_get_route(uint32_t table_id, const uint8_t addr[16],
                                            uint32_t len);

/* fn gets the route's 16 address bytes (valid while the lock is held). */
typedef int (*kelt6_route_fn)(const kelt6_route *route, const uint8_t *addr, uint32_t len,
                              void *arg);
MORV_API uint32_t kelt6_get_next_route(uint32_t client_id, uint32_t table_id, uint32_t flags,
                                       const uint8_t addr[16], uint32_t len, kelt6_route_fn fn,
                                       void *arg);

MORV_API uint32_t kelt6_match_route_owner(uint32_t table_id, const uint8_t addr[16],
                                          uint32_t len, const char *pib_name);

MORV_API uint32_t kelt6_get_best_count(const kelt6_route *route);
MORV_API uint32_t kelt6_get_client_type(const kelt6_route *route, uint32_t *client_type);
MORV_API uint32_t kelt6_get_pib_name(const kelt6_route *route, char name[KELT_PIB_NAME_SIZE]);
MORV_API uint32_t kelt6_get_metric(const kelt6_route *route, uint8_t *metric, uint32_t *metric2);
MORV_API uint32_t kelt6_get_route_type(const kelt6_route *route, uint8_t *route_type);

/* As kelt_get_each_nh_data, with 16 address bytes; word_b is the next hop's table ID. */
MORV_API uint32_t kelt6_get_each_nh_data(const kelt6_route *route, const kelt6_nh **iter,
                                         uint8_t addr[16], uint32_t *word_a, uint32_t *word_b,
                                         uint32_t *iod);
MORV_API uint32_t kelt6_nh_get_tag(const kelt6_nh *nh, uint32_t *tag);
MORV_API uint32_t kelt6_get_nh_tableid(const kelt6_nh *nh, uint32_t *table_id);

MORV_API const kelt6_route *kelt6_do_redist_route(uint32_t client_id, uint32_t table_id,
                                                  const uint8_t addr[16], uint32_t len,
                                                  kelt6_redist_info *rec, uint32_t *stale);
MORV_API uint32_t kelt6_pib_name_get(uint32_t pib_ref, char name[KELT_PIB_NAME_SIZE]);

MORV_END_DECLS

#endif /* MORV_KELT6_H */
