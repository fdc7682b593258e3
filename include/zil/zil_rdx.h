/*
 * zil_rdx.h - radix tree of prefixes with longest-prefix match.
 *
 * A zil_rdx_tree stores prefixes, each a key of the tree's fixed length in
 * bits (usually an address) and a prefix length, with one user word each.
 * It answers exact and longest-prefix lookups, steps through the prefixes in
 * order and walks the whole tree, the prefixes under a given one, or those
 * above it. Bit i of a key is bit 7 - (i mod 8) of byte i / 8: keys compare
 * as bit strings from the most significant bit of their first byte.
 *
 * Conventions:
 * - Results are 0 or 0xA0000000 plus an errno value: 0xA0000016 invalid
 *   argument or not found, 0xA0000011 already present, 0xA000000C no
 *   memory; entries list their own codes. A refused call changes nothing.
 * - A key buffer the caller passes or receives holds key length / 8 bytes;
 *   exactly that many are read or written.
 * - User data is one word (it may hold an address); 0 is reserved for
 *   "no prefix" and is refused at insert and update.
 * - Nothing locks: the owner serialises every call on a tree. Callbacks run
 *   on the calling thread, inside the walk that calls them, and may insert,
 *   update and delete on the same tree: a prefix deleted during a walk is
 *   never visited afterwards and the walk's position stays valid. Prefixes
 *   inserted during a walk may or may not be visited.
 * - Orders: the ascending order lists a prefix before every longer prefix
 *   that it covers and the 0 side before the 1 side; the descending order is
 *   the same with the 1 side first. Walks visit in post-order: the 0 side,
 *   the 1 side, then the node, so longer prefixes come before the prefixes
 *   that cover them.
 */
#ifndef ZIL_RDX_H
#define ZIL_RDX_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

typedef struct zil_rdx_tree zil_rdx_tree;

/* A key record: one stored key, shared by the node that owns it and the branch nodes above. */
typedef struct zil_rdx_entry zil_rdx_entry;

/* Called with a key record when its last reference goes, just before it is freed. */
typedef void (*zil_rdx_aux_destructor_fn)(zil_rdx_entry *entry);

/* Walk callback: non-zero stops the walk. */
typedef uint32_t (*zil_rdx_walk_fn)(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                    uintptr_t user_data, uintptr_t arg);

/*
 * Walk condition: 0 means the walk does not descend below this node. It is
 * asked at every node that has a key record, branch nodes included (with the
 * borrowed key, its prefix length and user data 0).
 */
typedef uint32_t (*zil_rdx_cond_fn)(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                    uintptr_t user_data, uintptr_t cond_arg, uintptr_t arg);

#define ZIL_RDX_CHUNK_NAME_SIZE 32u
#define ZIL_RDX_MIN_CHUNK_STEP 64u
#define ZIL_RDX_MAX_KEY_BITS 128u

/* Tree attributes; fill with the attribute functions below. */
typedef struct zil_rdx_tree_attr {
  uint32_t key_bits;                        /* key length in bits, a multiple of 8; default 32 */
  zil_rdx_aux_destructor_fn aux_destructor; /* default zil_rdx_default_aux_destructor */
  uint32_t chunk_step;                      /* node pool step, at least 64; default 64 */
  char chunk_name[ZIL_RDX_CHUNK_NAME_SIZE]; /* node pool name; default "ZIL_RTREE" */
  uint8_t key_bytes;                        /* key_bits / 8; default 4 */
} zil_rdx_tree_attr;

/* The default aux destructor: does nothing. */
ZIL_API void zil_rdx_default_aux_destructor(zil_rdx_entry *entry);

/* Set every default: 32 bits, default destructor, step 64, "ZIL_RTREE". Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_rdx_tree_attr_init(zil_rdx_tree_attr *attr);

/*
 * Set every field at once; each refused field keeps its value.
 *
 * bits         key length: 0 means 32; otherwise a multiple of 8
 * destructor   NULL sets the default
 * step         node pool step, at least 64
 * name         node pool name, copied with sstrncpy bounded by name_len
 * name_len     1..32, the terminator included
 * Returns: 0 when every field was accepted; 0xA0000016 when bits or step
 * was refused, or at once (nothing set) for a NULL attr or name or a
 * name_len of 0 or above 32.
 */
ZIL_API uint32_t zil_rdx_tree_attr_user_init(zil_rdx_tree_attr *attr, uint32_t bits,
                                             zil_rdx_aux_destructor_fn destructor, uint32_t step,
                                             const char *name, uint32_t name_len);

