/*
 * zil_avl.h - AVL trees and multi-index AVL trees.
 *
 * zil_avl_tree is an intrusive ordered set: every object begins with a
 * zil_avl_node and is ordered by a comparator of the tree's owner. The tree
 * links and unlinks nodes; it never allocates, copies or frees them, and it
 * holds no two objects that compare equal. Balancing, searching and
 * stepping are the host AVL library's; this layer adds the argument checks,
 * an in-tree ("threaded") mark on every node, walks that a callback can
 * stop, stepping from a key that is not in the tree, searches with a one-off
 * comparator and destruction with a callback per node.
 *
 * zil_wavl_tree keeps one set of objects in N such trees at once (the N
 * indexes, called threads in its messages), each with its own comparator:
 * every object begins with N zil_wavl_node records, node i for index i, so
 * that it can be found, stepped and walked by any of its keys.
 *
 * Conventions:
 * - zil_avl_ and zil_wavl_ calls that report a status return 0 or
 *   0xA0000000 plus an errno value: 0xA0000016 invalid argument,
 *   0xA0000011 an equal object is there (insert) or none is (delete),
 *   0xA000000C no memory, 0xA0000001 already initialised; 0x40000011 is the
 *   informational "not found" of the searches. Calls that return a node or
 *   an object return NULL when they refuse or find nothing.
 * - The comparator: compare(a, b) is 0 when a and b are equal, 1 when a
 *   sorts after b, 2 when a sorts before b. It is given pointers to the
 *   nodes, which are the objects' addresses (in a multi-index tree, node i
 *   of both objects: zil_wavl_normalize gives the objects back). A key for
 *   a search or a step is any record the comparator can read, often a stack
 *   record with only its key fields filled.
 * - Nothing here locks: the owner serialises every call on one tree, whole
 *   walks included. Callbacks run on the calling thread, inside the call
 *   that invokes them, and must not insert into or delete from the tree
 *   being walked (zil_avl_tree_destroy excepted, see there).
 * - The zil_avl_ calls never trace. Every refusal of a zil_wavl_ call is
 *   traced into "zil.gen.buffer.errors" with a tag "WAVL<n>"; the AVL
 *   layer's own answers (an equal object there, none found) are not.
 */
#ifndef ZIL_AVL_H
#define ZIL_AVL_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Returns: 0 when a and b are equal, 1 when a sorts after b, 2 when a sorts before b. */
typedef uint32_t (*zil_avl_compare_fn)(const void *a, const void *b);

/*
 * The first field of every object that goes into a tree. The host words
 * belong to the host AVL library while the node is in a tree; host_link[1]
 * and host_link[2] are the node's two child links.
 */
typedef struct zil_avl_node {
  struct zil_avl_node *host_link[3]; /* owned by the host AVL library */
  uint32_t host_word;                /* owned by the host AVL library */
  uint32_t flags;                    /* low byte the library's: ZIL_AVL_THREADED */
} zil_avl_node;

/* Bit of zil_avl_node.flags: 1 while the node is in a tree. */
#define ZIL_AVL_THREADED 0x1u

/*
 * Tree record, embedded in its owner's record and set up by
 * zil_avl_tree_init. compare and count may be read; the other words belong
 * to the host AVL library.
 */
typedef struct zil_avl_tree {
  void *host_root;            /* owned by the host AVL library */
  uint32_t host_words[2];     /* owned by the host AVL library */
  zil_avl_compare_fn compare; /* the tree's order */
  uint32_t host_spare[3];     /* owned by the host AVL library */
  uint32_t count;             /* number of nodes in the tree */
} zil_avl_tree;

/* Called for a node of a walk; a non-zero result stops the walk and is returned by it. */
typedef uint32_t (*zil_avl_walk_fn)(zil_avl_node *node, uintptr_t arg);

/*
 * Make an empty tree ordered by compare.
 * Returns: 0; 0xA0000016 when tree or compare is NULL or the host refuses.
 */
ZIL_API uint32_t zil_avl_tree_init(zil_avl_tree *tree, zil_avl_compare_fn compare);

/* Zero a node's five words. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_avl_init(zil_avl_node *node);

/*
 * Insert a node and set its threaded bit. A node must be in one tree at a
 * time: inserting a node that is in another tree corrupts that tree.
 *
 * Returns: 0; 0xA0000011 (tree unchanged, the node's flags untouched) when
 * an equal node is in the tree; 0xA0000016 when tree or node is NULL.
 */
ZIL_API uint32_t zil_avl_insert(zil_avl_tree *tree, zil_avl_node *node);

/*
 * Remove the node equal to key (key itself, or a record holding only the
 * key) and clear the low byte of the removed node's flags.
 *
 * out   receives the removed node; may be NULL
 *
 * Returns: 0; 0xA0000011 when no node is equal to key (*out untouched);
 * 0xA0000016 when tree or key is NULL (*out set to NULL when out is given).
 */
