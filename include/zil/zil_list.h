/*
 * zil_list.h - named, optionally bounded, doubly linked lists of data pointers.
 *
 * A list comes in two kinds. A direct list links elements that the caller
 * supplies and owns (one zil_list_elem per entry, usually inside the
 * caller's record). An indirect list (ZIL_LIST_INDIRECT) takes its elements
 * from an element pool of its own, so that the caller hands in only the
 * data pointer; the list gives an element back to its pool when it is
 * removed. Every element on a list carries the list as its owner, so an
 * element is on one list at a time and calls refuse elements of another.
 *
 * Results: calls that return a status return 0 or 0xA0000000 plus an errno
 * value (0xA0000016 invalid argument, 0xA000000C no memory, 0xA0000010 list
 * not empty, 0xA000001C no room, 0xA0000026 no print handler, 0xA0000020 the
 * print handler failed); calls that return an element or a data pointer
 * return NULL when they refuse. A refused call changes nothing.
 *
 * No call locks: the owner of a list serialises every call on it, whole
 * walks included. Callbacks run on the calling thread, inside the call.
 */
#ifndef ZIL_LIST_H
#define ZIL_LIST_H

#include <zil/zil_defs.h>
#include <zil/zil_mem.h>

ZIL_BEGIN_DECLS

/* Creation flags. Bits 8-15 are kept for the caller; the list gives them no meaning. */
#define ZIL_LIST_INDIRECT 0x0002u   /* elements come from the list's own pool */
#define ZIL_LIST_USER_FLAGS 0xFF00u

/* State bits of zil_list.state. */
#define ZIL_LIST_STATE_VALID 0x0001u     /* initialised */
#define ZIL_LIST_STATE_ALLOCATED 0x0004u /* the header was allocated by zil_list_create */

typedef struct zil_list zil_list;

/*
 * One element. prev and next belong to the list (the host's links); data
 * is the caller's pointer, never NULL while on a list; owner is the list
 * the element is on, or NULL. A caller's element that is on no list has
 * owner NULL.
 */
typedef struct zil_list_elem {
  struct zil_list_elem *prev; /* previous element, NULL for the head */
  struct zil_list_elem *next; /* next element, NULL for the tail */
  void *data;                 /* the caller's data */
  zil_list *owner;            /* the list the element is on, NULL when none */
} zil_list_elem;

/*
 * Print handler: write a text for elem's data into buffer (80 bytes from
 * zil_list_print). Returns: non-zero on success, 0 on failure.
 */
typedef uint32_t (*zil_list_print_handler)(zil_list *list, zil_list_elem *elem, char *buffer);

/*
 * Comparator: 0 when existing and new data are equal. For sorted insertion
 * a result above 0 puts the new data before the existing one, below 0 goes
 * on; lookup uses only 0.
 */
typedef int32_t (*zil_list_compare_fn)(void *existing, void *data);

/*
 * Walk callback: next is the element after elem (NULL at the tail), read
 * before the call, so fn may unlink elem. Returns: 0 to go on; any other
 * value stops the walk and is its result.
 */
typedef uint32_t (*zil_list_walk_fn)(zil_list *list, zil_list_elem *elem, zil_list_elem *next,
                                     uint32_t arg);

/*
 * List header, in the caller's memory (zil_list_init) or allocated
 * (zil_list_create). Every field may be read; none may be written except
 * through these calls.
 */
struct zil_list {
  zil_list_elem *head;            /* first element, NULL when empty */
  zil_list_elem *tail;            /* last element, NULL when empty */
  uint32_t count;                 /* number of elements */
  uint16_t flags;                 /* ZIL_LIST_INDIRECT and the caller's bits 8-15 */
  uint16_t state;                 /* ZIL_LIST_STATE_ bits */
  uint32_t max;                   /* bound; 0 = unbounded */
  const char *name;               /* the caller's string (not copied), or "(unknown)" */
  zil_list_print_handler print;   /* NULL = none */
  zil_mem_chunk_hdl pool;         /* indirect lists: the element pool */
};

