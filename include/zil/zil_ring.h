/*
 * zil_ring.h - the message rings of a channel.
 *
 * A channel keeps one shared-memory ring per endpoint, named "<channel>.<n>"
 * by the caller. Ring 0 owns every message slot of the channel: its segment
 * holds the slot area, and its index array doubles as the free pool. Every
 * other ring holds only slot numbers of ring 0, and is opened with ring 0's
 * handle as its owner. A slot moves Free -> Allocated (alloc) -> Produced
 * (produce) -> Consumed (consume) -> Free (free), or from Consumed back to
 * Allocated (realloc, for a reply).
 *
 * Calls name a slot by the address of its header in this process's mapping
 * of ring 0; a message travels between processes as its msgh (allocation
 * counter << 16 | slot number). Producers of a ring serialise on its
 * producer mutex, frees and the pool on its free mutex; consumers take no
 * lock and never hold up a producer. The first open of a ring is
 * serialised by the caller (the channel's own mutex). Nothing allocates
 * per message.
 *
 * Results are 0 or 0xA0000000 plus an errno value: 0xA0000016 invalid
 * argument or a slot that is not where the call expects it, 0xA000001C
 * no room, 0xA0000020 frozen, 0xA000000E a damaged ring; 0x8000000B means
 * empty.
 */
#ifndef ZIL_RING_H
#define ZIL_RING_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Slot states. */
#define ZIL_RING_FREE 0u
#define ZIL_RING_ALLOCATED 1u
#define ZIL_RING_PRODUCED 2u
#define ZIL_RING_CONSUMED 3u

/* Message types (written by the channel's send calls). */
#define ZIL_RING_ASYNC_REQ 0u
#define ZIL_RING_SYNC_REQ 1u
#define ZIL_RING_REPLY 2u
#define ZIL_RING_SYNC_REPLY 0x8002u

/*
 * Header of one message slot of ring 0 (shared-memory format, 40 bytes);
 * the slot's data follows it. The ring calls own state, msgh, ring,
 * ring_index and alloc_ring; the channel's send calls the rest.
 */
typedef struct zil_ring_msg_cb {
  uint32_t state;      /* ZIL_RING_FREE ... ZIL_RING_CONSUMED */
  uint32_t msgh;       /* of the current allocation */
  uint16_t ring;       /* the ring it is queued in (0 in the pool; the allocating ring while Allocated) */
  uint16_t ring_index; /* its position in that ring's index array */
  uint16_t alloc_ring; /* the endpoint that allocated it */
  uint16_t type;       /* ZIL_RING_ASYNC_REQ ... */
  uint32_t user_ctx;
  uint32_t req_heap;   /* heap handle of request data longer than the inline size */
  uint32_t req_len;
  uint32_t reply_buf;
  uint32_t reply_len;
  uint32_t reply_status;
} zil_ring_msg_cb;

/* A ring opened in this process (internal type, do not use). */
typedef struct zil_ring_ctx zil_ring_ctx;

/*
 * The message bytes of a slot, for zil_ring_dump: set *buf and *len and
 * return 0, or non-zero when the slot has none.
 */
typedef int (*zil_ring_buf_fn)(zil_ring_msg_cb *slot, void *arg, uint32_t slot_data_size,
                               void **buf, uint32_t *len);

/*
 * Open a ring, creating its segment when it is absent.
 *
 * A new ring 0 puts every slot in its pool. An existing segment must carry
 * the same ring number, size and slot data size.
 *
 * name       segment name ("<channel>.<num>")
 * num        ring number (= endpoint id)
 * size       positions of the ring (= slots of the channel), at least 1
 * slot_size  data bytes of one slot
 * owner      ring 0's handle for another ring; NULL for ring 0 itself
 * ring       the new handle, written on success
 * Returns: 0; 0xA0000016 bad arguments, a size unlike the owner's, or a
 * ring too large for one segment; 0xA000000C no memory; 0xA0000011 an
 * existing ring differs in number, size or slot data size; 0x8000000B or
 * 0xA0000000 | errno when the segment cannot be mapped; the bare pthread
 * error when a new ring's mutexes cannot be initialised.
 */
ZIL_API uint32_t zil_ring_open(const char *name, uint16_t num, uint16_t size, uint16_t slot_size,
                               zil_ring_ctx *owner, zil_ring_ctx **ring);

/* Unmap a ring, free its handle and set *ring to NULL. NULL is ignored. */
ZIL_API void zil_ring_close(zil_ring_ctx **ring);

/* Remove a ring's segment name. Returns: 0; 0x8000000B for 11; 0xA0000000 | errno. */
ZIL_API uint32_t zil_ring_destroy(const char *name);

