/*
 * zil_atomic.h - atomic operations on 32-bit words and pointers.
 *
 * The words may lie in memory shared between processes. Every operation is
 * a single locked processor operation and so a full barrier; the _mb forms
 * add an explicit full fence after it. The fetching forms return the value
 * after the change. Nothing here locks, allocates or reports errors.
 */
#ifndef ZIL_ATOMIC_H
#define ZIL_ATOMIC_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Returns: 1 when *word held expected and now holds desired; else 0 (unchanged). */
ZIL_API uint32_t zil_atomic_cas(volatile uint32_t *word, uint32_t expected, uint32_t desired);
/* The same for a pointer-sized word. */
ZIL_API uint32_t zil_atomic_cas_vptr(void *volatile *word, void *expected, void *desired);

ZIL_API void zil_atomic_add(volatile uint32_t *word, int32_t amount);
ZIL_API uint32_t zil_atomic_add_and_fetch(volatile uint32_t *word, int32_t amount);
ZIL_API void zil_atomic_sub(volatile uint32_t *word, int32_t amount);
ZIL_API uint32_t zil_atomic_sub_and_fetch(volatile uint32_t *word, int32_t amount);
ZIL_API void zil_atomic_incr(volatile uint32_t *word);
ZIL_API void zil_atomic_decr(volatile uint32_t *word);
ZIL_API uint32_t zil_atomic_incr_and_fetch(volatile uint32_t *word);
ZIL_API uint32_t zil_atomic_decr_and_fetch(volatile uint32_t *word);

ZIL_API void zil_atomic_add_mb(volatile uint32_t *word, int32_t amount);
ZIL_API void zil_atomic_sub_mb(volatile uint32_t *word, int32_t amount);
ZIL_API void zil_atomic_incr_mb(volatile uint32_t *word);
ZIL_API void zil_atomic_decr_mb(volatile uint32_t *word);
ZIL_API uint32_t zil_atomic_add_and_fetch_mb(volatile uint32_t *word, int32_t amount);
ZIL_API uint32_t zil_atomic_sub_and_fetch_mb(volatile uint32_t *word, int32_t amount);
ZIL_API uint32_t zil_atomic_incr_and_fetch_mb(volatile uint32_t *word);
ZIL_API uint32_t zil_atomic_decr_and_fetch_mb(volatile uint32_t *word);

/*
 * Spin lock on a word that is 0 when free and 1 when held; no ownership,
 * no pause or yield: for short critical sections in shared memory.
 */
ZIL_API void zil_atomic_lock(volatile uint32_t *lock);
/* Release a lock held by the caller (one atomic store of 0). */
ZIL_API void zil_atomic_unlock(volatile uint32_t *lock);

ZIL_END_DECLS

#endif /* ZIL_ATOMIC_H */