ZIL_API uint32_t zil_avl_delete(zil_avl_tree *tree, zil_avl_node *key, zil_avl_node **out);

/*
 * Find the node equal to key.
 * Returns: 0 and *out = the node; 0x40000011 and *out = NULL when there is
 * none; 0xA0000016 when any argument is NULL (*out set to NULL when out is
 * given).
 */
ZIL_API uint32_t zil_avl_search(zil_avl_tree *tree, const zil_avl_node *key, zil_avl_node **out);

/*
 * As zil_avl_search, but comparing with compare in place of the tree's
 * comparator; the tree is not changed. compare must agree with the tree's
 * order (it may look at fewer key fields, so that any one of several
 * matching nodes is found).
 *
 * Returns: as zil_avl_search; 0xA000000C when the search's temporary
 * record cannot be allocated (*out untouched).
 */
ZIL_API uint32_t zil_avl_search_custom(zil_avl_tree *tree, const zil_avl_node *key,
                                       zil_avl_node **out, zil_avl_compare_fn compare);

/* Returns: the smallest node; NULL for an empty or NULL tree. */
ZIL_API zil_avl_node *zil_avl_get_first(zil_avl_tree *tree);

/*
 * Step by key: node need not be in the tree.
 * Returns: the smallest node greater than node (next) or the largest node
 * smaller than node (prev); NULL when there is none or an argument is NULL.
 */
ZIL_API zil_avl_node *zil_avl_get_next(zil_avl_tree *tree, const zil_avl_node *node);
ZIL_API zil_avl_node *zil_avl_get_prev(zil_avl_tree *tree, const zil_avl_node *node);

/*
 * Step from a node: one whose threaded bit is set must be in this tree and
 * is stepped from directly; any other is used as a key, as by
 * zil_avl_get_next and zil_avl_get_prev.
 * Returns: the neighbour; NULL when there is none or an argument is NULL.
 */
ZIL_API zil_avl_node *zil_avl_get_next_from_node(zil_avl_tree *tree, zil_avl_node *node);
ZIL_API zil_avl_node *zil_avl_get_prev_from_node(zil_avl_tree *tree, zil_avl_node *node);

/* Returns: 1 when the node's threaded bit is set; 0 otherwise or for NULL. */
ZIL_API uint32_t zil_avl_is_threaded(const zil_avl_node *node);

/*
 * Returns: 0 and *out = the number of nodes; 0xA0000016 when an argument is
 * NULL (*out set to 0 when only tree is NULL).
 */
ZIL_API uint32_t zil_avl_tree_get_size(const zil_avl_tree *tree, uint32_t *out);

/*
 * Call fn(node, arg) for every node in ascending order.
 * Returns: the first non-zero result of fn, which ends the walk; 0 when
 * every call returned 0 or the tree is empty; 0xA0000016 when tree or fn is
 * NULL.
 */
ZIL_API uint32_t zil_avl_tree_walk(zil_avl_tree *tree, zil_avl_walk_fn fn, uintptr_t arg);

/*
 * Call fn(n, arg) for every node n of the subtree rooted at node (a node of
 * this tree), in ascending order.
 * Returns: as zil_avl_tree_walk; 0xA0000016 when tree, node or fn is NULL.
 */
ZIL_API uint32_t zil_avl_subtree_walk(zil_avl_tree *tree, zil_avl_node *node, zil_avl_walk_fn fn,
                                      uintptr_t arg);

/*
 * Empty the tree: take out the smallest node (as zil_avl_delete, clearing
 * its threaded bit), then call fn(node, arg), which may free it, until the
 * tree is empty. fn's result is not used. The tree stays usable.
 * Returns: 0; 0xA0000016 when tree or fn is NULL.
 */
ZIL_API uint32_t zil_avl_tree_destroy(zil_avl_tree *tree, zil_avl_walk_fn fn, uintptr_t arg);

/* ---- multi-index trees ---- */

/* Node i of an object, at the object's start plus i x sizeof(zil_wavl_node). */
typedef struct zil_wavl_node {
  zil_avl_node avl; /* the node of index i */
  uint32_t in_tree; /* 1 while the object is in index i through the zil_wavl_ calls */
} zil_wavl_node;

/* Stored at initialisation and never called. */
typedef uintptr_t (*zil_wavl_user_fn)(uintptr_t word);

/* Called for an object of a walk; a non-zero result stops the walk and is returned by it. */
typedef uint32_t (*zil_wavl_walk_fn)(zil_wavl_node *object, uintptr_t arg);

/*
 * Multi-index tree record, owned by the caller; zero it (or finish it)
 * before zil_wavl_tree_init. All fields are the library's; read only.
 */
