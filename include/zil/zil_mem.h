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
 * Allocate size bytes charged to a memory type.
 * Returns: the block; NULL for size 0, a type above 15, or no memory.
 */
ZIL_API void *_zil_named_tmalloc(uint32_t size, uint32_t type);

/*
 * Allocate count x size zero-filled bytes charged to a memory type.
 * Returns: the block; NULL for a count or size of 0, a product that does not
 * fit 32 bits, a type above 15, or no memory.
 */
ZIL_API void *_zil_named_tcalloc(uint32_t count, uint32_t size, uint32_t type);

/* Free a tracked block (or one from zil_named_realloc(NULL, ...)); NULL is ignored. */
ZIL_API void zil_named_free(void *p);

/*
 * Resize a block, keeping its memory type.
 * p NULL gives a new block from the system allocator, charged to no type;
 * size 0 frees p.
 * Returns: the resized block; NULL on failure (p is then unchanged) or for size 0.
 */
ZIL_API void *zil_named_realloc(void *p, uint32_t size);

/*
 * Register the library's sixteen memory types with the tracker; the host
 * process calls this once at start.
 * Returns: 0; 0xA0000072 when it ran before (also after _zil_named_uninit).
 */
ZIL_API uint32_t _zil_named_init(void);

/* Deregister the library from the tracker. Returns: 0. */
ZIL_API uint32_t _zil_named_uninit(void);

/* Call-site type word of a client-named allocation before its first use. */
#define ZIL_NAMED_TYPE_UNSET 0xFFFFFFFFu

/*
 * Start the application's own memory-type registry: up to capacity names
 * for service service_id, registered with the tracker under the service's
 * name ("zillib" when the system manager does not know it).
 * Returns: 0; 0xA0000016 when capacity exceeds 128.
 */
ZIL_API uint32_t morv_named_init(uint32_t service_id, uint32_t capacity);

/*
 * Allocate size bytes charged to the application's type name.
 *
 * type_word is the call site's static word, ZIL_NAMED_TYPE_UNSET until the
 * first allocation stores the slot of the name in it.
 * Returns: the block; NULL for size 0, a NULL name or word, a name longer
 * than 63 characters, a full registry, or no memory.
 */
ZIL_API void *zil_named_malloc_(uint32_t size, const char *type_name, uint32_t *type_word);

/* As zil_named_malloc_ for count x size zero-filled bytes (NULL when the product overflows). */
ZIL_API void *zil_named_calloc_(uint32_t count, uint32_t size, const char *type_name,
                                uint32_t *type_word);

/* Element-pool flags. */
#define ZIL_MEM_CHUNK_GROW 0x001u     /* may hand out more than its count */
#define ZIL_MEM_CHUNK_ZEROED 0x100u   /* elements are handed out zero-filled */
#define ZIL_MEM_CHUNK_LOCKED 0x200u   /* every call takes the pool's mutex */
#define ZIL_MEM_CHUNK_UNLOCKED 0x400u /* accepted, no effect; refused with LOCKED */

/* Element pool: fixed-size records over the host's slab allocator. */
typedef struct zil_mem_chunk *zil_mem_chunk_hdl;

/*
 * Create an element pool of count elements of element_size bytes.
 *
 * must_be_zero  reserved: a non-zero value is refused
 * unused        ignored (callers pass 0, 4 or 8)
 * name          the pool's name at the slab allocator, or NULL ("unknown")
 * Returns: the handle; NULL for a size of 0, a count outside 1..65534, both
 * LOCKED and UNLOCKED, a non-zero must_be_zero, or no memory.
 */
ZIL_API zil_mem_chunk_hdl zil_mem_chunk_create(uint32_t element_size, uint32_t count,
                                               uint32_t flags, uint32_t must_be_zero,
                                               uint32_t unused, const char *name);

/* Take an element. Returns: the element; NULL when the pool is at its count and may not grow. */
ZIL_API void *zil_mem_chunk_malloc(zil_mem_chunk_hdl chunk);

/* Give an element back. Returns: the slab allocator's result; 0 for a NULL argument. */
ZIL_API uint32_t zil_mem_chunk_free(zil_mem_chunk_hdl chunk, void *element);

/*
 * Destroy a pool that has no element out; the handle is freed.
 * Returns: non-zero when destroyed; 0 when elements are out (nothing changes).
 */
ZIL_API uint32_t zil_mem_chunk_destroy(zil_mem_chunk_hdl chunk);

/* Returns: 1 when no element of the pool is out; 0 otherwise and for NULL. */
ZIL_API uint32_t zil_mem_chunk_is_destroyable(zil_mem_chunk_hdl chunk);

/* Ask the slab allocator to lock an element. Returns: 1; 0 for a NULL argument. */
ZIL_API uint32_t zil_mem_chunk_lock(zil_mem_chunk_hdl chunk, void *element);

/* Returns: the slab allocator's 16-bit reference count of the element plus 1; 0 for NULL. */
ZIL_API uint32_t zil_mem_chunk_refcount(zil_mem_chunk_hdl chunk, void *element);

/* Returns: the host slab pool behind the handle; 0 for NULL. */
ZIL_API uintptr_t zil_mem_chunk_hdl_to_slab_morv(zil_mem_chunk_hdl chunk);

ZIL_END_DECLS

#endif /* ZIL_MEM_H */