/*
 * Initialise a header in the caller's memory.
 *
 * The header is zeroed first. An indirect list gets an element pool of its
 * own ("List Elements"); when that fails the header stays zeroed (not valid).
 *
 * list           header to initialise
 * max            bound; 0 = unbounded
 * name           kept as given (not copied); NULL gives "(unknown)"
 * flags          ZIL_LIST_INDIRECT and caller bits 8-15; other bits are dropped
 * print_handler  pointer to the print handler to store, or NULL
 * Returns: 0; 0xA0000016 for a NULL list; 0xA000000C when the pool cannot be made.
 */
ZIL_API uint32_t zil_list_init(zil_list *list, uint32_t max, const char *name, uint32_t flags,
                               zil_list_print_handler *print_handler);

/*
 * Allocate a header (memory type ZIL_MEM_UTILS) and initialise it as
 * zil_list_init does.
 *
 * out  receives the list; NULL on failure
 * Returns: 0; 0xA0000016 for a NULL out; 0xA000000C without memory.
 */
ZIL_API uint32_t zil_list_create(zil_list **out, uint32_t max, const char *name, uint32_t flags,
                                 zil_list_print_handler *print_handler);

/*
 * Tear a list down: an indirect list's pool is destroyed; a created list
 * is freed and *list set to NULL; a list in caller memory stays valid as
 * an empty direct list.
 *
 * An indirect list whose elements were merged or moved onto another list
 * keeps its pool until those elements are removed there: until then it is
 * refused as not empty, and nothing changes.
 *
 * Returns: 0; 0xA0000016 when list or *list is NULL; 0xA0000010 when the
 * list (or, for an indirect list, its pool) still has elements.
 */
ZIL_API uint32_t zil_list_destroy(zil_list **list);

/*
 * Append data at the tail.
 *
 * elem  a direct list's element, on no list (owner NULL); NULL for an indirect list
 * Returns: the element now holding data; NULL when the list is not
 * initialised or is full, data is NULL, elem is missing for a direct list
 * or given for an indirect one, elem's owner is set, or the pool is empty.
 */
ZIL_API zil_list_elem *zil_list_enqueue(zil_list *list, zil_list_elem *elem, void *data);

/* As zil_list_enqueue, at the head. */
ZIL_API zil_list_elem *zil_list_requeue(zil_list *list, zil_list_elem *elem, void *data);

/*
 * Insert data in order: before the first element whose compare(its data,
 * data) is above 0, at the tail when there is none. Lists filled only this
 * way stay ascending for a comparator giving the sign of (existing - new).
 *
 * Returns: the element; NULL for the refusals of zil_list_enqueue, a NULL
 * compare, or when data equal to the new one (compare 0) is on the list.
 */
ZIL_API zil_list_elem *zil_list_insert(zil_list *list, zil_list_elem *elem, void *data,
                                       zil_list_compare_fn compare);

/*
 * Remove the head. Its owner becomes NULL; an indirect list gives it back
 * to the pool. Returns: its data; NULL when the list is not initialised or empty.
 */
ZIL_API void *zil_list_dequeue(zil_list *list);

/*
 * Remove elem, or, when elem is NULL, the first element whose data pointer
 * is data. Its owner becomes NULL; an indirect list gives it back to the pool.
 *
 * Returns: the element's data; NULL when the list is not initialised or
 * empty, elem and data are both NULL, no element holds data, or elem is
 * not on this list.
 */
ZIL_API void *zil_list_remove(zil_list *list, zil_list_elem *elem, void *data);

/*
 * Raw unlink: elem must be on list. Its owner becomes NULL; no element
 * goes back to a pool. Returns: 0.
 */
ZIL_API uint32_t zil_list_remove_element(zil_list *list, zil_list_elem *elem);

/*
 * Raw insert: link elem right after the element after (at the head when
 * after is NULL) and make list its owner. Neither the bound nor elem's
 * owner is tested: elem must be on no list and fit the list's kind.
 * Returns: elem.
 */
ZIL_API zil_list_elem *zil_list_element_insert(zil_list *list, zil_list_elem *elem,
                                               zil_list_elem *after);

/*
 * Move elem from the list it is on to the tail of dest. The bound of dest
 * is not tested, nor the kinds: move elements only between lists of the
 * same kind.
 *
 * Returns: 0 (also, without effect, when elem's list or dest is not
 * initialised or elem's list is empty); 0xA0000016 for a NULL elem.
 */
