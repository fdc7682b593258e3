/*
 * zil_pak.h - packet buffers, per-packet contexts, packet queues, the
 * ones'-complement sum and packet dumps.
 *
 * A packet is one block: the zil_pak header record, free room in front of
 * the datagram (headroom: 96 bytes, or the registered encapsulation
 * headroom), then a data area of the length asked for. Four named offsets
 * mark where the datagram (ZIL_PAK_OFFSET_DATAGRAM), its network, transport
 * and application parts begin; every offset is given and returned in bytes
 * from the datagram start, and every read or write is bounded by the
 * datagram's end. The datagram size is 16 bits: at most 65,535 bytes.
 *
 * Conventions of this header:
 * - Calls return 0 or 0xA0000000 plus an errno value: 0xA0000016 invalid
 *   argument or out of bounds, 0xA000000C no memory or no room,
 *   0xA0000010 busy (parameters registered already, packet on a queue),
 *   0xA0000002 not found, 0xA000000E unexpected failure, 0xA000001C dump
 *   buffer too small. Entries list their own codes.
 * - A refusal leaves the packet unchanged, except the partial writes that
 *   the puts and the scatter and gather calls describe.
 * - Threads: packets, their contexts and the caller's packet queues take no
 *   lock; a packet belongs to one thread at a time, handed over through
 *   queues the caller protects. The parameter registration and the context
 *   table are process-wide and safe from any thread.
 * - Failures are traced into "zil.gen.buffer.errors"; events into
 *   "zil.pak.buffer.events" by zil_pak_trace_level (0 none, 1 changes of
 *   packets and queues, 2 also getters, reads and checks).
 */
#ifndef ZIL_PAK_H
#define ZIL_PAK_H

#include <sys/uio.h>

#include <zil/zil_defs.h>
#include <zil/zil_dt.h>
#include <zil/zil_queue.h>

ZIL_BEGIN_DECLS

/* Offset names. */
#define ZIL_PAK_OFFSET_DATAGRAM 0u
#define ZIL_PAK_OFFSET_NETWORK 1u
#define ZIL_PAK_OFFSET_TRANSPORT 2u
#define ZIL_PAK_OFFSET_APPLICATION 3u

/* Largest datagram. */
#define ZIL_PAK_MAX_DATAGRAM 65535u
/* Headroom of packets made without registered parameters. */
#define ZIL_PAK_DEFAULT_HEADROOM 96u
/* Largest registered encapsulation headroom. */
#define ZIL_PAK_MAX_HEADROOM 512u

/*
 * The packet's header record. Every field is the library's: read and change
 * them only through the calls below. link is the zil_queue link word, so a
 * packet is a zil_queue element.
 */
typedef struct zil_pak {
  void *link;                   /* zil_queue link; NULL when on no queue */
  unsigned char *offset[4];     /* by offset name; offset[0] is the datagram start */
  uint32_t proto_id;            /* client value */
  uint32_t priority;            /* client value */
  uint16_t datagram_size;       /* bytes of the datagram */
  uint64_t if_input;            /* input interface handle */
  uint64_t if_output;           /* output interface handle */
  zil_queue contexts;           /* context blocks stored on the packet */
  unsigned char *data_end;      /* last byte of the data area */
  uint32_t on_queue;            /* 1 while on a packet queue */
  void (*release)(void *block); /* gives the block back to the allocator that made it */
} zil_pak;

/* Process parameters: the caller's record, copied at registration. */
typedef struct zil_pak_params {
  void *(*alloc_cb)(uint32_t bytes); /* returns a zero-filled block, or NULL */
  void (*free_cb)(void *block);      /* gives back a block of alloc_cb */
  uint16_t encap_headroom;           /* headroom of every packet, 0..512 */
} zil_pak_params;

/* zil_pak_trace_level: 0 no event traces, 1 changes, 2 also getters. Default 0. */
ZIL_API extern uint32_t zil_pak_trace_level;
/* "zil.pak.buffer.events" (16384 bytes); NULL until the first event. */
ZIL_API extern zil_dt_buffer_hdl *zil_pak_event_buffer;

/*
 * Register the process's packet parameters, once. Register before the first
 * packet: packets made before keep the headroom and allocator they were made
 * with, and each packet is released by the allocator that made it.
 *
 * p  the parameters: both callbacks or neither; headroom at most 512
 * Returns: 0; 0xA0000016 for a NULL p, one callback without the other or a
 * headroom above 512; 0xA0000010 when parameters are registered already;
 * 0xA000000C when the copy cannot be allocated.
 */
ZIL_API uint32_t zil_pak_params_register_lnx(const zil_pak_params *p);

