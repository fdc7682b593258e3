/*
 * zil_ipc.h - inter-process channels: attributes, channel handles and the
 * channel's large-data heap.
 *
 * A channel is a named set of shared-memory segments through which one
 * server process and up to 31 client processes exchange messages. The
 * caller fills a zil_ipc_attr (normally through zil_ipc_attr_init) and a
 * zil_ipc_send_attr; both are the caller's records, read and never kept.
 * An open channel is named in this process by its ipch, generation << 16 |
 * context index: a handle whose context was closed and taken again no
 * longer resolves.
 *
 * Results are 0 or 0xA0000000 plus an errno value (0xA0000016 invalid
 * argument); 0x8000000B means not yet possible, or empty.
 */
#ifndef ZIL_IPC_H
#define ZIL_IPC_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* A channel context of this process: generation << 16 | index (0 to 47); 0 is none. */
typedef uint32_t ipch;
/* A message: allocation counter << 16 | slot number. */
typedef uint32_t msgh;

#define ZIL_IPC_ROLE_CLIENT 0u
#define ZIL_IPC_ROLE_SERVER 1u

/* Messaging modes. */
#define ZIL_IPC_MODE_ASYNC 1u      /* asynchronous sends only */
#define ZIL_IPC_MODE_SYNC 2u       /* also synchronous sends */
#define ZIL_IPC_MODE_SYNC_ALT 3u   /* also synchronous sends */

/* Close flags. */
#define ZIL_IPC_CLOSE_REFUSE_OUTSTANDING 1u /* refuse a close while messages are outstanding */

/* Largest inline message and heap of a server's channel. */
#define ZIL_IPC_INLINE_MAX 4096u
#define ZIL_IPC_HEAP_MAX 0x4000000u

/*
 * Attributes of a channel open, filled by the caller. The bounds noted on
 * the fields other than mode, reserved1, role and close_flags are checked
 * when a server opens the channel.
 */
typedef struct zil_ipc_attr {
  uint32_t mode;            /* ZIL_IPC_MODE_...: 1, 2 or 3 (default 1) */
  uint32_t reserved1;       /* at most 2, not used further (default 1) */
  uint32_t role;            /* ZIL_IPC_ROLE_...: 0 or 1 */
  uint32_t ext_cs;          /* server only: the server may send, clients may reply (default 0) */
  uint32_t max_clients;     /* at most 31; 0 means 31 (default 1) */
  uint32_t max_msg_count;   /* message slots of the channel, 8 to 0x10000 (default 128) */
  uint32_t overflow_count;  /* overflow pool: 0, or 8 to max_msg_count - 8 (default 0) */
  uint32_t copied;          /* copied into the control block, not used further */
  uint32_t fc_pct_disabled; /* non-zero: the two percentages are not checked */
  uint8_t low_water_pct;    /* below high_water_pct (default 30) */
  uint8_t high_water_pct;   /* at most 100 (default 70) */
  uint8_t reserved38[2];
  uint32_t inline_size;     /* inline message bytes, at most 4096 (default 128) */
  uint32_t heap_size;       /* large-data heap bytes, at most 0x4000000; 0: no heap */
  uint32_t reserved48;      /* default 8 */
  uint32_t reserved52[2];
  uint64_t app_id;          /* application id of the opening endpoint (default 0) */
  uint32_t close_flags;     /* ZIL_IPC_CLOSE_...: at most 1 (default 0) */
} zil_ipc_attr;

/* Attributes of one send, filled by the caller (zeroed by zil_ipc_send_attr_init). */
typedef struct zil_ipc_send_attr {
  uint32_t dest;       /* destination endpoint handle: generation << 16 | endpoint id */
  uint32_t reserved;
  uint32_t timeout_ms; /* of a synchronous send; 0: no time-out */
  uint32_t priority;   /* must be 0 */
} zil_ipc_send_attr;

/* A channel context of this process (internal type, do not use). */
typedef struct zil_ipc_proc_ctx zil_ipc_proc_ctx;

/*
 * Fill an attribute record with the defaults: mode 1, one client, 128
 * message slots of 128 bytes inline, no overflow pool, flow-control
 * percents 30 and 70, no heap, application id 0.
 *
 * attr  the record; all of it is written
 * role  ZIL_IPC_ROLE_CLIENT or ZIL_IPC_ROLE_SERVER, stored as given
 * Returns: 0; 0xA0000016 for NULL.
 */
ZIL_API uint32_t zil_ipc_attr_init(zil_ipc_attr *attr, uint32_t role);

/*
 * Check the fields of an attribute record that every open relies on.
 *
 * Returns: 0; 0xA0000016 for NULL, a mode other than 1, 2 or 3, reserved1
 * above 2, a role above 1 or close flags above 1. No other field is looked at.
 */
ZIL_API uint32_t zil_ipc_attr_is_valid(const zil_ipc_attr *attr);

/* Zero a send attribute record. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_ipc_send_attr_init(zil_ipc_send_attr *attr);

/*
 * The open channel context behind a handle, locked.
 *
 * The context is returned with its mutex held when the handle's index is
 * below 48 and the context carries exactly this handle both before and
 * after the lock is taken; release it with zil_ipc_unlock.
 *
 * Returns: the locked context; NULL (nothing held) for a stale, closed or
 * malformed handle, or before any channel was opened in this process.
 */
ZIL_API zil_ipc_proc_ctx *zil_lock_ipc_from_handle(ipch handle);

/* Release a context returned by zil_lock_ipc_from_handle. NULL is ignored. */
ZIL_API void zil_ipc_unlock(zil_ipc_proc_ctx *ctx);

/*
 * Open (or create) the large-data heap of a channel: the shared heap
 * "<name>.heap" whose smallest block holds a message one byte longer than
 * the inline size (see zil_vchunk.h).
 *
 * name         the channel name
 * inline_size  the channel's inline message size
 * heap_size    the heap's size in bytes
 * heap         the heap handle, written on success
 * Returns: 0; or the bare errno value of zil_mem_vchunk_shm_create (22 for
 * a NULL argument or a name too long for "<name>.heap").
 */
ZIL_API uint32_t zil_ipc_init_large_data_heap(const char *name, uint32_t inline_size,
                                              uint32_t heap_size, uint32_t *heap);

ZIL_END_DECLS

#endif /* ZIL_IPC_H */