/* Set the key length. Returns: 0; 0xA0000016 for NULL or bits not a multiple of 8. */
ZIL_API uint32_t zil_rdx_tree_attr_set_keylen(zil_rdx_tree_attr *attr, uint32_t bits);
/* Returns: 0 and *bits set; 0xA0000016 for a NULL argument. */
ZIL_API uint32_t zil_rdx_tree_attr_get_keylen(const zil_rdx_tree_attr *attr, uint32_t *bits);
/* Returns: 0; 0xA0000016 for a NULL argument. */
ZIL_API uint32_t zil_rdx_tree_attr_set_aux_destructor(zil_rdx_tree_attr *attr,
                                                      zil_rdx_aux_destructor_fn destructor);
/* Returns: 0; 0xA0000016 for NULL or a step below 64. */
ZIL_API uint32_t zil_rdx_tree_attr_set_chunk_size(zil_rdx_tree_attr *attr, uint32_t step);
/* Returns: 0 and *step set; 0xA0000016 for a NULL argument. */
ZIL_API uint32_t zil_rdx_tree_attr_get_chunk_size(const zil_rdx_tree_attr *attr, uint32_t *step);
/* Copy the pool name in (sstrncpy, len bounds it). Returns: 0; 0xA0000016 for NULL or len 0 or above 32. */
ZIL_API uint32_t zil_rdx_tree_attr_set_chunk_name(zil_rdx_tree_attr *attr, const char *name,
                                                  uint32_t len);
/* Copy the pool name out (sstrncpy, len bounds it). Returns: 0; 0xA0000016 for NULL or len 0 or above 32. */
ZIL_API uint32_t zil_rdx_tree_attr_get_chunk_name(const zil_rdx_tree_attr *attr, char *buffer,
                                                  uint32_t len);

/*
 * Create an empty tree.
 *
 * out   receives the tree
 * attr  NULL: 32-bit keys, default destructor, step 64, pool "ZIL RTREE"
 * Returns: 0 and *out set; 0xA0000016 for a NULL out or a key length above
 * 128; 0xA000000C when memory or the node pool cannot be had (nothing is
 * left allocated).
 */
ZIL_API uint32_t zil_rdx_tree_create(zil_rdx_tree **out, const zil_rdx_tree_attr *attr);

/*
 * Destroy an empty tree. The caller's pointer is not cleared.
 *
 * Returns: 0; 0xA0000016 for NULL or when the tree still holds a prefix.
 */
ZIL_API uint32_t zil_rdx_tree_destroy(zil_rdx_tree **tree);

/*
 * Store a prefix with its user data.
 *
 * Returns: 0; 0xA0000016 for a NULL tree or key, user data 0 or a prefix
 * length above the key length; 0xA0000011 when the prefix is present;
 * 0xA000000C when its key record cannot be allocated; 0xA0000020 when a
 * node cannot be allocated. A failed insert leaves the tree as it was.
 */
ZIL_API uint32_t zil_rdx_insert(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                uintptr_t user_data);

/*
 * Replace the user data of a stored prefix, in place.
 *
 * create  not 0: a missing prefix is inserted with user_data
 * old     receives the previous user data (0 when the prefix was missing)
 * Returns: 0; 0xA0000016 for a NULL argument, user data 0, a prefix length
 * above the key length, or a missing prefix with create 0; 0xA000000C when
 * a missing prefix cannot be inserted for lack of memory. A stored prefix
 * is never lost by a failed update.
 */
ZIL_API uint32_t zil_rdx_update(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                uintptr_t user_data, uint32_t create, uintptr_t *old);

/*
 * Remove a prefix. During a walk the node that the walk stands on is only
 * marked and goes when the walk leaves it; the prefix is gone at once.
 *
 * Returns: 0 and *user_data set; 0xA0000016 (*user_data = 0) when absent,
 * or for a NULL argument.
 */
ZIL_API uint32_t zil_rdx_delete(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                uintptr_t *user_data);

/* Returns: 0 when exactly this prefix is stored; else 0xA0000016. */
ZIL_API uint32_t zil_rdx_get_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len);

/*
 * Exact lookup.
 *
 * Returns: 0 and *user_data set; 0xA0000016 with *user_data = 0 when the
 * prefix is absent; 0xA0000016 without writing for a NULL argument.
 */
ZIL_API uint32_t zil_rdx_search_exact(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                      uintptr_t *user_data);

/*
 * Longest-prefix match: the longest stored prefix whose length is at most
 * prefix_len and whose bits agree with key.
 *
 * found_key  receives its key (key length / 8 bytes)
 * found_len  receives its prefix length
 * Returns: 0; 0xA0000016 (*user_data = 0) when none covers the key, or for
 * a NULL argument.
 */
ZIL_API uint32_t zil_rdx_search(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                void *found_key, uint32_t *found_len, uintptr_t *user_data);

