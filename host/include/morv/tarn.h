/*
 * tarn.h - host AVL library: intrusive height-balanced binary search trees.
 *
 * Every object that goes into a tree begins with a tarn_node; the library
 * links nodes and never allocates, copies or frees them. A tree orders its
 * nodes with the comparator given to tarn_init and holds no two nodes that
 * compare equal:
 *
 *   compare(a, b) is 0 when a and b are equal, 1 when a sorts after b and
 *   any other value (2 by convention) when a sorts before b.
 *
 * The library always passes the key, or the node being inserted, as a and a
 * node of the tree as b. A key is any record the comparator can read; it need
 * not be in the tree. Nothing here locks: the owner serialises every call on
 * one tree, stepping included, and a node's words belong to the library
 * while the node is in a tree.
 */
#ifndef MORV_TARN_H
#define MORV_TARN_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

typedef uint32_t (*tarn_compare_fn)(const void *a, const void *b);

/*
 * The first field of every object in a tree. The library writes only these
 * four fields, never the node as a whole, so whatever the owner keeps right
 * after balance (in the padding on 64-bit hosts) is left alone.
 */
typedef struct tarn_node {
  struct tarn_node *parent;  /* NULL for the root */
  struct tarn_node *link[2]; /* subtrees: TARN_RIGHT of larger keys, TARN_LEFT of smaller */
  int32_t balance;           /* height of right minus height of left: -1, 0 or 1 */
} tarn_node;

#define TARN_RIGHT 0
#define TARN_LEFT 1

/* Tree record, embedded in its owner's record; set up by tarn_init. */
typedef struct tarn_tree {
  tarn_node *root;         /* NULL when empty */
  uint32_t flags;          /* recorded by tarn_init; this host gives it no meaning */
  uint32_t reserved;       /* recorded by tarn_init; this host gives it no meaning */
  tarn_compare_fn compare; /* the tree's order */
  uint32_t spare[3];       /* zeroed by tarn_init */
  uint32_t count;          /* number of nodes */
} tarn_tree;

/* A position for stepping; callers may set node themselves to start from it. */
typedef struct tarn_iterator {
  tarn_node *node; /* current node; NULL before the first step and after the last */
} tarn_iterator;

/*
 * Make an empty tree ordered by compare, recording flags and reserved.
 * Returns: 1; 0 (nothing written) for a NULL tree or compare.
 */
MORV_API int tarn_init(tarn_tree *tree, uint32_t flags, uint32_t reserved, tarn_compare_fn compare);

/*
 * Link node into the tree and rebalance. The node's words are overwritten.
 * Returns: 1; 0 (tree unchanged) when an equal node is in the tree, or for
 * a NULL argument.
 */
MORV_API int tarn_insert(tarn_tree *tree, void *node);

/*
 * Unlink the node equal to key and rebalance. The removed node's words keep
 * stale values.
 * Returns: 1 and *out = the removed node; 0 (*out untouched) when no node is
 * equal to key, or for a NULL argument.
 */
MORV_API int tarn_delete_node(tarn_tree *tree, const void *key, void **out);

/* Returns: 1 and *out = the node equal to key; 0 (*out untouched) when there is none. */
MORV_API int tarn_search_for_node(tarn_tree *tree, const void *key, void **out);

/* Set an iterator before the first node. */
MORV_API void tarn_init_iterator(tarn_tree *tree, tarn_iterator *it);

/* Move the iterator to the smallest node. Returns: it, NULL for an empty tree. */
MORV_API void *tarn_get_first_node(tarn_tree *tree, tarn_iterator *it);

/*
 * Move the iterator to the in-order neighbour of its current node, which
 * must be in the tree.
 * Returns: the new current node; NULL (and the iterator's node NULL) past
 * either end or when the iterator has no current node.
 */
MORV_API void *tarn_get_next_node(tarn_tree *tree, tarn_iterator *it);
MORV_API void *tarn_get_previous_node(tarn_tree *tree, tarn_iterator *it);

/*
 * Search by key, which need not be in the tree.
 * Returns: the smallest node greater than key (next) or the largest node
 * smaller than key (prev); NULL when there is none.
 */
MORV_API void *tarn_get_next_from_node(tarn_tree *tree, const void *key);
MORV_API void *tarn_get_prev_from_node(tarn_tree *tree, const void *key);

MORV_END_DECLS

#endif /* MORV_TARN_H */
