/*
 * kbq.h - host message transport: queues bound to service access points
 * (SAPs), messages sent to a {node, SAP} address with an opcode, and
 * receives that take what waits or wait for the reply to a request.
 *
 * A bound queue is one int that is at once the queue handle, a descriptor
 * that is readable exactly while a message waits on the queue (poll or
 * epoll it; never read or close it), and the queue's SAP. -1 names none.
 *
 * A message handle (kbq_msg_handle) is a 25-byte value owned by the caller.
 * A message taken by kbq_recv, or the record of one sent by kbq_send, stays
 * valid with its payload until kbq_drop: copies of the handle name the same
 * message and may be used from any thread. Calls on a dropped or never
 * filled handle fail (or answer 0 / NULL) and never touch freed memory.
 *
 * Every call may be made from any thread. Failures return -1 (or the
 * documented sentinel) with errno set.
 */
#ifndef MORV_KBQ_H
#define MORV_KBQ_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Opaque message handle; all bytes zero names no message. */
typedef struct kbq_msg_handle {
  uint8_t bytes[25];
} kbq_msg_handle;

/* A transport address (8 bytes). */
typedef struct kbq_addr {
  uint32_t node;
  uint32_t sap;
} kbq_addr;

/* Bind attributes: six words; the stand-in records nothing of them. */
typedef struct kbq_bind_attr {
  uint32_t words[6];
} kbq_bind_attr;

/* Send options (76 bytes): words[0] = 1; the others are not read. */
typedef struct kbq_send_opts {
  uint32_t words[19];
} kbq_send_opts;

/*
 * Receive options (40 bytes):
 *   words[0]  1
 *   words[1]  1: take the oldest waiting message, or fail with ENOMSG (42)
 *             0: wait for the reply to the request of token words[3]
 *   words[2]  with words[1] 0: wait bound in seconds (0: do not wait)
 *   words[3]  with words[1] 0: the awaited request's token (kbq_rr_token_get)
 * Other words are not read.
 */
typedef struct kbq_recv_opts {
  uint32_t words[10];
} kbq_recv_opts;

/* The node of this process's queues: sends to it reach a local bound queue. */
#define KBQ_LOCAL_NODE 0xFE0000FFu

/*
 * Bind a new queue.
 *
 * type, sap  not looked at (a real transport picks the SAP itself here too)
 * attr       not looked at; may be NULL
 * name       the queue's name, copied; NULL or "" is refused (EINVAL)
 * Returns: the queue (handle, descriptor and SAP); -1 with errno set.
 */
MORV_API int kbq_bind(int type, int sap, const void *attr, const char *name);

/*
 * Unbind a queue: messages still waiting on it are dropped and its
 * descriptor is closed. Messages already received stay valid.
 *
 * Returns: 0; -1 with EBADF for a queue that is not bound.
 */
MORV_API int kbq_unbind(int q, int flags);

/* Returns: the SAP of a bound queue (the queue itself); -1 with EBADF otherwise. */
MORV_API int kbq_sap_get(int q);

/*
 * Send len bytes of buf to {node, sap} with an opcode, from queue q.
 *
 * Each send is a request with a new non-zero token, which a reply carries.
 * A destination on KBQ_LOCAL_NODE whose SAP is a bound queue gets the
 * message on that queue; any other destination goes to the host service
 * that serves it (see kbq_ctl.h), or is kept for tests to read. handle, when
 * not NULL, receives the record of the sent message (opcode, addresses,
 * token, payload), which the caller drops.
 *
 * Returns: 0; -1 with EBADF for a q that is not bound, EINVAL for a NULL
 * buf with len > 0, ENOMEM, or the errno a test made it fail with.
 */
MORV_API int kbq_send(int q, uint32_t node, uint32_t sap, uint32_t opcode, const void *buf,
                      uint32_t len, kbq_msg_handle *handle, uint32_t flags,
                      const kbq_send_opts *opts);

/* Returns: the request-response token of a message; 0 when it has none or the handle is bad. */
MORV_API uint32_t kbq_rr_token_get(const kbq_msg_handle *handle);

/*
 * Receive one message from q into handle (see kbq_recv_opts).
 *
 * Returns: 0 with the message in handle; -1 with errno ENOMSG (42) when no
 * message waits, ETIMEDOUT when the awaited reply did not come within the
 * bound, EBADF for a q that is not bound (or unbound during the wait),
 * EINVAL for a NULL handle or opts, or the errno a test made it fail with
 * (EINTR among others).
 */
MORV_API int kbq_recv(int q, kbq_msg_handle *handle, const kbq_recv_opts *opts);

/* Returns: the message's opcode; 0 for a bad handle. */
MORV_API uint32_t kbq_opc_get(const kbq_msg_handle *handle);

/* Returns: the payload, valid until kbq_drop; NULL when it is empty or the handle is bad. */
MORV_API void *kbq_payload_get(const kbq_msg_handle *handle);

/* Returns: the payload's length in bytes; 0 when it is empty or the handle is bad. */
MORV_API uint32_t kbq_payload_len_get(const kbq_msg_handle *handle);

/* Source and destination address. Returns: 0; -1 (EINVAL) for a bad handle or NULL out. */
MORV_API int kbq_saddr_get(const kbq_msg_handle *handle, kbq_addr *out);
MORV_API int kbq_daddr_get(const kbq_msg_handle *handle, kbq_addr *out);

/*
 * Release a message; every copy of its handle is then bad. q is not looked
 * at (the message outlives its queue).
 *
 * Returns: 0; -1 (EINVAL) for a bad or already dropped handle.
 */
MORV_API int kbq_drop(int q, kbq_msg_handle *handle);

/*
 * The option bits a queue keeps per opcode (all 0 until set); they only
 * record what was set.
 *
 * Returns (get): the bits; 0 for a queue that is not bound.
 * Returns (set): 0; 0xFFFFFFFF (-1) with EBADF for a queue that is not bound.
 */
MORV_API uint32_t kbq_options_get(uint32_t q, uint32_t opcode);
MORV_API uint32_t kbq_options_set(uint32_t q, uint32_t opcode, uint16_t options);

/* Returns: the static name of an opcode (see kbq_ctl.h); "UNKNOWN" when it has none. */
MORV_API const char *kbq_opc_name_get(uint32_t opcode);

MORV_END_DECLS

#endif /* MORV_KBQ_H */
