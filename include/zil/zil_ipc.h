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
#include <zil/zil_dm.h>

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

/* ---- opening, events, messages ---- */

/* A message: its handle and its channel's, passed by value. */
typedef struct zil_ipc_msg {
  uint32_t msgh;
  uint32_t ipch;
} zil_ipc_msg;

/* Events passed to a channel's handler (bit set). */
#define ZIL_IPC_EV_MESSAGES 0x1u     /* messages are waiting: call zil_ipc_receive */
#define ZIL_IPC_EV_READY 0x800u      /* the channel is usable */
#define ZIL_IPC_EV_FLOW_OPEN 0x1000u /* the messages held are back down to the low-water mark */
#define ZIL_IPC_EV_FLOW_CLOSED 0x2000u /* the messages held reached the high-water mark */
#define ZIL_IPC_EV_EP_UPDATE 0x4000u /* connection events wait: zil_ipc_get_connection_event */
#define ZIL_IPC_EV_CLOSING 0x8000u   /* the channel is closing (its server is gone) */

/* Connection events (zil_ipc_get_connection_event). */
#define ZIL_IPC_CONN_RESTARTED_OPEN 0x400u /* a restarted endpoint was reopened */
#define ZIL_IPC_CONN_RESTARTED 0x800u      /* the peer restarted (its old handle) */
#define ZIL_IPC_CONN_OPEN 0x4000u          /* the endpoint was opened */
#define ZIL_IPC_CONN_CLOSED 0x8000u        /* the endpoint closed or was freed */

/*
 * A channel's handler: runs on the channel's dispatch instance, without
 * any lock of the library held; it may call every zil_ipc_ function
 * except zil_ipc_close on its own channel.
 */
typedef void (*zil_ipc_handler)(ipch handle, uint32_t events, void *arg);

/* This process's name, added to the channel open trace when set (default NULL). */
ZIL_API extern const char *zil_ipc_proc_name;

/*
 * Open a channel as its server or as a client (attr->role), creating its
 * shared segments when they are absent.
 *
 * out      receives the handle (0 on failure)
 * name     the channel's name, 1 to 31 characters
 * attr     attributes; a server's sizes are checked (0xA0000016)
 * dm       the dispatch instance that runs the handler; 0: zil_dm_get_handle()
 * handler  called with the channel's events; arg is passed to it
 * The handler receives ZIL_IPC_EV_READY once the channel is usable: at once
 * for a server, and for a client once its server is there (a client may
 * open first). Returns: 0; 0xA0000016 bad arguments or attributes, or a
 * control block of another shape; 0xA000001C all 48 contexts or every
 * endpoint in use; 0xA0000001 this application id already open in this
 * process; 0x8000000B the channel is being destroyed; 0xA000000C no memory;
 * the bare errno value when the control block cannot be mapped.
 */
ZIL_API uint32_t zil_ipc_open(ipch *out, const char *name, const zil_ipc_attr *attr, zdmh dm,
                              zil_ipc_handler handler, void *arg);

/*
 * Close a channel context. A server's close destroys the channel: its
 * clients get ZIL_IPC_EV_CLOSING. Threads waiting in zil_ipc_sync_send
 * return 0xA0000020 first. Returns: 0 and *handle = 0 (also for a context
 * already closing); 22 for NULL; 0xA0000016 a stale handle; 0x40000010
 * messages are outstanding and the context was opened with
 * ZIL_IPC_CLOSE_REFUSE_OUTSTANDING (nothing changes).
 */
ZIL_API uint32_t zil_ipc_close(ipch *handle);

/* Remove the names of a channel's control block and rings (not its heap). Returns: the control block's removal. */
ZIL_API uint32_t zil_ipc_cleanup(const char *name);

/*
 * The next connection event of the handler that runs on this thread.
 * handle is not read. Returns: 0 with *event (ZIL_IPC_CONN_...) and the
 * endpoint handle; 0x8000000B none left; 0xA0000016 a NULL out.
 */
ZIL_API uint32_t zil_ipc_get_connection_event(ipch handle, uint32_t *event, uint32_t *ep_handle);

/*
 * A server's open client endpoints, in endpoint order: at most cap handles.
 * Returns: 0 with *count; 0xA0000001 for a client; 0xA0000016.
 */
ZIL_API uint32_t zil_ipc_ep_get_list(ipch handle, uint32_t *eps, uint32_t cap, uint32_t *count);

/*
 * The 16-byte application-id record (8 zero bytes, then the 64-bit id) of
 * an endpoint handle, open or in this thread's connection events.
 * Returns: 0; 0xA0000002 unknown handle; 0xA0000016.
 */
ZIL_API uint32_t zil_ipc_ep_get_app_id(ipch handle, uint32_t ep_handle, void *record);

/*
 * Allocate a message of len bytes under flow control: inline when it fits
 * the channel's inline size, else in the channel's heap.
 * Returns: 0 with *msg and *data (optional); 0x8000000B the channel is not
 * ready; 0xA0000020 being destroyed; 0xA0000001 a server of a channel
 * without ext_cs; 0xA000000C no credit, slot or heap block; 0xA0000016.
 */
