/*
 * zil_async.h - asynchronous requests of the network families.
 *
 * A request that a family cannot answer at once is an asynchronous request.
 * The client fills a zil_async_req and passes it to the family's _async
 * call, which fills a future. The family's shim layer makes a request
 * context here, hands the work to a back end (which answers later on a
 * thread of its own, by op id) or submits it to the private dispatch
 * manager "ZIL Sync ZDM", and delivers the result once: to the client's
 * callback (on the client's dispatch manager, or on the providing thread
 * for a client without one) or to a thread blocked in zil_async_wait. The
 * client collects the result with the family's _get_result call, which
 * ends the request.
 *
 * Conventions:
 * - Calls that return uint32_t give 0 or 0xA0000000 plus an errno value:
 *   0xA0000016 invalid argument, 0xA0000002 no such request (never made,
 *   ended, or discarded), 0xA000000C no memory, 0xA0000001 waiting on a
 *   request that has a callback.
 * - zil_async_req and future belong to the client; zil_async_ctx belongs
 *   to the library. Its result words (done and the family area) are read
 *   and written only with its op lock held.
 * - Op ids are never 0 and never use bits 13-23: a family may carry a
 *   number of its own in bits 13-15 as long as it clears them before it
 *   hands the op id back. An op id names one request only: once that
 *   request has ended, its op id is refused, also after the request's slot
 *   serves a later request.
 * - At most 512 requests are outstanding at a time.
 * - The zil_async_impl_ calls are for the families' shim layers and their
 *   back ends; clients use only zil_async_req_init, zil_async_wait and
 *   zil_async_get_stats.
 */
#ifndef ZIL_ASYNC_H
#define ZIL_ASYNC_H

#include <pthread.h>

#include <zil/zil_defs.h>
#include <zil/zil_dm.h>

ZIL_BEGIN_DECLS

/* Magic word of an initialised zil_async_req. */
#define ZIL_ASYNC_REQ_MAGIC 0x8F3C8765u

/* The number of requests that may be outstanding at once. */
#define ZIL_ASYNC_MAX_OPS 512u

/* Words of a context's family area. */
#define ZIL_ASYNC_FAMILY_WORDS 16

/* Names an operation; each family has its own range. */
typedef uint32_t zil_async_opcode;

/* What an _async call hands the client: the request's op id, its opcode and
 * the two user words of the request record. */
typedef struct future {
  uint32_t op_id;
  zil_async_opcode opcode;
  uint32_t user1;
  uint32_t user2;
} future;

/* Called once with the request's future when its result is there; the
 * value returned is not looked at. */
typedef int (*zil_async_callback)(const future *f);

/* The client's request record, filled by zil_async_req_init and then by the
 * client. */
typedef struct zil_async_req {
  uint32_t magic;              /* ZIL_ASYNC_REQ_MAGIC */
  zil_async_callback callback; /* NULL: the client will call zil_async_wait */
  uint32_t user1;              /* copied into the future */
  uint32_t user2;              /* copied into the future */
} zil_async_req;

typedef struct zil_async_ctx zil_async_ctx;

/* A submitted operation: runs on "ZIL Sync ZDM" and provides its result
 * through the family's provide call, as a back end would. */
typedef void (*zil_async_op_fn)(zil_async_ctx *ctx, void *data);

/* Runs after the operation, on the same thread. */
typedef void (*zil_async_post_fn)(zil_async_ctx *ctx);

/* Called just before a context is freed, with the last family word. */
typedef void (*zil_async_free_fn)(zil_async_ctx *ctx, uintptr_t arg);

/* Selects requests for zil_async_impl_walk_and_cleanup: non-zero selects. */
typedef int (*zil_async_match_fn)(zil_async_ctx *ctx, void *arg);

/* One outstanding request. The library fills every field up to the free
 * hook; the family owns free_fn and family[]. Zeroed at creation. */
