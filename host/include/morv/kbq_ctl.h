/*
 * kbq_ctl.h - control of the message transport (kbq) in the host stand-in,
 * for tests and the demo: play the host services that send to the
 * library's queues and answer its requests, read back what the library
 * sent, and make calls fail. The library itself never includes this header.
 */
#ifndef MORV_KBQ_CTL_H
#define MORV_KBQ_CTL_H

#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/kbq.h>

MORV_BEGIN_DECLS

/*
 * Put a message on bound queue q as a host service at {src_node, src_sap}
 * would send it; token 0 makes a plain notification, a request's token
 * makes its reply.
 *
 * Returns: 0; -1 with EBADF for a queue that is not bound, EINVAL for a NULL
 * payload with len > 0, ENOMEM.
 */
MORV_API int host_kbq_deliver(int q, uint32_t src_node, uint32_t src_sap, uint32_t opcode,
                              const void *payload, uint32_t len, uint32_t token);

/*
 * Take the oldest message that was sent to an address no local queue and no
 * responder serves. The handle is read with the kbq_ getters and released
 * with kbq_drop.
 *
 * Returns: 0; -1 with ENOMSG when none is kept.
 */
MORV_API int host_kbq_sent_take(kbq_msg_handle *out);

/*
 * A host service at an address: called inside kbq_send, on the sender's
 * thread, with the request (valid for the call only). It may answer with
 * host_kbq_reply. Returns nothing that is used.
 */
typedef void (*host_kbq_responder)(const kbq_msg_handle *request, void *ctx);

/* Serve {node, sap} with fn (NULL: stop serving it). */
MORV_API void host_kbq_set_responder(uint32_t node, uint32_t sap, host_kbq_responder fn,
                                     void *ctx);

/*
 * Serve the requests of one opcode at {node, sap} with fn (NULL: stop); it
 * is asked before the responder of the whole address.
 */
MORV_API void host_kbq_set_op_responder(uint32_t node, uint32_t sap, uint32_t opcode,
                                        host_kbq_responder fn, void *ctx);

/*
 * Reply to a request: the reply goes to the request's source queue, from
 * the request's destination, with the request's token.
 *
 * Returns: as host_kbq_deliver.
 */
MORV_API int host_kbq_reply(const kbq_msg_handle *request, uint32_t opcode, const void *payload,
                            uint32_t len);

/* The calls whose failures can be injected. */
typedef enum host_kbq_call {
  HOST_KBQ_BIND,
  HOST_KBQ_UNBIND,
  HOST_KBQ_SEND,
  HOST_KBQ_RECV,
  HOST_KBQ_OPTIONS_SET,
  HOST_KBQ_CALL_COUNT
} host_kbq_call;

/* Make the next count calls of call fail with errno err (0 cancels). */
MORV_API void host_kbq_fail_next(host_kbq_call call, uint32_t count, int err);

/* Give the next count sends token 0 (a request no reply can find); 0 cancels. */
MORV_API void host_kbq_zero_token_next(uint32_t count);

/* Length of one "second" of kbq_recv's wait bound, in nanoseconds (default 1e9). */
MORV_API void host_kbq_set_wait_unit_ns(uint64_t ns);

/* Give an opcode a name for kbq_opc_name_get; name must be static (NULL removes it). */
MORV_API void host_kbq_set_opc_name(uint32_t opcode, const char *name);

/* Number of messages waiting on q (0 for a queue that is not bound). */
MORV_API uint32_t host_kbq_waiting(int q);

/* Number of bound queues, and of messages not yet dropped (waiting, received or kept). */
MORV_API uint32_t host_kbq_bound_count(void);
MORV_API uint32_t host_kbq_live_messages(void);

/* Successful binds and unbinds since the process began. */
MORV_API uint64_t host_kbq_bind_total(void);
MORV_API uint64_t host_kbq_unbind_total(void);

MORV_END_DECLS

#endif /* MORV_KBQ_CTL_H */