/*
 * Make a packet whose datagram and data area are len bytes, zero-filled,
 * with every offset at the datagram start and no tailroom.
 *
 * Returns: 0 and *out; 0xA0000016 for len 0 or above 65,535 or a NULL out;
 * 0xA000000C when no block can be had.
 */
ZIL_API uint32_t zil_pak_get_buffer(uint32_t len, zil_pak **out);

/*
 * Make a packet of len bytes holding a copy of buf.
 *
 * Returns: 0 and *out; the codes of zil_pak_get_buffer; 0xA0000016 for a
 * NULL buf (nothing is allocated).
 */
ZIL_API uint32_t zil_pak_from_buf_lnx(const void *buf, uint32_t len, zil_pak **out);

/*
 * Release a packet and its context blocks, and clear *pak.
 *
 * Returns: 0; 0xA0000016 for a NULL pointer or packet; 0xA0000010 when the
 * packet is on a queue (it stays valid).
 */
ZIL_API uint32_t zil_pak_return_buffer(zil_pak **pak);

/*
 * Make a new packet of the same datagram size holding a copy of the
 * datagram, offsets 1 to 3, the protocol id and both interface handles; the
 * priority and the contexts are not copied.
 *
 * Returns: 0 and *out; 0xA0000016 for a NULL argument; the codes of
 * zil_pak_get_buffer.
 */
ZIL_API uint32_t zil_pak_duplicate(const zil_pak *pak, zil_pak **out);
/* The same operation as zil_pak_duplicate. */
ZIL_API uint32_t zil_pak_clone(const zil_pak *pak, zil_pak **out);

/*
 * Header fields. A NULL packet or output pointer gives 0xA0000016.
 */

/* *data = the datagram start, *len = the datagram size. */
ZIL_API uint32_t zil_pak_get_data_ptr_lnx(const zil_pak *pak, void **data, uint32_t *len);
ZIL_API uint32_t zil_pak_get_datagram_size(const zil_pak *pak, uint32_t *out);
ZIL_API uint32_t zil_pak_get_priority(const zil_pak *pak, uint32_t *out);
ZIL_API uint32_t zil_pak_set_priority(zil_pak *pak, int32_t priority);
ZIL_API uint32_t zil_pak_get_proto_id(const zil_pak *pak, uint32_t *out);
ZIL_API uint32_t zil_pak_set_proto_id(zil_pak *pak, int32_t proto_id);
ZIL_API uint32_t zil_pak_get_if_input(const zil_pak *pak, uint64_t *out);
ZIL_API uint32_t zil_pak_set_if_input(zil_pak *pak, uint64_t ifh);
ZIL_API uint32_t zil_pak_get_if_output(const zil_pak *pak, uint64_t *out);
ZIL_API uint32_t zil_pak_set_if_output(zil_pak *pak, uint64_t ifh);

/*
 * Offsets, in bytes from the datagram start.
 */

/* Returns: 0 and *out; 0xA0000016 for a name above 3, NULL pointers or an unset offset. */
ZIL_API uint32_t zil_pak_get_offset(const zil_pak *pak, uint32_t name, uint32_t *out);

/* Move offset name (1..3) to off. Returns: 0; 0xA0000016 for name 0 or above 3, or off >= datagram size. */
ZIL_API uint32_t zil_pak_set_offset(zil_pak *pak, uint32_t name, uint32_t off);

/*
 * Move offset name (1..3) by delta: the new offset is the current one plus
 * delta modulo 2^32, so a two's-complement delta moves it back.
 *
 * Returns: 0; 0xA0000016 for name 0 or above 3, or a new offset that is
 * not below the datagram size (the offset is unchanged).
 */
ZIL_API uint32_t zil_pak_adjust_offset(zil_pak *pak, uint32_t name, uint32_t delta);

/*
 * Head and tail room, n in bytes.
 */

/* Drop n bytes at the front; offsets that fall before the new start move to it. 0xA0000016 for n > size. */
ZIL_API uint32_t zil_pak_trim_head(zil_pak *pak, uint32_t n);
/*
 * Grow the datagram by n bytes of headroom; offsets 1 to 3 stay where they are.
 * Returns: 0; 0xA000000C for n above the headroom; 0xA0000016 when the
 * datagram would pass 65,535 bytes.
 */
ZIL_API uint32_t zil_pak_add_head(zil_pak *pak, uint32_t n);
/* Drop n bytes at the end; offsets beyond the new end go back to the start. 0xA0000016 for n > size. */
ZIL_API uint32_t zil_pak_trim_tail(zil_pak *pak, uint32_t n);
/*
 * Grow the datagram by n bytes of tailroom.
 * Returns: 0; 0xA000000C for n above the tailroom; 0xA0000016 when the
 * datagram would pass 65,535 bytes.
 */