typedef struct zil_wavl_tree {
  uint32_t num_threads;   /* N, the number of indexes */
  zil_avl_tree **threads; /* the N index trees */
  uint32_t num_threads2;  /* N again */
  zil_wavl_user_fn user;  /* the user function given, or a default */
  uint32_t initialized;   /* 1 after a successful initialisation */
} zil_wavl_tree;

/*
 * Initialise a multi-index tree of num_threads indexes, index i ordered by
 * the i-th comparator. On first use this also makes the general event and
 * error trace buffers.
 *
 * tree         record to set up (zeroed or finished)
 * num_threads  N, at least 1
 * user         stored only; NULL for a default that returns its argument
 * compare      N comparators (zil_wavl_tree_vinit: an array of them)
 *
 * Returns: 0; 0xA0000016 for a NULL tree, N = 0, a tree initialised with
 * another N or a NULL comparator; 0xA0000001 for a tree already initialised
 * with this N (left as it is); 0xA000000C when memory is short. On failure
 * nothing stays allocated and the tree is not initialised.
 */
ZIL_API uint32_t zil_wavl_tree_init(zil_wavl_tree *tree, uint32_t num_threads,
                                    zil_wavl_user_fn user, ...);
ZIL_API uint32_t zil_wavl_tree_vinit(zil_wavl_tree *tree, uint32_t num_threads,
                                     zil_wavl_user_fn user, const zil_avl_compare_fn *compare);

/*
 * Free the index trees of an initialised tree and clear its initialised
 * flag. The objects are not touched: empty the indexes first. NULL or an
 * uninitialised tree is ignored.
 */
ZIL_API void zil_wavl_tree_finish(zil_wavl_tree *tree);

/* Zero an object's num_threads nodes. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_wavl_init(zil_wavl_node *object, uint32_t num_threads);

/*
 * Insert an object into every index it is not yet in. When one index
 * refuses (an equal object is there), the object is taken out again of the
 * indexes this call put it in, and is left in those it was in before.
 *
 * Returns: the object; NULL when an index refused or the call was refused.
 */
ZIL_API zil_wavl_node *zil_wavl_insert(zil_wavl_tree *tree, zil_wavl_node *object);

/*
 * Insert an object into one index.
 * Returns: the object; NULL when the index holds it already (traced), holds
 * an equal object (not traced), or the call was refused.
 */
ZIL_API zil_wavl_node *zil_wavl_insert_thread(zil_wavl_tree *tree, uint32_t index,
                                              zil_wavl_node *object);

/*
 * Remove an object from every index it is in.
 * Returns: the object when at least one index removed it; NULL otherwise
 * (an object in no index is not traced).
 */
ZIL_API zil_wavl_node *zil_wavl_delete(zil_wavl_tree *tree, zil_wavl_node *object);

/*
 * Remove an object from one index.
 * Returns: the object removed; NULL when the object is not in the index
 * (traced) or the call was refused.
 */
ZIL_API zil_wavl_node *zil_wavl_delete_thread(zil_wavl_tree *tree, uint32_t index,
                                              zil_wavl_node *object);

/*
 * Find the object of index that compares equal to probe, a record whose
 * node for index and key fields are filled.
 * Returns: the object; NULL when there is none or the call was refused.
 */
ZIL_API zil_wavl_node *zil_wavl_search(zil_wavl_tree *tree, zil_wavl_node *probe, uint32_t index);

/* Returns: the object with the smallest key of index; NULL when empty or refused. */
ZIL_API zil_wavl_node *zil_wavl_get_first(zil_wavl_tree *tree, uint32_t index);

/*
 * Step by key in one index: object may be a probe that is not in the tree.
 * Returns: the object with the next larger key; NULL at the end or when refused.
 */
ZIL_API zil_wavl_node *zil_wavl_get_next(zil_wavl_tree *tree, zil_wavl_node *object,
                                         uint32_t index);

/*
 * Call fn(object, arg) for the objects of one index in ascending order.
 * Returns: the first non-zero result of fn, which ends the walk; 0 when
 * every call returned 0; 0xA0000016 when refused (fn NULL included).
 */
ZIL_API uint32_t zil_wavl_tree_walk(zil_wavl_tree *tree, uint32_t index, zil_wavl_walk_fn fn,
                                    uintptr_t arg);

/* Returns: node index of an object; NULL for a NULL object. */
ZIL_API zil_avl_node *zil_wavl_to_avl(zil_wavl_node *object, uint32_t index);

/* Returns: the object whose node index is node; NULL for a NULL node. */
ZIL_API zil_wavl_node *zil_avl_to_wavl(zil_avl_node *node, uint32_t index);

/* As zil_avl_to_wavl, for the comparators' const pointers. */
ZIL_API zil_wavl_node *zil_wavl_normalize(const void *node, uint32_t index);

ZIL_END_DECLS

#endif /* ZIL_AVL_H */