ZIL_API uint32_t zil_ipc_msg_alloc(ipch handle, uint32_t len, zil_ipc_msg *msg, void **data);

/*
 * Free a message this endpoint allocated and has not sent, or one it
 * received; *msg is cleared. A synchronous request in flight is left
 * alone (0). Returns: 0; 0xA0000001 not this endpoint's; 0xA0000016.
 */
ZIL_API uint32_t zil_ipc_msg_free(zil_ipc_msg *msg);

/*
 * Send a message without waiting: a client to its server, a server of an
 * ext_cs channel to the client attr->dest names.
 * Returns: 0; 0x8000000B not ready or not an allocated message; 0xA0000020
 * the destination is gone or closing; 0xA000001C its ring is full;
 * 0xA0000001 not allowed; 0xA0000016.
 */
ZIL_API uint32_t zil_ipc_async_send(ipch handle, const zil_ipc_send_attr *attr, zil_ipc_msg msg);

/*
 * Send a message and wait for its reply (modes 2 and 3). Some thread of
 * this process must keep calling zil_ipc_receive on the channel: the reply
 * is handed over there. attr->timeout_ms bounds the wait (0: none).
 * Returns: 0 with *reply (the same slot) and *status (optional);
 * 0xA000006E timed out (*reply cleared); 0xA0000020 the destination went
 * away or the channel closes; the errors of zil_ipc_async_send.
 */
ZIL_API uint32_t zil_ipc_sync_send(ipch handle, const zil_ipc_send_attr *attr, zil_ipc_msg msg,
                                   zil_ipc_msg *reply, uint32_t *status);

/*
 * The next message of this endpoint. reserved is not read.
 * Returns: 0 with *msg and *type (optional, ZIL_RING_... type);
 * 0x8000000B none or not ready; 0xA0000020; 0xA0000016.
 */
ZIL_API uint32_t zil_ipc_receive(ipch handle, void *reserved, zil_ipc_msg *msg, uint32_t *type);

/* Reply to a received request in its slot. Returns: 0; 0xA0000001; 0xA0000016; 0xA0000020; ring errors. */
ZIL_API uint32_t zil_ipc_reply(ipch handle, void *reserved, zil_ipc_msg msg, uint32_t status);

/* A message's data and length (a reply's reply data). Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_ipc_msg_get_buffer(zil_ipc_msg msg, void **data, uint32_t *len);
/* A reply's data and length. Returns: 0; 0xA0000016 not a reply. */
ZIL_API uint32_t zil_ipc_msg_get_reply_buffer(zil_ipc_msg msg, void **data, uint32_t *len);
/* Allocate the reply data of a received request. Returns: 0; 0xA0000001 already; 0xA000000C; 0xA0000016. */
ZIL_API uint32_t zil_ipc_msg_alloc_reply_buffer(zil_ipc_msg msg, uint32_t len, void **data);
/* Release a received request's data early. Returns: 0; 0xA0000001 not a received request; 0xA0000016. */
ZIL_API uint32_t zil_ipc_msg_free_incoming_buffer(zil_ipc_msg msg);
/* The message's context word. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_ipc_msg_get_context(zil_ipc_msg msg, uint32_t *ctx);
ZIL_API uint32_t zil_ipc_msg_set_context(zil_ipc_msg msg, uint32_t ctx);
/* A reply's status. Returns: 0; 0xA0000016 not a reply (*status = 0). */
ZIL_API uint32_t zil_ipc_msg_get_status(zil_ipc_msg msg, uint32_t *status);
/* The endpoint handle of the message's sender. Returns: 0; 0xA0000020; 0xA000000C; 0xA0000016. */
ZIL_API uint32_t zil_ipc_msg_get_sender_ep(zil_ipc_msg msg, uint32_t *ep_handle);

/* Flow-control figures of a channel and of the caller's endpoint. */
typedef struct zil_ipc_stats {
  uint16_t total_msgs;
  uint16_t ofp_size;
  uint16_t ofp_quota;
  uint16_t producers;
  uint16_t quota;
  uint32_t ofp_used;
  uint32_t reserved;
  uint32_t restricted;
  uint16_t high_water;
  uint16_t low_water;
  uint32_t alloc;
  uint32_t rsv;
  uint64_t sent;
  uint64_t received;
} zil_ipc_stats;

/* Fill *stats. Returns: 0; 0xA0000016 NULL or a stale handle. */
ZIL_API uint32_t zil_ipc_get_stats(ipch handle, zil_ipc_stats *stats);

/* ---- signal endpoints (used by the channels; exported for their tests) ---- */

typedef struct zil_sep zil_sep;
typedef struct zil_sep_shm zil_sep_shm;

/* Initialise a shared signal block: closed, no bits. Returns: 0 or the mutex or condition error. */
ZIL_API uint32_t zil_sep_shm_init_once(zil_sep_shm *block);
/* Clear a process-local signal endpoint. */
ZIL_API void zil_sep_init_once(zil_sep *sep);
/*
 * Start the thread that waits on a signal block and posts handler(dm,
 * data, 0) to dm on every signal (or runs it itself when dm is 0).
 * *word receives the block. Returns: 0 or the thread's creation error.
 */
