/*
 * zil_rbtree.h - augmented red-black tree: ordered map, threaded list and
 * interval tree over nodes that the caller allocates.
 *
 * Each node carries a key, in-order next and prev links, its subtree's size
 * and a summary of its subtree (the largest key; for intervals the smallest
 * start and the largest end). Keys come in three modes: unsigned 32-bit keys
 * (the default), 64-bit keys ordered and summarised by two callbacks
 * (zil_rbtree_non_32bit), and intervals of 16-bit numbers
 * (zil_rbtree_int_insert). Equal keys are allowed and kept in insert order.
 *
 * Conventions:
 * - Nodes are allocated by the caller with malloc (trimming gives free nodes
 *   back with free); the caller may place its own data after the node.
 * - A deleted node goes to the tree's free list; the caller takes it back
 *   with zil_rbtree_get_free_node or lets zil_rbtree_trim_free_list free it.
 *   A protected node (zil_rbtree_node_protect) stays on the free list,
 *   valid, until it is unprotected.
 * - Nothing locks. All trees share one sentinel node and the printer keeps
 *   process-wide state: the callers serialise every red-black tree call of
 *   the process, on any tree.
 * - Diagnostics (zil_rbtree_valid, _print, _stats) write to standard output.
 */
#ifndef ZIL_RBTREE_H
#define ZIL_RBTREE_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* A tree node; every field belongs to the tree while the node is in it or on its free list. */
typedef struct zil_rbtree_node {
  struct zil_rbtree_node *parent;    /* the sentinel for the root */
  struct zil_rbtree_node *left;      /* the sentinel when none */
  struct zil_rbtree_node *right;     /* the sentinel when none */
  struct zil_rbtree_node *free_link; /* next on the free list; the sentinel while not on it */
  struct zil_rbtree_node *next;      /* in-order successor, NULL for the last node */
  struct zil_rbtree_node *prev;      /* in-order predecessor, NULL for the first node */
  uint32_t key_low;      /* 32-bit key or low word; interval: start << 16 | end */
  uint32_t key_high;     /* high word of a 64-bit key */
  uint32_t summary_low;  /* largest key of the subtree; interval: smallest start << 16 | largest end */
  uint32_t summary_high; /* high word of the 64-bit summary */
  uint32_t size;         /* nodes in the subtree, this one included */
  uint32_t colour;       /* 1 black, 0 red */
  uint16_t protect;      /* 0: not protected */
} zil_rbtree_node;

typedef struct zil_rbtree zil_rbtree;

/* Writes the text of a key into buffer (at least 81 bytes). */
typedef void (*zil_rbtree_key_print_fn)(char *buffer, uint32_t key_low, uint32_t key_high);
/* 64-bit mode: stores the larger of a and b in out[0] (low) and out[1] (high). */
typedef void (*zil_rbtree_key_max_fn)(uint32_t out[2], uint32_t a_low, uint32_t a_high,
                                      uint32_t b_low, uint32_t b_high);
/* 64-bit mode: below 0, 0 or above 0 as a is smaller than, equal to or larger than b. */
typedef int32_t (*zil_rbtree_key_compare_fn)(uint32_t a_low, uint32_t a_high, uint32_t b_low,
                                             uint32_t b_high);
/* Iteration callback; for _til_false, 0 stops the iteration. */
typedef uint32_t (*zil_rbtree_node_fn)(zil_rbtree_node *node, uintptr_t arg);

/*
 * Create an empty tree in 32-bit mode. The names are not copied and must
 * outlive the tree; name1 heads the fault lines of zil_rbtree_print.
 *
 * owner        a word of the caller's, not used
 * print        key print function; NULL: zil_rbtree_key_print_ulong
 * Returns: the tree; NULL when owner, name1 or name2 is 0, or on no memory.
 */
ZIL_API zil_rbtree *zil_rbtree_create(uint32_t owner, const char *name1, const char *name2,
                                      zil_rbtree_key_print_fn print);

/* Switch an empty tree to 64-bit keys. Returns: the tree; NULL for a NULL tree or callback. */
ZIL_API zil_rbtree *zil_rbtree_non_32bit(zil_rbtree *tree, zil_rbtree_key_max_fn max,
                                         zil_rbtree_key_compare_fn compare);

/*
 * Insert a node with a key (high word used in 64-bit mode only). The node
 * must not be in a tree. Equal keys go after the ones already there.
 *
 * Returns: the node; NULL for a NULL tree or node.
 */
ZIL_API zil_rbtree_node *zil_rbtree_insert(uint32_t key_low, uint32_t key_high, zil_rbtree *tree,
                                           zil_rbtree_node *node);

/* Insert the interval [start, end] (end 0: [start, start]), ordered by start. Returns: as zil_rbtree_insert. */
ZIL_API zil_rbtree_node *zil_rbtree_int_insert(uint16_t start, uint16_t end, zil_rbtree *tree,
                                               zil_rbtree_node *node);

/* Take a node out of the tree and put it on the free list; its key and protection stay. */
ZIL_API void zil_rbtree_delete(zil_rbtree *tree, zil_rbtree_node *node);

/*
 * Returns: a node with an equal key, or NULL. Of a run of equal keys, the
 * first met on the way down answers, or its in-order neighbour when a child
 * of it holds the same key. Counted as a keyed request in the statistics.
 */
ZIL_API zil_rbtree_node *zil_rbtree_search(zil_rbtree *tree, uint32_t key_low, uint32_t key_high);
/* Returns: the first node met with an equal key, else the one with the smallest key above it, or NULL. */
ZIL_API zil_rbtree_node *zil_rbtree_lexi_node(zil_rbtree *tree, uint32_t key_low,
                                              uint32_t key_high);
