/*
 * zil_hash.h - hash sets, hash maps and the string hash.
 *
 * zil_hashset is an intrusive chained table: every object carries a
 * zil_hashset_link at an offset chosen when the set is created, and the set
 * finds objects through a hash and an equality callback. The set only links
 * and unlinks objects; it never allocates, copies or frees them. Its bucket
 * count is always one of 37 primes from 13 to 85210757: after every insert
 * and remove the table moves one prime up when it holds more than 85 percent
 * of its buckets plus one objects, and one prime down when it holds fewer
 * than a fifth of them, repeating until the count lies in that band or the
 * list ends. A resize that finds no memory leaves the table as it was (the
 * chains grow longer); nothing is reported.
 *
 * zil_hashmap maps pointer-sized keys to pointer-sized values; its entries
 * (tuples) come from an element pool of the map's own. The map owns its
 * tuples, never what their keys and values point to.
 *
 * Conventions:
 * - Results are bare errno values: 0, 22 (EINVAL), 12 (ENOMEM), 2 (ENOENT).
 * - Nothing here locks: the owner serialises every call on one set or map,
 *   a whole iterate included. Callbacks run on the calling thread, inside
 *   the call that invokes them.
 * - A context word is passed unchanged as the last argument to every
 *   callback; it may hold an address.
 * - Inserting an object that is already in the set, or removing one that is
 *   not, corrupts the chains; the set does not detect either.
 */
#ifndef ZIL_HASH_H
#define ZIL_HASH_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/*
 * Link embedded in every object of a set; its words belong to the set while
 * the object is in it.
 */
typedef struct zil_hashset_link {
  struct zil_hashset_link **pprev; /* the word that points at this link */
  struct zil_hashset_link *next;   /* next link of the chain, NULL at its end */
} zil_hashset_link;

typedef struct zil_hashset zil_hashset;

/* Returns: the hash of an object or a probe; the bucket is hash % bucket count. */
typedef uint32_t (*zil_hashset_hash_fn)(const void *object, uintptr_t context);
/* Returns: non-zero when object matches probe. */
typedef uint32_t (*zil_hashset_equal_fn)(const void *probe, const void *object,
                                         uintptr_t context);
/* Called for every object of a walk; the result is not used. */
typedef uint32_t (*zil_hashset_iterate_fn)(zil_hashset *set, void *object, uintptr_t arg);

/*
 * Create an empty set of 13 buckets.
 *
 * out          receives the set
 * reserved     not read; pass 0
 * link_offset  byte offset of the zil_hashset_link inside every object
 * hash, equal  the set's callbacks; both are given context
 * context      passed as the last argument to both callbacks
 *
 * Returns: 0 and *out set; 22 when out, hash or equal is NULL; 12 when the
 * set or its buckets cannot be allocated. On failure *out is untouched.
 */
ZIL_API uint32_t zil_hashset_create(zil_hashset **out, uint32_t reserved, uint32_t link_offset,
                                    zil_hashset_hash_fn hash, zil_hashset_equal_fn equal,
                                    uintptr_t context);

/*
 * Free the set's buckets and the set, and clear *set. The objects are not
 * touched; empty the set first (zil_hashset_iterate with a callback that
 * removes) if they must leave it cleanly. NULL or *set NULL is ignored.
 */
ZIL_API void zil_hashset_free(zil_hashset **set);

/*
 * Link an object at the head of its bucket's chain, then resize if the
 * count leaves the band (never during a walk). An object equal to one in
 * the set is added all the same.
 */
ZIL_API void zil_hashset_insert(zil_hashset *set, void *object);

/*
 * Unlink an object that is in the set, then resize if the count leaves the
 * band (never during a walk). The object's link words keep their values.
 */
ZIL_API void zil_hashset_remove(zil_hashset *set, void *object);

/*
 * Find an object matching a probe: any record the callbacks can read,
 * often a stack record with only the key filled.
 *
 * Returns: the first object of the probe's chain for which
 * equal(probe, object, context) is non-zero; NULL when there is none.
 */
ZIL_API void *zil_hashset_get(zil_hashset *set, const void *probe);

/*
 * Visit the other objects equal to one found by zil_hashset_get.
 *
 * Returns: the next object after object in its chain for which
 * equal(object, candidate, context) is non-zero; NULL at the end or for a
 * NULL object.
 */
ZIL_API void *zil_hashset_get_next(zil_hashset *set, const void *object);

/* Returns: the first object in bucket order (lowest bucket, then chain order); NULL when empty. */
ZIL_API void *zil_hashset_first(zil_hashset *set);

/*
 * Step a walk in bucket order. The object must still hash to the bucket it
 * is in. A first/next walk is not protected: an insert or remove between
 * two steps may resize and reorder the table; use zil_hashset_iterate to
 * change the set while visiting it.
 *
 * Returns: the object after object; NULL at the end or for a NULL object.
 */
ZIL_API void *zil_hashset_next(zil_hashset *set, const void *object);

/* Returns: the number of objects in the set. */
ZIL_API int32_t zil_hashset_size(zil_hashset *set);

/*
 * Call fn(set, object, arg) once for every object, in bucket order.
 *
 * The table is not resized while a walk is under way (walks may nest), and
 * the next object is read before fn runs: fn may remove the object it was
 * given (and free it), and may insert objects; an object inserted into a
 * bucket the walk has not reached yet may be visited. fn must not remove
 * any other object. When the walk ends the table is resized as far as its
 * count requires. A NULL fn does nothing.
 */