ZIL_API uint32_t zil_sep_init(uint16_t ep_id, zil_sep *sep, zil_sep_shm **word, zil_sep_shm *block,
                              zdmh dm, zil_dm_exec_handler handler, void *data);
/* *word = block when it is live. Returns: 0; 11 not live. */
ZIL_API uint32_t zil_sep_open(zil_sep *sep, zil_sep_shm **word, zil_sep_shm *block);
/* Clear *word. */
ZIL_API void zil_sep_close(zil_sep *sep, zil_sep_shm **word);
/* Raise bits on the block *word names. Returns: 0 (also for no block or not live); the signal's error. */
ZIL_API uint32_t zil_sep_signal(zil_sep_shm **word, uint32_t bits);
/* Take and clear the pending bits. Returns: the bits; 0 for NULL. */
ZIL_API uint32_t zil_sep_get_signals(zil_sep_shm *block);
/* Stop the thread (waiting for it a bounded time) and close the block. */
ZIL_API void zil_sep_destroy(zil_sep *sep);

/* ---- tracing, debugging and dumps ---- */

typedef struct zil_dt_flag zil_dt_flag;

/* The channels' debug flags "errors" and "traces", children of the root flag "zil-ipc"; NULL until made. */
ZIL_API extern zil_dt_flag *zil_ipc_err_df;
ZIL_API extern zil_dt_flag *zil_ipc_trace_df;

/*
 * Set up the channels' tracing once per process (the first channel open
 * calls it): the general error buffer, the flags "zil-ipc", "errors" and
 * "traces", and the trace buffer "zil_ipc_traces" of "zil.ipc.trace.size"
 * bytes (default 0x20000). A step that fails is traced to the error
 * buffer; "traces" is not made without its buffer.
 */
ZIL_API void zil_ipc_init_tracing(void);

/* zil_ipc_debug modes. */
#define ZIL_IPC_DEBUG_DUMP_BUFFERS 0u  /* print the trace buffers (level bit 0 errors, bit 1 traces) */
#define ZIL_IPC_DEBUG_RESET_BUFFERS 1u /* remove the trace buffers' names (same bits) */
#define ZIL_IPC_DEBUG_INFO 2u          /* print a channel: figures, pools, and above level 0 its rings */
#define ZIL_IPC_DEBUG_TRACE_LEVEL 3u   /* a channel's trace level = level & 3 */
#define ZIL_IPC_DEBUG_AUDIT_LEVEL 4u   /* a channel's audit level = level & 3, core-dump flag = level bit 7 */

/*
 * Inspect the channels from any process, one on no channel included: the
 * host shell's show commands call it. Output goes to standard output.
 *
 * Modes 0 and 1 take a level of 1 (errors), 2 (traces) or anything else
 * (both). Modes 2 to 4 map the control block of the channel name, read
 * only when it is a whole control block with the ready magic; the channel
 * keeps working meanwhile. Mode 2 reads the figures under the channel's
 * locks (waiting for each a bounded time) and, above level 0, dumps every
 * endpoint's ring, the message bytes through the channel's heap, which it
 * attaches to and leaves without closing it for the channel; it makes no
 * segment that does not exist.
 *
 * mode   ZIL_IPC_DEBUG_...
 * name   the channel's name (modes 2 to 4); not read by modes 0 and 1
 * level  as the mode says
 * Returns: 0; modes 0 and 1: the first failure of a dump or removal, a
 * bare errno value (2: no such buffer); 0xA0000016 name NULL or not 1 to 31
 * characters, a segment shorter than a control block, or a wrong magic
 * ("Invalid magic number = %x" is printed); 0xA0000002 no control block of
 * that name; 0xA0000010 a lock of the channel not free in time; 0xA000005F
 * an unknown mode (after the magic check); mode 2: 0xA0000002 when the
 * channel's heap segment is gone, or the bare errno value of its opening
 * (the rings are then not dumped).
 */
ZIL_API uint32_t zil_ipc_debug(uint32_t mode, const char *name, uint32_t level);

/*
 * Print a channel of this process: its pools and flow-control figures and,
 * above level 0, its rings (level 2 and more: message bytes). A stale
 * handle is traced and nothing is printed. Takes the context, ipc_mutex,
 * fc_lock and the ring mutexes: call it with none of them held.
 */
ZIL_API void zil_ipc_dump(ipch handle, uint32_t level);

/*
 * Print ">>> [EP#<own endpoint>] <text>" and the pools block of a context.
 * Takes fc_lock: call it without. NULL arguments print nothing.
 */
ZIL_API void zil_ipc_fc_dump(const char *text, zil_ipc_proc_ctx *ctx);

/* Does nothing. */
ZIL_API void zil_ipc_wb_test(void);

/* Print "zil core dump...." and end the process with SIGABRT (a core file). Nothing in the library calls it. */
ZIL_API void zil_core_dump(void) __attribute__((noreturn));

ZIL_END_DECLS

#endif /* ZIL_IPC_H */