/* Returns: the first node met with an equal key, else the one with the largest key below it, or NULL. */
ZIL_API zil_rbtree_node *zil_rbtree_best_node(zil_rbtree *tree, uint32_t key_low,
                                              uint32_t key_high);
/* Returns: a node whose interval overlaps the query (start << 16 | end), or NULL. */
ZIL_API zil_rbtree_node *zil_rbtree_int_search(zil_rbtree *tree, uint32_t query);

/* Returns: the node with the smallest key; NULL for an empty or NULL tree. */
ZIL_API zil_rbtree_node *zil_rbtree_first_node(zil_rbtree *tree);
/* Returns: the node's next link; NULL for NULL. */
ZIL_API zil_rbtree_node *zil_rbtree_next_node(zil_rbtree_node *node);

/*
 * Call fn for every node in key order. With protect not 0, fn may delete
 * the node it is given: the next node is found and protected first.
 *
 * Returns: 1.
 */
ZIL_API uint32_t zil_rbtree_for_each_node(zil_rbtree_node_fn fn, uintptr_t arg, zil_rbtree *tree,
                                          uint32_t protect);

/*
 * As zil_rbtree_for_each_node from start (NULL: the first node), stopping
 * when fn returns 0.
 *
 * Returns: 0 when fn stopped it; 1 otherwise.
 */
ZIL_API uint32_t zil_rbtree_for_each_node_til_false(zil_rbtree_node_fn fn, uintptr_t arg,
                                                    zil_rbtree *tree, zil_rbtree_node *start,
                                                    uint32_t protect);

/* on: protect count + 1; off: - 1 unless 0. Returns: 1 while the count is not 0. */
ZIL_API uint32_t zil_rbtree_node_protect(zil_rbtree_node *node, uint32_t on);
/* Returns: 1 when the node is protected. */
ZIL_API uint32_t zil_rbtree_node_protected(const zil_rbtree_node *node);

/* Take the first unprotected node off the free list. Returns: it, or NULL. */
ZIL_API zil_rbtree_node *zil_rbtree_get_free_node(zil_rbtree *tree);
/* Returns: 1 when node is on the tree's free list, else 0. */
ZIL_API uint32_t zil_rbtree_node_deleted(zil_rbtree *tree, const zil_rbtree_node *node);
/* Returns: unprotected nodes on the free list; 0 for NULL. */
ZIL_API uint32_t zil_rbtree_released_node_count(zil_rbtree *tree);
/* Returns: nodes on the free list; 0 for NULL. */
ZIL_API uint32_t zil_rbtree_free_node_count(zil_rbtree *tree);

/* free() every unprotected node on the free list. Returns: 1 when protected nodes stay on it, else 0. */
ZIL_API uint32_t zil_rbtree_trim_free_list(zil_rbtree *tree);

/*
 * Delete every node and trim the free list; the nodes the caller did not
 * take back are freed.
 *
 * Returns: NULL when the tree is gone; the tree when protected nodes stay
 * on its free list (call again once they are unprotected).
 */
ZIL_API zil_rbtree *zil_rbtree_destroy(zil_rbtree *tree);

/* Returns: nodes in the tree; -1 for NULL. */
ZIL_API int32_t zil_rbtree_get_size(zil_rbtree *tree);

/* The default compare: unsigned 32-bit compare of the low words; -1, 0 or 1. */
ZIL_API int32_t zil_rbtree_key_compare_ulong(uint32_t a_low, uint32_t a_high, uint32_t b_low,
                                             uint32_t b_high);
/* Stores the larger of the unsigned 64-bit values a and b. */
ZIL_API void zil_rbtree_key_max_ulonglong(uint32_t out[2], uint32_t a_low, uint32_t a_high,
                                          uint32_t b_low, uint32_t b_high);
/* Unsigned 64-bit compare: 0 equal, 1 a larger, -1 a smaller. */
ZIL_API int32_t zil_rbtree_key_compare_ulonglong(uint32_t a_low, uint32_t a_high, uint32_t b_low,
                                                 uint32_t b_high);

/* ---- checks, printing and statistics ---- */

/*
 * Turn the structure check around every insert and delete on (on not 0) or
 * off; its result is only recorded as the tree's last error.
 */
ZIL_API void zil_rbtree_set_debug_flag(zil_rbtree *tree, uint32_t on);

/*
 * Check the whole structure.
 *
 * Returns: 1 when sound; 0 with the message of the first failed check
 * recorded as the last error (see zil_rbtree_stats); 0 for NULL.
 */
ZIL_API uint32_t zil_rbtree_valid(zil_rbtree *tree);

/* Print the structure with fault lines; call with the root (or NULL for it) and depth 0. */
ZIL_API void zil_rbtree_print(zil_rbtree_node *node, uint32_t depth, zil_rbtree *tree);

/* Print the statistics, headed by label. */
ZIL_API void zil_rbtree_stats(zil_rbtree *tree, const char *label);

/* Write "#<key>, <8 hex digits>" (at most 22 bytes). */
ZIL_API void zil_rbtree_key_print_ulong(char *buffer, uint32_t key);
/* Write "#<high>#<low>, <16 hex digits>" (at most 81 bytes). */
ZIL_API void zil_rbtree_key_print_ulonglong(char *buffer, uint32_t low, uint32_t high);

ZIL_END_DECLS

#endif /* ZIL_RBTREE_H */
