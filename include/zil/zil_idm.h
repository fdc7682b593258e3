/*
 * zil_idm.h - identifier pools: 32-bit handles for library contexts.
 *
 * A pool maps identifiers to context pointers with reference counts. Getting
 * an identifier gives it count 1; every lookup that retains raises the count
 * and must be paired with a release; the last release frees the entry and
 * calls the pool's destructor with the context. Withdrawing an identifier
 * makes ordinary lookups fail while holders of earlier retains keep theirs.
 *
 * Identifiers of normal pools carry a generation byte that advances each
 * time an entry is freed, so a stale identifier does not find the entry's
 * next context (until the byte comes round again after 256 reuses).
 * Identifiers of stable pools are page and slot alone, ((page << 16) | slot)
 * + 1, at most 0x1000000: the same entry always gives the same identifier.
 * 0 is never an identifier.
 *
 * A pool holds at most 256 pages of at most 65536 slots; pages are allocated
 * (as ZIL_MEM_UTILS) when first needed and freed with the pool. Freed
 * entries go to the tail of the pool's free queue and new identifiers come
 * from its head, so a freed entry is reused as late as possible.
 *
 * Threads: every call may be made from any thread. Lookups that retain,
 * and releases that leave references, run without locks, so threads
 * contend only where they share an identifier; every other call holds the
 * pool's own mutex for its length. A context found by a lookup is the one
 * stored before its identifier was given, and it stays until the caller's
 * release. The destructor runs on the thread of the last release after that
 * mutex is dropped, so it may call the identifier manager again. A pool
 * destroyed while another thread is inside a call on it makes that call
 * fail cleanly: destroy waits until calls running without the mutex have
 * left the pool.
 *
 * Returns: calls that return uint32_t give 0 or 0xA0000000 plus an errno
 * value: 0xA0000016 invalid argument (among them a bad pool: index above
 * 127, no pool in the record, or a handle of a destroyed pool), 0xA0000002
 * not found or not in use, 0xA0000010 already withdrawn, 0xA0000011 already
 * in use, 0xA000001C no room, 0xA000000E a system call failed or no memory.
 * Calls that return a context give NULL when they refuse.
 */
#ifndef ZIL_IDM_H
#define ZIL_IDM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Pool handle: (creation counter << 16) | pool index 1..127. */
typedef uint32_t zil_idm_pool_hdl;

/* A pool word holding this value means that there is no pool. */
#define ZIL_IDM_NO_POOL 65535u

/* Identifier of an entry of a pool; 0 is never an identifier. */
typedef uint32_t zil_idm_id;

/* Frees a context when its last reference goes; arg is the pool's word. */
typedef void (*zil_idm_destructor)(void *ctx, void *arg);

/* Per pool index: bit 0 set for a stable pool. Written at pool creation. */
ZIL_API extern uint16_t idm_pool_flags[128];

/*
 * Create a pool for up to max_ids identifiers in use at once.
 *
 * The pool gets about as many pages as slots per page, so that a pool sized
 * for many identifiers costs only its page table until used.
 *
 * name     copied; any text, for diagnosis
 * max_ids  1..1048576
 * stable   1 for a stable pool, any other value for a normal pool
 * pool     receives the handle
 * Returns: 0; 0xA0000016 for a NULL pool, a NULL or empty name, max_ids 0
 * or above 1048576, no free pool record (127 pools live) or no memory;
 * 0xA000000E when a pool mutex failed to initialise.
 */
ZIL_API uint32_t zil_idm_pool_create(const char *name, uint32_t max_ids, uint32_t stable,
                                     zil_idm_pool_hdl *pool);

/*
 * Create a pool of pages x slots_per_page entries, all of which may be in
 * use at once.
 *
 * name            copied; any text, for diagnosis
 * pages           1..256
 * slots_per_page  1..65536
 * stable          1 for a stable pool, any other value for a normal pool
 * pool            receives the handle
 * Returns: as zil_idm_pool_create; 0xA0000016 also for pages or
 * slots_per_page 0 or above their bounds.
 */
ZIL_API uint32_t zil_idm_pool_create_by_slots(const char *name, uint32_t pages,
                                              uint32_t slots_per_page, uint32_t stable,
                                              zil_idm_pool_hdl *pool);

/*
 * Destroy a pool and set *pool to 0.
 *
 * The destructor is not called for entries still in use: their contexts
 * stay with their owners. Identifiers of the pool are refused afterwards,
 * also once its record holds a new pool. A NULL pool, a bad pool or one
 * destroyed already is ignored.
 */
ZIL_API void zil_idm_pool_destroy(zil_idm_pool_hdl *pool);

/*
 * Set the function that frees a context when its last reference goes.
 *
 * Returns: 0; 0xA0000016 for a NULL fn or a bad pool.
 */
ZIL_API uint32_t zil_idm_set_destructor(zil_idm_pool_hdl pool, zil_idm_destructor fn, void *arg);

/*
 * Take a new identifier for ctx, with reference count 1.
 *
 * ctx  the context, not NULL
 * id   receives the identifier
 * Returns: 0; 0xA0000016 for a bad pool, pool 0, a NULL ctx or id;
 * 0xA0000002 when no pool was ever created or the maximum number of
 * identifiers is in use; 0xA000001C when every page is full or there is no
 * memory for a new page.
 */