ZIL_API uint32_t zil_list_move(zil_list *dest, zil_list_elem *elem);

/*
 * Move every element of src to the end of dest, in order; src is left
 * empty. Nothing is allocated or given back to a pool.
 *
 * Returns: 0; 1 when src is empty (nothing moved); 0xA0000016 when either
 * list is not initialised, they are the same list, or one is indirect and
 * the other not; 0xA000001C when dest is bounded and would pass its max.
 */
ZIL_API uint32_t zil_list_merge(zil_list *dest, zil_list *src);

/* Returns: the head element; NULL for a NULL list. */
ZIL_API zil_list_elem *zil_list_get_head(zil_list *list);

/* Returns: the tail element; NULL for a NULL list. */
ZIL_API zil_list_elem *zil_list_get_tail(zil_list *list);

/* Returns: the number of elements; 0 for a NULL list. */
ZIL_API uint32_t zil_list_get_size(zil_list *list);

/* Returns: 1 when the list is empty, and for a NULL list; else 0. */
ZIL_API uint32_t zil_list_is_empty(zil_list *list);

/* Returns: 1 when the list is bounded and count reaches max; else 0 (also for NULL). */
ZIL_API uint32_t zil_list_is_full(zil_list *list);

/* Returns: 1 when the list is initialised; else 0 (also for NULL). */
ZIL_API uint32_t zil_list_is_valid(zil_list *list);

/* Returns: 1 when the list is indirect; else 0 (also for NULL). */
ZIL_API uint32_t zil_list_is_indirect(zil_list *list);

/*
 * Find data: the walk from the head stops at the first element for which
 * compare(its data, data) is 0. elem is only a token of the caller's
 * intent (a direct list asks for one) and is never read or written.
 *
 * Returns: that element's data; NULL when none matches, compare is NULL,
 * the list is NULL, or elem is NULL for a direct list.
 */
ZIL_API void *zil_list_lookup(zil_list *list, zil_list_elem *elem, void *data,
                              zil_list_compare_fn compare);

/*
 * Call fn(list, elem, next, arg) for every element from head to tail.
 * Returns: the first non-zero result of fn; 0 at the end (or for an empty
 * list); 0xA0000016 when the list is not initialised or fn is NULL.
 */
ZIL_API uint32_t zil_list_walk(zil_list *list, zil_list_walk_fn fn, uint32_t arg);

/*
 * One step of a walk that notices changes under it. current, next and
 * data hold the walk's element, the element after it and its data.
 *
 * When *next is NULL the walk is over: *current = NULL, result 1. The step
 * is taken only when *current still holds *data, still links to *next,
 * *next links back to it and both are on the same list: then *current =
 * *next, *data = its data, *next = the element after it, result 1.
 * Otherwise (the list changed under the walk) *current = NULL, result 0.
 */
ZIL_API uint32_t zil_list_check(zil_list_elem **current, zil_list_elem **next, void **data);

/* Store the print handler; a NULL handler is ignored. Returns: 0; 0xA0000016 for a NULL list. */
ZIL_API uint32_t zil_list_set_print_handler(zil_list *list, zil_list_print_handler handler);

/* Returns: the print handler; NULL for none or a NULL list. */
ZIL_API zil_list_print_handler zil_list_get_print_handler(zil_list *list);

/*
 * Have the print handler write elem's text into buffer.
 * Returns: 0; 0xA0000020 when the handler failed; 0xA0000026 without a
 * handler; 0xA0000016 for a NULL list, elem or buffer.
 */
ZIL_API uint32_t zil_list_elem_print(zil_list *list, zil_list_elem *elem, char *buffer);

/*
 * Print "List <name>, size: <count>" and a line per element to standard
 * output. The first element the handler fails stops the print.
 * Returns: 0; 0xA0000016 for NULL; 0xA0000026 without a handler (nothing
 * printed); 0xA0000020 when the handler failed.
 */
ZIL_API uint32_t zil_list_print(zil_list *list);

ZIL_END_DECLS

#endif /* ZIL_LIST_H */
