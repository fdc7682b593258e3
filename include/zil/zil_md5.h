/*
 * zil_md5.h - MD5 message digest (RFC 1321), computed incrementally.
 *
 * The caller owns the context record and may keep it anywhere (stack,
 * heap, shared memory); nothing here allocates, locks or reports errors.
 * A digest is taken as init, then any number of updates, then finish;
 * finish clears the whole context, so a context must be initialised again
 * before it is reused. One context serves one thread at a time; different
 * contexts are independent. The result equals RFC 1321's for the same
 * bytes, however the bytes are split across the updates.
 */
#ifndef ZIL_MD5_H
#define ZIL_MD5_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/*
 * MD5 context. The fields belong to the library between init and finish;
 * they are shown so that the caller can place the record itself.
 */
typedef struct zil_md5_ctx {
  uint32_t state[4];  /* chaining words A, B, C, D */
  uint32_t count[2];  /* message bits so far, low word first, modulo 2^64 */
  uint8_t buffer[64]; /* bytes of the current, incomplete 64-byte block */
} zil_md5_ctx;

/*
 * Start a digest: set the chaining words to their initial values and the
 * bit count to zero. The buffer is left as it is; it holds nothing yet.
 *
 * ctx  context to start; must not be NULL
 *
 * Returns: ctx.
 */
ZIL_API zil_md5_ctx *zil_md5_init(zil_md5_ctx *ctx);

/*
 * Add len bytes to the digest. Every full 64-byte block is compressed
 * (straight from data where no bytes are buffered); the bytes of a final,
 * incomplete block are kept in the context for the next call.
 *
 * ctx   context from zil_md5_init, not yet finished
 * data  bytes to add; may be NULL when len is 0
 * len   number of bytes at data
 */
ZIL_API void zil_md5_update(zil_md5_ctx *ctx, const void *data, uint32_t len);

/*
 * End a digest: pad the message, write the 16-byte digest and clear every
 * field of the context to zero.
 *
 * digest  out: the digest, 16 bytes; must not overlap ctx
 * ctx     context from zil_md5_init; all zero afterwards
 */
ZIL_API void zil_md5_finish(uint8_t digest[16], zil_md5_ctx *ctx);

ZIL_END_DECLS

#endif /* ZIL_MD5_H */