ZIL_API uint32_t zil_pak_add_tail(zil_pak *pak, uint32_t n);

/*
 * Reading and writing at a position: the offset of name (0..3) plus off
 * bytes. Every call refuses with 0xA0000016 a NULL packet, buffer, iovec
 * array or count pointer, a name above 3, an unset offset, or a position at
 * or after the datagram's end. Copies stop at the datagram's end: the size
 * never changes.
 */

/* Copy up to len bytes from the position into buf; *done = bytes copied. */
ZIL_API uint32_t zil_pak_read(const zil_pak *pak, uint32_t name, uint32_t off, void *buf,
                              uint32_t len, uint32_t *done);
/* Copy up to len bytes of buf to the position; *done = bytes copied. */
ZIL_API uint32_t zil_pak_write(zil_pak *pak, uint32_t name, uint32_t off, const void *buf,
                               uint32_t len, uint32_t *done);

/*
 * Scatter read and gather write of count (1..1023) iovecs, in order, while
 * the datagram has room; entries of length 0 are skipped. An entry with a
 * NULL base stops the call with 0xA0000016: bytes already copied stay, and
 * *done is not written. Otherwise *done = total bytes copied.
 */
ZIL_API uint32_t zil_pak_readv(const zil_pak *pak, uint32_t name, uint32_t off,
                               const struct iovec *iov, uint32_t count, uint32_t *done);
ZIL_API uint32_t zil_pak_writev(zil_pak *pak, uint32_t name, uint32_t off,
                                const struct iovec *iov, uint32_t count, uint32_t *done);

/*
 * Values in network byte order (most significant byte first). A value that
 * does not fit before the datagram's end gives 0xA0000016: a put has written
 * the bytes that fit, a get leaves the raw bytes it read at the start of *out.
 */
ZIL_API uint32_t zil_pak_uint8_put(zil_pak *pak, uint32_t name, uint32_t off, uint8_t value);
ZIL_API uint32_t zil_pak_uint16_put(zil_pak *pak, uint32_t name, uint32_t off, uint16_t value);
ZIL_API uint32_t zil_pak_uint32_put(zil_pak *pak, uint32_t name, uint32_t off, uint32_t value);
ZIL_API uint32_t zil_pak_uint64_put(zil_pak *pak, uint32_t name, uint32_t off, uint64_t value);
ZIL_API uint32_t zil_pak_uint8_get(const zil_pak *pak, uint32_t name, uint32_t off, uint8_t *out);
ZIL_API uint32_t zil_pak_uint16_get(const zil_pak *pak, uint32_t name, uint32_t off, uint16_t *out);
ZIL_API uint32_t zil_pak_uint32_get(const zil_pak *pak, uint32_t name, uint32_t off, uint32_t *out);
ZIL_API uint32_t zil_pak_uint64_get(const zil_pak *pak, uint32_t name, uint32_t off, uint64_t *out);

/*
 * Contexts: a process-wide table of up to 32 kinds, each with a name (the
 * caller's string, kept alive by the caller), a size and an id (slot index
 * in bits 0-15, a generation, never 0, in bits 16-31). A packet holds at
 * most one data block per kind. An id whose kind was unregistered is
 * refused everywhere; blocks of it already on packets stay until the packet
 * is returned.
 */

/* Returns: 0 and *id; 0xA0000016 for a NULL name or id or size 0; 0xA000000C (and *id = 0xFFFFFFFF) when 32 kinds are registered. */
ZIL_API uint32_t zil_pak_ctx_register(const char *name, uint32_t size, uint32_t *id);
/* Returns: 0; 0xA0000016 for an id that is not a registered kind's current id. */
ZIL_API uint32_t zil_pak_ctx_unregister(uint32_t id);
/*
 * Store len bytes of data as the packet's block of kind id (replacing what
 * it held).
 * Returns: 0; 0xA0000016 for id 0, an unregistered id, NULL pak or data,
 * len 0 or above the kind's size; 0xA000000C when no block can be had.
 */
ZIL_API uint32_t zil_pak_ctx_set(uint32_t id, zil_pak *pak, const void *data, uint32_t len);
/*
 * Copy the packet's block of kind id into buf.
 *
 * len  in: bytes of room in buf; out: the block's length
 * Returns: 0; 0xA0000016 for NULL pointers, an unregistered id or too
 * little room; 0xA0000002 when the packet holds no block of that kind.
 */
