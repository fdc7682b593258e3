/*
 * zil_mem.h - tracked memory and element pools.
 *
 * Every block of the library is charged to one of sixteen memory types, so
 * that the host's memory tracker reports per-type usage of the library as
 * one component ("zillib library", id 1043). Applications may allocate under
 * memory-type names of their own after morv_named_init().
 *
 * Allocation failures are reported as NULL; nothing here traces. The typed
 * allocation entries take no lock of their own and may be called from any
 * thread. An element pool is thread-safe only when created with
 * ZIL_MEM_CHUNK_LOCKED; otherwise its owner serialises every call.
 */
#ifndef ZIL_MEM_H
#define ZIL_MEM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Memory types, in the order they are registered with the tracker. */
enum zil_mem_type {
  ZIL_MEM_BASE = 0,
  ZIL_MEM_UTILS = 1,
  ZIL_MEM_ZDM = 2,
  ZIL_MEM_ZDT = 3,
  ZIL_MEM_TIMER = 4,
  ZIL_MEM_IPC = 5,
  ZIL_MEM_INTF = 6,
  ZIL_MEM_PAK = 7,
  ZIL_MEM_VRF = 8,
  ZIL_MEM_ADDR = 9,
  ZIL_MEM_THREAD = 10,
  ZIL_MEM_HA = 11,
  ZIL_MEM_TEST = 12,
  ZIL_MEM_RTG = 13,
  ZIL_MEM_ASYNC = 14,
  ZIL_MEM_PLC = 15,
  ZIL_MEM_TYPE_COUNT = 16
};

/* The library's identity at the memory tracker. */
#define ZIL_MEM_LIBRARY_ID 1043u
#define ZIL_MEM_LIBRARY_NAME "zillib library"

/*
 * Allocate a block charged to one of the library's memory types.
 *
 * size  bytes wanted
 * type  a zil_mem_type, 0..15
 * Returns: the block (contents undefined); NULL for a size of 0, a type
 * above 15, or no memory.
 */
ZIL_API void *_zil_named_tmalloc(uint32_t size, uint32_t type);

/*
 * Allocate a zero-filled block of count x size bytes charged to a memory type.
 *
 * count  number of elements
 * size   bytes of one element
 * type   a zil_mem_type, 0..15
 * Returns: the block; NULL for a count or size of 0, a product that does
 * not fit 32 bits, a type above 15, or no memory.
 */
ZIL_API void *_zil_named_tcalloc(uint32_t count, uint32_t size, uint32_t type);

/*
 * Free a block of the typed allocation entries, or one that
 * zil_named_realloc() took from the system allocator.
 *
 * p  the block; NULL is ignored
 */
ZIL_API void zil_named_free(void *p);

/*
 * Resize a block, keeping its memory type and contents up to the smaller size.
 *
 * p     the block; NULL gives a new block from the system allocator,
 *       charged to no type (zil_named_free() and this call take it back)
 * size  the new size; 0 frees p
 * Returns: the resized block; NULL for a size of 0, or on failure (p is
 * then unchanged and still owned by the caller).
 */
ZIL_API void *zil_named_realloc(void *p, uint32_t size);

/*
 * Register the library's sixteen memory types with the tracker, under
 * ZIL_MEM_LIBRARY_NAME and ZIL_MEM_LIBRARY_ID. The host process calls this
 * once at start; allocations do not depend on it.
 *
 * Returns: 0; 0xA0000072 when it ran before in this process (also after
 * _zil_named_uninit()).
 */
ZIL_API uint32_t _zil_named_init(void);

/*
 * Deregister the library from the tracker; blocks still out stay valid.
 *
 * Returns: 0.
 */
ZIL_API uint32_t _zil_named_uninit(void);

/* Call-site type word of a client-named allocation before its first use. */
#define ZIL_NAMED_TYPE_UNSET 0xFFFFFFFFu

/*
 * Start the application's own memory-type registry. The application calls
 * this once, before its first client-named allocation. The registry's
 * component is registered with the tracker under service_id and the
 * service's name at the system manager (cut to 31 characters; "zillib"
 * when the system manager does not know the service), with capacity type
 * slots that are named in order of first use and never reused.
 *
 * service_id  the application's service id at the system manager
 * capacity    number of type names, 0..128
 * Returns: 0; 0xA0000016 when capacity exceeds 128 (nothing changes).
 */
ZIL_API uint32_t morv_named_init(uint32_t service_id, uint32_t capacity);

