/*
 * slab.h - host slab allocator: pools of fixed-size elements.
 *
 * A pool hands out elements from blocks that it carves into a free list.
 * It keeps count of the elements out but sets no limit: it hands out more
 * than the count it was created with, and its user enforces a bound.
 * An element freed to another pool of the same element size goes back to
 * the pool that handed it out. A pool is not thread-safe: its user
 * serialises the calls on it; giving an element back to another pool is
 * safe against the calls of that pool's own user.
 *
 * Locking an element (slab_memlock) takes one more reference to it; a free
 * drops one reference, and the element goes back to its pool when no
 * reference is left.
 */
#ifndef MORV_SLAB_H
#define MORV_SLAB_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

typedef struct slab_pool slab_pool;

/* Entries on the element pools' get/put path: called through the GOT, not a PLT stub. */
#define SLAB_HOT __attribute__((noplt))

/* Results of slab_free. */
#define SLAB_FREE_REFUSED 0u  /* not an element out of a pool of this size */
#define SLAB_FREE_RETURNED 1u /* back in the pool that handed it out */
#define SLAB_FREE_UNLOCKED 2u /* one lock dropped; the element stays out */

/*
 * Create a pool of elements of element_size bytes, sized for count of them.
 * flags must be 0; name is copied (cut to 31 characters; NULL gives "").
 * Returns: the pool; NULL for a size or count of 0, non-zero flags, or no memory.
 */
MORV_API slab_pool *slab_create(uint32_t element_size, uint16_t count, uint32_t flags,
                                const char *name);

/* Take an element (contents undefined). Returns: the element, or NULL for no memory or a NULL pool. */
MORV_API SLAB_HOT void *slab_alloc(slab_pool *pool);

/* Take a zero-filled element. Returns: the element, or NULL for no memory or a NULL pool. */
MORV_API SLAB_HOT void *slab_calloc(slab_pool *pool);

/*
 * Give an element back (or drop one of its locks).
 * Returns: SLAB_FREE_RETURNED, SLAB_FREE_UNLOCKED, or SLAB_FREE_REFUSED for
 * a NULL argument, an element that is not out, or one of another size.
 */
MORV_API SLAB_HOT uint32_t slab_free(slab_pool *pool, void *element);

/* Returns: the element's locks in the low 16 bits (0 for a fresh element or a NULL argument). */
MORV_API uint32_t slab_refcount(slab_pool *pool, void *element);

/* Lock an element: one more reference, up to 0xFFFF. Returns: 0; -1 for a NULL argument. */
MORV_API int slab_memlock(slab_pool *pool, void *element);

/* Returns: the number of the pool's elements out (0 for NULL). */
MORV_API SLAB_HOT uint32_t slab_in_use(const slab_pool *pool);

/* Returns: the count the pool was created with (0 for NULL). */
MORV_API uint32_t slab_count(const slab_pool *pool);

/*
 * Destroy the pool *pool when none of its elements is out, and clear *pool.
 * Returns: non-zero when destroyed; 0 when elements are out or *pool is NULL.
 */
MORV_API int slab_destroy(slab_pool **pool);

MORV_END_DECLS

#endif /* MORV_SLAB_H */