ZIL_API uint32_t zil_pak_ctx_get(uint32_t id, const zil_pak *pak, void *buf, uint32_t *len);
/* Remove and free the packet's block of kind id. Returns: 0; 0xA0000016 for bad arguments or no such block. */
ZIL_API uint32_t zil_pak_ctx_destroy(uint32_t id, zil_pak *pak);
/* Returns: 1 when id is registered and the packet holds a block of it; 0 otherwise. */
ZIL_API uint32_t zil_pak_ctx_exist(uint32_t id, const zil_pak *pak);

/*
 * Packet queues: packets chained through their link word on the caller's
 * zil_queue. A packet is on at most one queue; the caller serialises all
 * calls on one queue. Walk with zil_queue_peek_head and
 * zil_pak_queue_get_next.
 */

/* Append at the tail. Returns: 0; 0xA0000016 for NULL arguments or a packet already on a queue. */
ZIL_API uint32_t zil_pak_queue_enqueue(zil_queue *q, zil_pak *pak);
/* Put at the head. Returns: as zil_pak_queue_enqueue. */
ZIL_API uint32_t zil_pak_queue_enqueue_head(zil_queue *q, zil_pak *pak);
/* Link pak right after prev, a packet on q. Returns: 0; 0xA0000016 for NULL arguments, prev on no queue, or pak on one. */
ZIL_API uint32_t zil_pak_queue_insert(zil_queue *q, zil_pak *pak, zil_pak *prev);
/* Returns: the head packet, taken off (link and on-queue flag cleared); NULL when q is empty or NULL. */
ZIL_API zil_pak *zil_pak_queue_dequeue(zil_queue *q);
/* Returns: the packet after pak on its queue; NULL at the end or for NULL. */
ZIL_API zil_pak *zil_pak_queue_get_next(const zil_pak *pak);

/*
 * The folded 16-bit ones'-complement sum of RFC 1071 over len bytes, in
 * host byte order, not complemented (a header whose checksum is right sums
 * to 0xFFFF). Returns: the sum, below 0x10000; 0 for len 0 or less or NULL data.
 */
ZIL_API uint32_t zil_pak_crc(const void *data, int32_t len);

/*
 * *sum = zil_pak_crc of len bytes at the position (name 0..3 plus off).
 * Returns: 0; 0xA0000016 for NULL pointers, len 0, a bad position or fewer
 * than len bytes before the datagram's end (*sum untouched).
 */
ZIL_API uint32_t zil_pak_checksum(const zil_pak *pak, uint32_t name, uint32_t off, uint32_t len,
                                  uint16_t *sum);

/*
 * zil_pak_writev at the position, then *sum = the sum of the *done bytes
 * written there. *done is 0 until the write succeeds.
 * Returns: 0; 0xA0000016 for bad arguments; the failing call's code (a
 * write of 0 bytes fails the sum with 0xA0000016).
 */
ZIL_API uint32_t zil_pak_writev_and_checksum(zil_pak *pak, uint32_t name, uint32_t off,
                                             const struct iovec *iov, uint32_t count,
                                             uint16_t *sum, uint32_t *done);

/* Dump flags. */
#define ZIL_PAK_DUMP_HEADER 0x1u  /* header text; needs 312 bytes */
#define ZIL_PAK_DUMP_RESERVE 0x2u /* needs 512 bytes more, prints nothing */
#define ZIL_PAK_DUMP_DATA 0x4u    /* data bytes in hex; needs 2 x data_len + 60 bytes */

/* Dump options: the caller's record. */
typedef struct zil_pak_dump_opts {
  uint32_t flags;       /* ZIL_PAK_DUMP_ bits */
  uint32_t offset_name; /* where the data dump starts: name 0..3 ... */
  uint32_t offset;      /* ... plus these bytes */
  uint32_t data_len;    /* bytes to dump, 1..256 with ZIL_PAK_DUMP_DATA */
} zil_pak_dump_opts;

/*
 * Write a text dump of the packet into buf (header fields, and the data in
 * lines of 16 bytes in hex, each line beginning with a blank).
 *
 * written  characters written plus the terminating NUL
 * Returns: 0; 0xA0000016 for NULL pointers or a data length outside
 * 1..256; 0xA000001C when size is below what the flags need; 0xA000000E
 * when printing fails; a read's code for a bad data position.
 */
ZIL_API uint32_t zil_pak_dump(const zil_pak *pak, char *buf, uint32_t size,
                              const zil_pak_dump_opts *opts, uint32_t *written);

ZIL_END_DECLS

#endif /* ZIL_PAK_H */