ZIL_API void zil_hashset_iterate(zil_hashset *set, zil_hashset_iterate_fn fn, uintptr_t arg);

/* Kept for callers of the interface; they do nothing. */
ZIL_API void zil_hash_attr_init(void);
ZIL_API void zil_hash_attr_sethashtable(void);

/*
 * The one-at-a-time hash over len bytes, each taken as a signed char (a
 * byte of 0x80 or above adds a negative value): "abc" gives 0xED131F5B.
 *
 * Returns: the hash; 0 when len is below 1 or bytes is NULL.
 */
ZIL_API uint32_t zil_hash_calculate(const char *bytes, int32_t len);

typedef struct zil_hashmap zil_hashmap;
typedef struct zil_hashmap_tuple zil_hashmap_tuple;

/* Returns: the hash of a key. */
typedef uint32_t (*zil_hashmap_hash_fn)(uintptr_t key, uintptr_t context);
/* Returns: non-zero when the two keys are the same. */
typedef uint32_t (*zil_hashmap_equal_fn)(uintptr_t key1, uintptr_t key2, uintptr_t context);
/* Called for every tuple of a walk; the result is not used. */
typedef uint32_t (*zil_hashmap_iterate_fn)(zil_hashmap *map, zil_hashmap_tuple *tuple,
                                           uintptr_t arg);

/*
 * Create an empty map.
 *
 * out          receives the map
 * reserved     not read; pass 0
 * hash, equal  the key callbacks; both are given context
 * context      passed as the last argument to both callbacks
 *
 * Returns: 0 and *out set; 22 when out, hash or equal is NULL; 12 when the
 * map, its tuple pool or its set cannot be made (nothing is left behind).
 */
ZIL_API uint32_t zil_hashmap_create(zil_hashmap **out, uint32_t reserved,
                                    zil_hashmap_hash_fn hash, zil_hashmap_equal_fn equal,
                                    uintptr_t context);

/*
 * Return every tuple to the pool, destroy the pool, free the map and clear
 * *map. What keys and values point to is not touched. NULL or *map NULL is
 * ignored.
 */
ZIL_API void zil_hashmap_free(zil_hashmap **map);

/*
 * Add a tuple for key and value. An equal key already in the map is not
 * looked for: both tuples stay.
 *
 * Returns: the tuple; NULL for a NULL map or when the pool gives none.
 */
ZIL_API zil_hashmap_tuple *zil_hashmap_insert(zil_hashmap *map, uintptr_t key, uintptr_t value);

/* Returns: the first tuple whose key equals key; NULL for a NULL map, key 0 (never found) or none. */
ZIL_API zil_hashmap_tuple *zil_hashmap_get(zil_hashmap *map, uintptr_t key);

/*
 * Visit the tuples of equal keys.
 *
 * Returns: with a tuple, the next tuple after it in its chain whose key
 * equals the tuple's, or NULL; without one, zil_hashmap_get(map, key).
 * NULL for a NULL map.
 */
ZIL_API zil_hashmap_tuple *zil_hashmap_get_next(zil_hashmap *map, uintptr_t key,
                                                zil_hashmap_tuple *tuple);

/* Returns: the value of zil_hashmap_get(map, key); 0 when there is none (as for a stored 0). */
ZIL_API uintptr_t zil_hashmap_get_value(zil_hashmap *map, uintptr_t key);

/*
 * Remove the tuple that zil_hashmap_get finds and return it to the pool.
 * Returns: 0; 22 for a NULL map or key 0; 2 when no tuple has the key.
 */
ZIL_API uint32_t zil_hashmap_remove(zil_hashmap *map, uintptr_t key);

/*
 * Remove a tuple of the map and return it to the pool.
 * Returns: 0; 2 for a NULL tuple; 22 for a NULL map.
 */
ZIL_API uint32_t zil_hashmap_remove_tuple(zil_hashmap *map, zil_hashmap_tuple *tuple);

/* Returns: the tuple's key; 0 for NULL. */
ZIL_API uintptr_t zil_hashmap_key(const zil_hashmap_tuple *tuple);
/* Returns: the tuple's value; 0 for NULL. */
ZIL_API uintptr_t zil_hashmap_value(const zil_hashmap_tuple *tuple);

/* As zil_hashset_first, zil_hashset_next and zil_hashset_size of the map's set; NULL or 0 for a NULL map. */
ZIL_API zil_hashmap_tuple *zil_hashmap_first(zil_hashmap *map);
ZIL_API zil_hashmap_tuple *zil_hashmap_next(zil_hashmap *map, zil_hashmap_tuple *tuple);
ZIL_API int32_t zil_hashmap_size(zil_hashmap *map);

/*
 * Call fn(map, tuple, arg) for every tuple, with the rules of
 * zil_hashset_iterate (fn may remove the tuple it was given with
 * zil_hashmap_remove_tuple, and may insert). Nothing for a NULL map or fn.
 */
ZIL_API void zil_hashmap_iterate(zil_hashmap *map, zil_hashmap_iterate_fn fn, uintptr_t arg);

ZIL_END_DECLS

#endif /* ZIL_HASH_H */