/*
 * Take a slot from ring 0's pool for the ring's endpoint: Allocated, with a
 * fresh msgh. Returns: 0; 0xA000001C the pool is empty; 0xA0000016 NULL.
 */
ZIL_API uint32_t zil_ring_msg_alloc(zil_ring_ctx *ring, zil_ring_msg_cb **slot);

/*
 * Queue an Allocated slot at the tail of a ring (Produced).
 * Returns: 0; 0xA0000020 frozen; 0xA000001C full; 0xA0000016 not an
 * Allocated slot of this channel.
 */
ZIL_API uint32_t zil_ring_msg_produce(zil_ring_ctx *ring, zil_ring_msg_cb *slot);

/* As zil_ring_msg_produce, with the slot next in line to be consumed. */
ZIL_API uint32_t zil_ring_msg_produce_at_head(zil_ring_ctx *ring, zil_ring_msg_cb *slot);

/*
 * Take the oldest produced message of a ring (Consumed). Lock-free; any
 * number of threads and processes may consume at once, each message is
 * taken once. Returns: 0; 0x8000000B nothing produced; 0xA000000E damaged.
 */
ZIL_API uint32_t zil_ring_msg_consume(zil_ring_ctx *ring, zil_ring_msg_cb **slot);

/*
 * Release a slot: a Consumed message of this ring is released from it (to
 * the pool for ring 0; a message of another ring is then given back with
 * zil_ring_msg_add_to_free_pool), an Allocated slot goes back to the pool.
 * Returns: 0; 0xA0000016 a slot in neither state or not of this ring.
 */
ZIL_API uint32_t zil_ring_msg_free(zil_ring_ctx *ring, zil_ring_msg_cb *slot);

/* Return a slot that is elsewhere to ring 0's pool. Returns: 0; 0xA0000016. */
ZIL_API uint32_t zil_ring_msg_add_to_free_pool(zil_ring_ctx *ring0, zil_ring_msg_cb *slot);

/*
 * Turn a Consumed message of this ring into an Allocated slot held by the
 * replier, keeping its msgh. Returns: 0; 0xA0000016.
 */
ZIL_API uint32_t zil_ring_msg_realloc(zil_ring_ctx *ring, zil_ring_msg_cb *slot);

/* The oldest Consumed message of a ring (the caller frees it). Returns: 0; 0x8000000B none. */
ZIL_API uint32_t zil_ring_msg_reclaim_consumed(zil_ring_ctx *ring, zil_ring_msg_cb **slot);

/*
 * The first Allocated slot the ring's endpoint holds: one it allocated, or
 * one it took out of its ring for a reply (its ring field names this ring),
 * never one a peer has reallocated for its reply. The caller returns it to
 * the pool and credits the slot's alloc_ring. Returns: 0; 0x8000000B none.
 */
ZIL_API uint32_t zil_ring_msg_reclaim_alloc(zil_ring_ctx *ring, zil_ring_msg_cb **slot);

/*
 * Refuse every further produce and offer the ring's consumed messages
 * again, oldest first (for an endpoint that closes). Call it once no thread
 * consumes from the ring. Returns: 0; 0xA0000016 NULL.
 */
ZIL_API uint32_t zil_ring_freeze(zil_ring_ctx *ring);

/* The slot of a msgh. Returns: 0; 0xA0000016 a stale, free or foreign msgh. */
ZIL_API uint32_t zil_ring_msg_handle_to_addr(zil_ring_ctx *ring, uint32_t msgh,
                                             zil_ring_msg_cb **slot);

/* Figures of a ring, 0 for NULL: positions, number, pool, produced, consumed. */
ZIL_API uint32_t zil_ring_get_size(zil_ring_ctx *ring);
ZIL_API uint32_t zil_ring_get_num(zil_ring_ctx *ring);
ZIL_API uint32_t zil_ring_get_free_count(zil_ring_ctx *ring);
ZIL_API uint32_t zil_ring_get_produced_count(zil_ring_ctx *ring);
ZIL_API uint32_t zil_ring_get_consumed_count(zil_ring_ctx *ring);

/*
 * Print a ring on standard output: its indexes and counts, its consumed
 * and produced messages oldest first (level 2 and more: their first 16
 * bytes through buf_fn), and at level 3 and more ring 0's pool.
 */
ZIL_API void zil_ring_dump(zil_ring_ctx *ring, uint32_t level, zil_ring_buf_fn buf_fn, void *arg);

ZIL_END_DECLS

#endif /* ZIL_RING_H */