/*
 * Allocate a block charged to one of the application's type names.
 * Thread-safe: one mutex guards the registry.
 *
 * size       bytes wanted
 * type_name  the type's name, at most 63 characters
 * type_word  the call site's static word, ZIL_NAMED_TYPE_UNSET until the
 *            first allocation stores the name's slot in it; later calls
 *            charge that slot
 * Returns: the block (contents undefined); NULL for a size of 0, a NULL
 * name or word, a name longer than 63 characters, a new name when every
 * slot is taken (or the capacity is 0), or no memory.
 */
ZIL_API void *zil_named_malloc_(uint32_t size, const char *type_name, uint32_t *type_word);

/*
 * As zil_named_malloc_() for a zero-filled block of count x size bytes.
 *
 * Returns: the block; NULL as zil_named_malloc_(), and for a count or size
 * of 0 or a product that does not fit 32 bits.
 */
ZIL_API void *zil_named_calloc_(uint32_t count, uint32_t size, const char *type_name,
                                uint32_t *type_word);

/* Element-pool flags; other bits are accepted and have no effect. */
#define ZIL_MEM_CHUNK_GROW 0x001u     /* may hand out more than its count */
#define ZIL_MEM_CHUNK_ZEROED 0x100u   /* elements are handed out zero-filled */
#define ZIL_MEM_CHUNK_LOCKED 0x200u   /* every call takes the pool's mutex */
#define ZIL_MEM_CHUNK_UNLOCKED 0x400u /* accepted, no effect; refused with LOCKED */

/*
 * Element pool: fixed-size records over the host's slab allocator. Every
 * call on a NULL handle or element refuses (NULL or 0) and changes nothing.
 */
typedef struct zil_mem_chunk *zil_mem_chunk_hdl;

/*
 * Create an element pool of count elements of element_size bytes. The
 * handle is a tracked block of type ZIL_MEM_BASE.
 *
 * element_size  bytes of one element, at least 1
 * count         elements the pool hands out at most (unless it may grow), 1..65534
 * flags         ZIL_MEM_CHUNK_ bits
 * must_be_zero  reserved: a non-zero value is refused
 * unused        ignored (callers pass 0, 4 or 8)
 * name          the pool's name at the slab allocator, or NULL ("unknown")
 * Returns: the handle; NULL for a size of 0, a count outside 1..65534,
 * both LOCKED and UNLOCKED, a non-zero must_be_zero, or no memory.
 */
ZIL_API zil_mem_chunk_hdl zil_mem_chunk_create(uint32_t element_size, uint32_t count,
                                               uint32_t flags, uint32_t must_be_zero,
                                               uint32_t unused, const char *name);

/*
 * Take an element, zero-filled when the pool was created ZIL_MEM_CHUNK_ZEROED.
 *
 * Returns: the element; NULL when the pool has count elements out and may
 * not grow, on no memory, or for a NULL handle.
 */
ZIL_API void *zil_mem_chunk_malloc(zil_mem_chunk_hdl chunk);

/*
 * Give an element back. An element of another pool of the same element
 * size is passed to this pool's slab allocator unchanged.
 *
 * Returns: the slab allocator's result of the free, passed through; 0 for a
 * NULL handle or element.
 */
ZIL_API uint32_t zil_mem_chunk_free(zil_mem_chunk_hdl chunk, void *element);

/*
 * Destroy a pool that has no element out and free its handle; a pool with
 * elements out is left intact and usable.
 *
 * Returns: non-zero when destroyed (the handle is gone); 0 when elements are
 * out, or for NULL.
 */
ZIL_API uint32_t zil_mem_chunk_destroy(zil_mem_chunk_hdl chunk);

/* Returns: 1 when no element of the pool is out; 0 otherwise and for NULL. */
ZIL_API uint32_t zil_mem_chunk_is_destroyable(zil_mem_chunk_hdl chunk);

/*
 * Ask the slab allocator to lock an element; what a lock means is the
 * slab allocator's.
 *
 * Returns: 1; 0 for a NULL handle or element.
 */
ZIL_API uint32_t zil_mem_chunk_lock(zil_mem_chunk_hdl chunk, void *element);

/* Returns: the slab allocator's 16-bit reference count of the element plus 1; 0 for NULL. */
ZIL_API uint32_t zil_mem_chunk_refcount(zil_mem_chunk_hdl chunk, void *element);

/* Returns: the host slab pool behind the handle; 0 for NULL. */
ZIL_API uintptr_t zil_mem_chunk_hdl_to_slab_morv(zil_mem_chunk_hdl chunk);

ZIL_END_DECLS

#endif /* ZIL_MEM_H */