struct zil_async_ctx {
  uint32_t done;              /* 1 once a result was provided (op lock) */
  uint32_t submitted;         /* 1 when handed to "ZIL Sync ZDM" */
  uint32_t op_id;
  zil_async_opcode opcode;
  zil_async_callback callback;
  uint32_t user1;
  uint32_t user2;
  zil_async_post_fn post_fn;
  zil_async_op_fn op_fn;
  zil_async_free_fn free_fn;  /* family's; NULL for none */
  pthread_mutex_t op_lock;
  pthread_cond_t wait_cond;
  uintptr_t family[ZIL_ASYNC_FAMILY_WORDS]; /* family's; the last word is free_fn's argument */
};

/* Filled by zil_async_get_stats. */
typedef struct zil_async_stats {
  uint32_t capacity; /* always ZIL_ASYNC_MAX_OPS */
  uint32_t in_use;   /* requests outstanding */
} zil_async_stats;

/* ---- client calls ---- */

/*
 * Set a request record's magic and clear its callback and user words.
 *
 * Returns: 0; 0xA0000016 for NULL.
 */
ZIL_API uint32_t zil_async_req_init(zil_async_req *req);

/*
 * Block until the request's result is there.
 *
 * Returns at once when the result is there already. The request stays
 * outstanding: the client still collects it with the family's _get_result.
 * A request that the library ends without a result (its client unbound)
 * wakes the caller too; the family's _get_result then refuses it.
 *
 * f  the request's future; its opcode is not looked at
 * Returns: 0 once the request is done; 0xA0000016 for NULL; 0xA0000002 for
 * a request that has ended or is unknown, or that the shut-down of the
 * machinery ended while the caller waited; 0xA0000001 (without blocking)
 * for a request made with a callback.
 */
ZIL_API uint32_t zil_async_wait(const future *f);

/*
 * Count the outstanding requests.
 *
 * Returns: 0 and capacity 512 with the number in use (0 while the
 * machinery is not started); 0xA0000016 for NULL; the identifier pool's
 * error when it cannot count (capacity 512, in use 0 then).
 */
ZIL_API uint32_t zil_async_get_stats(zil_async_stats *stats);

/* ---- shim-layer calls: a request's life ---- */

/*
 * Make the context of a new request and fill the client's future.
 *
 * The context starts with one reference, the creation reference, which
 * the family gives up with zil_async_impl_withdrawn_ctx (at the end of
 * _get_result) or zil_async_impl_discard_ctx. The caller has checked the
 * request's magic.
 *
 * opcode  the family's operation
 * req     the client's request record (callback and user words are copied)
 * out     receives {op id, opcode, user1, user2}
 * ctx     receives the context
 * Returns: 0; 0xA0000016 for a NULL argument; 0xA000000C when the context
 * cannot be allocated; 0xA0000000 plus the errno when its op lock or wait
 * condition cannot be initialised; 0xA0000002 while the machinery is not
 * started or when 512 requests are outstanding.
 */
ZIL_API uint32_t zil_async_impl_create_ctx(zil_async_opcode opcode, const zil_async_req *req,
                                           future *out, zil_async_ctx **ctx);

/*
 * Have "ZIL Sync ZDM" run a request's operation.
 *
 * Operations of every family run there one at a time, in the order they
 * were submitted: op(ctx, data), then post(ctx) when post is set. An
 * operation whose request was discarded before its turn does not run.
 *
 * Returns: 0; 0xA0000016 for a NULL ctx or op, or while the machinery
 * shuts down; 0xA0000002 for a request that has ended; 0xA0000000 plus
 * the dispatch manager's errno when the job cannot be queued. On failure
 * the caller discards the context.
 */
ZIL_API uint32_t zil_async_impl_submit(zil_async_ctx *ctx, zil_async_post_fn post,
                                       zil_async_op_fn op, void *data);

/*
 * Take a provider's reference on a request by op id, without its op lock.
 *
 * A back end calls it before it provides a result and gives the reference
 * back with zil_async_impl_op_yield.
 *
 * Returns: 0 and *ctx; 0xA0000002 (with *ctx NULL) for a request that has
 * ended or been discarded, or an op id of no request; 0xA0000016 for a
 * NULL ctx.
 */
ZIL_API uint32_t zil_async_impl_op_guard(uint32_t op_id, zil_async_ctx **ctx);

/*
 * Give back the reference of zil_async_impl_op_guard. The context may be
 * freed by this call.
 *
 * Returns: 0; 0xA0000016 for NULL; the identifier pool's error.
 */