ZIL_API uint32_t zil_idm_get_id(zil_idm_pool_hdl pool, void *ctx, zil_idm_id *id);

/*
 * Take a given identifier for ctx, with reference count 1.
 *
 * In a normal pool the entry takes the identifier's generation.
 * Returns: 0; 0xA0000016 for a bad pool, identifier 0, a NULL ctx, a page or
 * slot outside the pool, or (stable pools) an identifier above 0x1000000;
 * 0xA0000011 when the identifier's entry is in use; 0xA000000E when there
 * is no memory for the identifier's page.
 */
ZIL_API uint32_t zil_idm_reserve_id(zil_idm_pool_hdl pool, zil_idm_id id, void *ctx);

/*
 * Find an identifier's context and raise its reference count by one; the
 * caller releases it with zil_idm_release_id.
 *
 * Returns: the context; NULL for a bad pool, an identifier that denotes no
 * entry in use (stale, never given, out of range) or a withdrawn identifier.
 */
ZIL_API void *zil_idm_lookup_and_retain_id(zil_idm_pool_hdl pool, zil_idm_id id);

/* As zil_idm_lookup_and_retain_id, but a withdrawn identifier is found too. */
ZIL_API void *zil_idm_lookup_and_retain_any_id(zil_idm_pool_hdl pool, zil_idm_id id);

/*
 * Drop one reference; the last one frees the entry and then calls the
 * destructor with the context, outside the pool's mutex.
 *
 * Returns: 0, also when the identifier denotes no entry in use (nothing
 * happens then); 0xA0000016 for a bad pool, identifier 0, or a page or slot
 * outside the pool.
 */
ZIL_API uint32_t zil_idm_release_id(zil_idm_pool_hdl pool, zil_idm_id id);

/* As zil_idm_release_id for *id; 0xA0000016 also for a NULL id. */
ZIL_API uint32_t zil_idm_delete_id(zil_idm_pool_hdl pool, const zil_idm_id *id);

/*
 * Drop one reference and, when references remain, withdraw the identifier:
 * ordinary lookups then fail, and the last release frees the entry.
 *
 * Returns: as zil_idm_release_id; 0xA0000010 when the identifier was
 * withdrawn already (the reference is dropped all the same).
 */
ZIL_API uint32_t zil_idm_release_and_withdraw_id(zil_idm_pool_hdl pool, zil_idm_id id);

/*
 * Give an identifier's context without retaining it: the caller must know
 * that it stays alive.
 *
 * ctx  receives the context; NULL on every failure
 * Returns: 0; 0xA0000002 when the identifier denotes no entry in use;
 * 0xA0000016 for a bad pool, a NULL ctx, identifier 0 or a page or slot
 * outside the pool.
 */
ZIL_API uint32_t zil_idm_id_to_ctx(zil_idm_pool_hdl pool, zil_idm_id id, void **ctx);

/*
 * withdrawn  receives 1 when the identifier is withdrawn, else 0
 * Returns: as zil_idm_id_to_ctx.
 */
ZIL_API uint32_t zil_idm_is_id_withdrawn(zil_idm_pool_hdl pool, zil_idm_id id,
                                         uint32_t *withdrawn);

/*
 * refcount  receives the identifier's reference count
 * Returns: as zil_idm_id_to_ctx.
 */
ZIL_API uint32_t zil_idm_get_id_refcount(zil_idm_pool_hdl pool, zil_idm_id id,
                                         uint32_t *refcount);

/*
 * index  receives page x slots per page + slot of the identifier's entry
 * Returns: as zil_idm_id_to_ctx.
 */
ZIL_API uint32_t zil_idm_id_to_index(zil_idm_pool_hdl pool, zil_idm_id id, uint32_t *index);

/*
 * Give the identifier of an entry index of a stable pool (the inverse of
 * zil_idm_id_to_index); the entry need not be in use.
 *
 * Returns: 0; 0xA0000016 for a bad pool, a normal pool, a NULL id or an
 * index beyond the pool's entries.
 */
ZIL_API uint32_t zil_idm_index_to_id(zil_idm_pool_hdl pool, uint32_t index, zil_idm_id *id);

/*
 * count  receives the number of identifiers in use
 * Returns: 0; 0xA0000016 for a bad pool or a NULL count.
 */
ZIL_API uint32_t zil_idm_get_count(zil_idm_pool_hdl pool, uint32_t *count);

/*
 * Walk a pool: find the next entry in use and not withdrawn after id, in
 * page and slot order, and retain its context.
 *
 * Start with id 0 and pass each identifier found to the next call; entries
 * may be got, withdrawn and released between calls.
 * next_id  receives the identifier found; 0 at the end
 * Returns: the retained context; NULL at the end, for a bad pool or a NULL
 * next_id.
 */
ZIL_API void *zil_idm_lookup_next_and_retain(zil_idm_pool_hdl pool, zil_idm_id id,
                                             zil_idm_id *next_id);

/*
 * Walk a stable pool as zil_idm_lookup_next_and_retain does, without
 * retaining: the caller must know that the contexts stay alive.
 *
 * Returns: the context; NULL at the end, for a bad pool, a normal pool or a
 * NULL next_id (next_id then receives 0).
 */
ZIL_API void *zil_idm_get_next_id(zil_idm_pool_hdl pool, zil_idm_id id, zil_idm_id *next_id);

ZIL_END_DECLS

#endif /* ZIL_IDM_H */