/* The first prefix in ascending order. Returns: 0; 0xA0000016 for a NULL argument or an empty tree. */
ZIL_API uint32_t zil_rdx_first_node(zil_rdx_tree *tree, void *key, uint32_t *prefix_len,
                                    uintptr_t *user_data);

/* The first prefix in descending order. Returns: 0; 0xA0000020 for a NULL argument; 0xA0000011 for an empty tree. */
ZIL_API uint32_t zil_rdx_last_node(zil_rdx_tree *tree, void *key, uint32_t *prefix_len,
                                   uintptr_t *user_data);

/*
 * The stored prefix that follows (key, prefix_len) in ascending order;
 * (key, prefix_len) need not be stored.
 *
 * Returns: 0; 0xA0000016 for a NULL argument, a prefix length above the key
 * length, or when none follows.
 */
ZIL_API uint32_t zil_rdx_key_next_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                       void *next_key, uint32_t *next_len, uintptr_t *user_data);
/* The same in descending order. */
ZIL_API uint32_t zil_rdx_key_previous_node(zil_rdx_tree *tree, const void *key,
                                           uint32_t prefix_len, void *prev_key,
                                           uint32_t *prev_len, uintptr_t *user_data);
/* The same as zil_rdx_key_next_node. */
ZIL_API uint32_t zil_rdx_next_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                   void *next_key, uint32_t *next_len, uintptr_t *user_data);
/* The same as zil_rdx_key_previous_node. */
ZIL_API uint32_t zil_rdx_previous_node(zil_rdx_tree *tree, const void *key, uint32_t prefix_len,
                                       void *prev_key, uint32_t *prev_len, uintptr_t *user_data);

/* Walk flags: bit 0 or bit 1 lets the scheduler suspend the caller after each node. */
#define ZIL_RDX_WALK_SUSPEND 0x3u

/*
 * Post-order walk of every stored prefix.
 *
 * Returns: the first non-zero result of fn; 0; 0xA0000016 for a NULL tree or fn.
 */
ZIL_API uint32_t zil_rdx_tree_walk(zil_rdx_tree *tree, uint32_t flags, zil_rdx_walk_fn fn,
                                   uintptr_t arg);

/*
 * As zil_rdx_tree_walk, but the subtree below a node is skipped when cond
 * gives 0 for it (the node itself is still visited when it holds a prefix).
 */
ZIL_API uint32_t zil_rdx_tree_walk_cond(zil_rdx_tree *tree, uint32_t flags, zil_rdx_walk_fn fn,
                                        uintptr_t cond_arg, zil_rdx_cond_fn cond, uintptr_t arg);

/*
 * Post-order walk of the stored prefixes that (key, prefix_len) covers,
 * itself included.
 *
 * Returns: 0; 0xA0000016 when fn stopped the walk, or for a NULL argument
 * or a prefix length above the key length; 0xA0000002 when no start node is found.
 */
ZIL_API uint32_t zil_rdx_subtree_walk(zil_rdx_tree *tree, uint32_t flags, const void *key,
                                      uint32_t prefix_len, zil_rdx_walk_fn fn, uintptr_t arg);

/* As zil_rdx_subtree_walk, with the condition of zil_rdx_tree_walk_cond. */
ZIL_API uint32_t zil_rdx_subtree_walk_cond(zil_rdx_tree *tree, uint32_t flags, const void *key,
                                           uint32_t prefix_len, zil_rdx_walk_fn fn,
                                           uintptr_t cond_arg, zil_rdx_cond_fn cond,
                                           uintptr_t arg);

/*
 * Call fn for every stored prefix that covers (key, prefix_len), from the
 * longest to the shortest. flags is not used.
 *
 * Returns: 0; 0xA0000016 when fn stopped the walk, or for a NULL argument
 * or a prefix length above the key length.
 */
ZIL_API uint32_t zil_rdx_tree_walk_reverse(zil_rdx_tree *tree, uint32_t flags, const void *key,
                                           uint32_t prefix_len, zil_rdx_walk_fn fn,
                                           uintptr_t arg);

/* Returns: the key copy of a key record (key length / 8 bytes); NULL for NULL. */
ZIL_API const void *rdx_get_key(const zil_rdx_entry *entry);

/* Returns: 0 and *prefix_len set; 0xA0000016 for a NULL argument. */
ZIL_API uint32_t rdx_get_key_prefixlen(const zil_rdx_entry *entry, uint32_t *prefix_len);

/*
 * Returns: the user data of the node that owns the key record; 0 when no
 * node owns it any more (its prefix was deleted and branch nodes still
 * borrow it, as in the aux destructor), or for NULL.
 */
ZIL_API uintptr_t rdx_get_user_data(const zil_rdx_entry *entry);

ZIL_END_DECLS

#endif /* ZIL_RDX_H */
