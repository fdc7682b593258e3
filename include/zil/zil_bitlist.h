/*
 * zil_bitlist.h - fixed-size sets of numbered bits.
 *
 * A bit list holds size bits numbered first .. first + size - 1; both are
 * fixed when the list is made. The storage and the bit operations are the
 * host's bit lists (at most 65535 bits, first numbers up to 65535); this
 * layer checks its arguments, refuses operations between lists of
 * different sizes, and adds inversion, an any-bit test, cloning and a text
 * form: decimal bit numbers and ranges joined by commas, such as "1,3-5,9".
 *
 * Results: 0, 0xA0000016 (invalid argument) or 0xA000000C (no memory); the
 * queries return their value, with 0xFFFFFFFF for no such bit or no list.
 * Changing calls given a bit number outside the list ignore it.
 *
 * No call locks: the owner of a list serialises every call on it.
 */
#ifndef ZIL_BITLIST_H
#define ZIL_BITLIST_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* No such bit, or no list (the queries). */
#define ZIL_BITLIST_NONE 0xFFFFFFFFu

/*
 * The list's leading fields, read-only for the caller; the host's bit
 * words follow. Lists are made only by zil_bitlist_alloc and zil_bitlist_clone.
 */
typedef struct zil_bitlist {
  uint16_t word_count;  /* number of 32-bit words of bits */
  uint16_t size;        /* number of bits */
  uint16_t first;       /* number of the first bit */
  uint16_t cursor_word; /* where zil_bitlist_to_string stopped: position / 32 */
  uint16_t cursor_bit;  /* the same: position % 32 */
} zil_bitlist;

/*
 * Make a list of size bits from bit number first on, all clear.
 * Returns: the list; NULL for a size of 0, a size + first past 0xFFFFFFFF,
 * beyond the host's limits, or without memory.
 */
ZIL_API zil_bitlist *zil_bitlist_alloc(uint32_t size, uint32_t first);

/* Free a list; NULL is ignored. */
ZIL_API void zil_bitlist_free(zil_bitlist *list);

/*
 * Make a list of the same size and first bit number, with list's bits
 * when copy is not 0, else all clear.
 * Returns: 0 and *out; 0xA0000016 for a NULL list or out; 0xA000000C without memory.
 */
ZIL_API uint32_t zil_bitlist_clone(zil_bitlist *list, uint32_t copy, zil_bitlist **out);

/* Returns: the number of bits; 0xFFFFFFFF for NULL. */
ZIL_API uint32_t zil_bitlist_size(zil_bitlist *list);

/* Set or clear one bit. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_bitlist_set(zil_bitlist *list, uint32_t bit);
ZIL_API uint32_t zil_bitlist_clear(zil_bitlist *list, uint32_t bit);

/* Returns: non-zero when the bit is set; 0 otherwise and for NULL. */
ZIL_API uint32_t zil_bitlist_get(zil_bitlist *list, uint32_t bit);

/* Returns: non-zero when bit is a bit number of the list; 0 otherwise and for NULL. */
ZIL_API uint32_t zil_bitlist_valid(zil_bitlist *list, uint32_t bit);

/* Set or clear every bit. Returns: 0; 0xA0000016 for NULL. */
ZIL_API uint32_t zil_bitlist_setall(zil_bitlist *list);
ZIL_API uint32_t zil_bitlist_clearall(zil_bitlist *list);

/*
 * Set or clear count bits from bit number from on (the part inside the list).
 * Returns: 0; 0xA0000016 for NULL or a count of 0.
 */
ZIL_API uint32_t zil_bitlist_setall_d(zil_bitlist *list, uint32_t count, uint32_t from);
ZIL_API uint32_t zil_bitlist_clearall_d(zil_bitlist *list, uint32_t count, uint32_t from);

/*
 * result = a AND / OR / XOR b; result may be a or b. The first bit numbers
 * are not compared.
 * Returns: 0; 0xA0000016 when a list is NULL or the three sizes differ.
 */
ZIL_API uint32_t zil_bitlist_and(zil_bitlist *a, zil_bitlist *b, zil_bitlist *result);
ZIL_API uint32_t zil_bitlist_or(zil_bitlist *a, zil_bitlist *b, zil_bitlist *result);
ZIL_API uint32_t zil_bitlist_xor(zil_bitlist *a, zil_bitlist *b, zil_bitlist *result);

/*
 * dst = the inverse of src over the list's bits; src and dst may be the
 * same list. A different dst also takes src's first bit number and cursor.
 * Returns: 0; 0xA0000016 when either is NULL or the sizes differ.
 */
ZIL_API uint32_t zil_bitlist_not(zil_bitlist *src, zil_bitlist *dst);

/* dst = src. Returns: 0; 0xA0000016 when either is NULL or the sizes differ. */
ZIL_API uint32_t zil_bitlist_copy(zil_bitlist *src, zil_bitlist *dst);

/*
 * Returns: non-zero when a and b have the same size, the same first bit
 * number and the same bits; 0 otherwise and when either is NULL.
 */
ZIL_API uint32_t zil_bitlist_equal(zil_bitlist *a, zil_bitlist *b);

/* Returns: the number of set bits; 0xFFFFFFFF for NULL. */
ZIL_API uint32_t zil_bitlist_count(zil_bitlist *list);

/* Returns: 1 when any bit is set; 0 when none is, and for NULL. */
ZIL_API uint32_t zil_bitlist_anybit_set(zil_bitlist *list);

/* Returns: the lowest set bit number; 0xFFFFFFFF when none is set, and for NULL. */
ZIL_API uint32_t zil_bitlist_find_first(zil_bitlist *list);

/*
 * Returns: the lowest set bit number above n (n = 0 stands for the first
 * bit number); 0xFFFFFFFF when there is none, and for NULL.
 */
ZIL_API uint32_t zil_bitlist_find_after(zil_bitlist *list, uint32_t n);

/*
 * Set the bits a text names: decimal numbers and ranges low-high (low
 * below high, both inclusive) within the list, joined by single commas,
 * without spaces. An empty text sets nothing. Bits set before an error in
 * the text stay set.
 * Returns: 0; 0xA0000016 for a NULL argument or an error in the text.
 */
ZIL_API uint32_t zil_bitlist_from_string(zil_bitlist *list, const char *text);

/*
 * Write the set bits from bit number start on as text into buffer, always
 * terminated. When the text does not fit, it stops before the piece that
 * did not fit and the cursor fields record where, as a position counted
 * from the first bit: the bit before the run whose first number did not
 * fit (0 for a run that starts at the first bit), or the run's first bit
 * when only its end did not fit.
 *
 * length  bytes of buffer, terminator included; at least 1
 * start   first <= start <= size
 * Returns: 0 when something was written; 0xA0000016 when nothing was (no
 * set bit from start on, or no room) or for bad arguments; 0xFFFFFFFF when
 * the host refuses start - first as a bit number of the list (the text is empty).
 */
ZIL_API uint32_t zil_bitlist_to_string(zil_bitlist *list, uint32_t length, uint32_t start,
                                       char *buffer);

/* Print the set bits as hexadecimal ranges ("0x1,0x3-0x5") to standard output, no line end; nothing for NULL. */
ZIL_API void zil_bitlist_dump(zil_bitlist *list);

ZIL_END_DECLS

#endif /* ZIL_BITLIST_H */
