/*
 * bitlist.h - host dynamic bit lists: fixed-size sets of numbered bits.
 *
 * A list holds size bits numbered first .. first + size - 1; bit first + i
 * is bit i % 32 of word i / 32. Bits past size in the last word are always
 * 0 as far as this library is concerned. Bit numbers outside the list are
 * ignored by the changing calls and answer 0 to the tests. Sizes run from
 * 1 to 65535 bits and first numbers from 0 to 65535. No call locks: the
 * owner of a list serialises every call on it.
 */
#ifndef MORV_BITLIST_H
#define MORV_BITLIST_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Entries on the per-bit and search paths: called through the GOT, not a PLT stub. */
#define BITLIST_HOT __attribute__((noplt))

/* No such bit (the find calls). */
#define BITLIST_NONE 0xFFFFFFFFu

/* The record; the bit words follow the header. */
typedef struct bitlist {
  uint16_t word_count;  /* number of 32-bit words of bits */
  uint16_t size;        /* number of bits */
  uint16_t first;       /* number of the first bit */
  uint16_t cursor_word; /* the owner's: kept, never read */
  uint16_t cursor_bit;  /* the owner's: kept, never read */
  uint16_t reserved;
  uint32_t words[];
} bitlist;

/* Returns: a new list of size bits from first on, all clear; NULL for a size or first out of range, or no memory. */
MORV_API bitlist *bitlist_alloc(uint32_t size, uint32_t first);

/* Free a list; NULL is ignored. */
MORV_API void bitlist_free(bitlist *list);

/* Set, clear or test one bit by its number. bitlist_test returns 1 when set, else 0. */
MORV_API BITLIST_HOT void bitlist_set(bitlist *list, uint32_t bit);
MORV_API BITLIST_HOT void bitlist_clear(bitlist *list, uint32_t bit);
MORV_API BITLIST_HOT int bitlist_test(const bitlist *list, uint32_t bit);

/* Returns: 1 when bit is a bit number of the list, else 0. */
MORV_API int bitlist_validbit(const bitlist *list, uint32_t bit);

/* Set or clear count bits from bit number from on (the part inside the list). */
MORV_API void bitlist_setall(bitlist *list, uint32_t count, uint32_t from);
MORV_API void bitlist_clearall(bitlist *list, uint32_t count, uint32_t from);

/* result = a AND / OR / XOR b, over the words the three share; result may be a or b. */
MORV_API void bitlist_and(const bitlist *a, const bitlist *b, bitlist *result);
MORV_API void bitlist_or(const bitlist *a, const bitlist *b, bitlist *result);
MORV_API void bitlist_xor(const bitlist *a, const bitlist *b, bitlist *result);

/* Copy the bits of src to dst, over the words they share. */
MORV_API void bitlist_copy(const bitlist *src, bitlist *dst);

/* Returns: 1 when a and b have the same size and the same bits, else 0. */
MORV_API int bitlist_equal(const bitlist *a, const bitlist *b);

/* Returns: the number of set bits. */
MORV_API BITLIST_HOT uint32_t bitlist_count(const bitlist *list);

/* Returns: the lowest set bit number; BITLIST_NONE when no bit is set. */
MORV_API BITLIST_HOT uint32_t bitlist_find_first(const bitlist *list);

/* Returns: the lowest set bit number above n; BITLIST_NONE when there is none. */
MORV_API BITLIST_HOT uint32_t bitlist_find_after(const bitlist *list, uint32_t n);

MORV_END_DECLS

#endif /* MORV_BITLIST_H */