ZIL_API uint32_t zil_async_impl_op_yield(zil_async_ctx *ctx);

/* Take a context's op lock; a failure is traced and the call goes on. */
ZIL_API void zil_async_impl_lock_op(zil_async_ctx *ctx);

/* Release a context's op lock; a failure is traced and the call goes on. */
ZIL_API void zil_async_impl_unlock_op(zil_async_ctx *ctx);

/*
 * Wake every thread waiting in zil_async_wait on the request; the caller
 * holds the op lock and has set done.
 *
 * Returns: 0 (a failure is traced).
 */
ZIL_API uint32_t zil_async_impl_signal_op(zil_async_ctx *ctx);

/*
 * Take a reference on a request by op id, then its op lock.
 *
 * Returns: 0 and *ctx; 0xA0000002 (with *ctx NULL) for a request that has
 * ended or been discarded, or an op id of no request; 0xA0000016 for a
 * NULL ctx.
 */
ZIL_API uint32_t zil_async_impl_retain_and_lock_ctx(uint32_t op_id, zil_async_ctx **ctx);

/* Release the op lock, then the reference of
 * zil_async_impl_retain_and_lock_ctx. */
ZIL_API void zil_async_impl_release_and_unlock_ctx(zil_async_ctx *ctx);

/*
 * End a collected request: for a context held locked and retained by
 * zil_async_impl_retain_and_lock_ctx, release the op lock, give up the
 * creation reference (the op id is refused from now on) and the caller's
 * reference. The context is freed when no other holder remains.
 */
ZIL_API void zil_async_impl_withdrawn_ctx(zil_async_ctx *ctx);

/*
 * End a request that will not be completed: give up the creation
 * reference; the op id is refused from now on. Holders of other
 * references keep the context until they give them back.
 *
 * Returns: 0; 0xA0000010 when the request was ended already (nothing
 * changes); 0xA0000016 for NULL; the identifier pool's error.
 */
ZIL_API uint32_t zil_async_impl_discard_ctx(zil_async_ctx *ctx);

/*
 * Settle the outstanding requests that match selects (those of a client
 * being unbound).
 *
 * Visits every outstanding request in op-id order; match runs with the
 * request's op lock held (a family that may clean up while it creates
 * requests fills its family words under the op lock). A selected request
 * with a callback is discarded: a callback not yet called is never called,
 * and a late result (also from a provider that guarded the request before
 * the walk) and its _get_result are refused. A selected request without a callback that has no result yet is marked
 * done, its waiters are woken (zil_async_wait returns 0) and it is
 * discarded, so that its _get_result is refused; one whose result is there
 * already is left to be collected.
 *
 * match  the selection; NULL selects nothing
 * arg    handed to match
 */
ZIL_API void zil_async_impl_walk_and_cleanup(zil_async_match_fn match, void *arg);

/* Returns: the handle of "ZIL Async ZDM", where back ends handle their
 * events; 0 while the machinery is not started. */
ZIL_API zdmh zil_async_impl_get_zdm(void);

/* ---- start-up and shut-down (the network service's start and stop) ---- */

/*
 * Start the machinery: "ZIL Async ZDM" and "ZIL Sync ZDM", each served by
 * one thread, and the pool of 512 op ids "ZIL Request IDs".
 *
 * arg  not used
 * Returns: 0, also when started already; otherwise the error of the failing
 * step (0xA0000000 plus an errno, or the identifier pool's error), with
 * nothing left behind.
 */
ZIL_API uint32_t zil_async_impl_init(uint32_t arg);

/* Wait, polling every 10 ms for about 4 seconds at most, until no request
 * is outstanding. */
ZIL_API void zil_async_impl_drain_ops(void);

/*
 * Stop the machinery: operations not yet run are dropped, both dispatch
 * managers end, and every request still outstanding ends without a result:
 * its callback never runs, threads in zil_async_wait return 0xA0000002,
 * and its _get_result is refused. Not to be called from a thread of the
 * machinery's own dispatch managers.
 */
ZIL_API void zil_async_impl_fini(void);

ZIL_END_DECLS

#endif /* ZIL_ASYNC_H */
