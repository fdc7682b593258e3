/*
 * zil_reg.h - registration helpers, argument-pair checks and bounded string copy.
 *
 * Case tables map a case number to a handler; registration lists hold a set
 * of non-zero values on a zil_queue. The caller owns every table and list and
 * serialises the calls on one of them: nothing here locks or traces.
 *
 * The case-table and registration-list calls return bare errno values:
 * 0 on success, 22 (EINVAL) for an invalid argument, 12 (ENOMEM) when memory
 * runs out.
 */
#ifndef ZIL_REG_H
#define ZIL_REG_H

#include <zil/zil_defs.h>
#include <zil/zil_queue.h>

ZIL_BEGIN_DECLS

/*
 * A case handler, kept as a generic function pointer: the caller casts it
 * back to the handler's real type before calling it.
 */
typedef void (*zil_reg_handler)(void);

/*
 * One slot of a case table: an array of these that the caller sizes and
 * indexes by case number (the helpers test no bound).
 */
typedef struct zil_reg_case {
  uint32_t case_num;       /* the slot's case number */
  zil_reg_handler handler; /* NULL when the slot is free */
  uint32_t spare;          /* cleared by zil_reg_delete_case; otherwise unused */
} zil_reg_case;

/*
 * Element of a registration list, made by zil_reg_add_list and freed by
 * zil_reg_delete_list. A caller may walk the list (zil_queue_peek_head,
 * zil_queue_get_next) and read value; it never frees an element itself.
 */
typedef struct zil_reg_list_entry {
  struct zil_reg_list_entry *next; /* queue link */
  uint32_t reserved;               /* always 0 */
  uint32_t value;                  /* the registered value, never 0 */
} zil_reg_list_entry;

/*
 * Register a handler for a case number.
 *
 * case_num  index of the slot in table
 * handler   the handler; must not be NULL
 * table     the case table
 * Returns: 0 and the slot holds {case_num, handler}; 22 (nothing changed)
 * when table or handler is NULL or the slot has a handler already.
 */
ZIL_API uint32_t zil_reg_add_case(uint32_t case_num, zil_reg_handler handler, zil_reg_case *table);

/* Returns: 1 when the slot of case_num has a handler; 0 otherwise and for a NULL table. */
ZIL_API uint32_t zil_reg_case_used(uint32_t case_num, zil_reg_case *table);

/*
 * Free the slot of a case number: all its words are cleared, and the slot
 * may be registered again.
 * Returns: 0; 22 when table is NULL or the slot is free.
 */
ZIL_API uint32_t zil_reg_delete_case(uint32_t case_num, zil_reg_case *table);

/* A default case handler that does nothing. */
ZIL_API void default_zreg_return_void(void);

/* A default case handler. Returns: 0. */
ZIL_API uint32_t default_zreg_return_0(void);

/*
 * Add a value to a registration list, unless the list holds it already.
 *
 * list   the caller's queue; a zeroed header is an empty list
 * value  the value; must not be 0
 * Returns: 0 when the value was in the list or has been appended; 22 for a
 * NULL list or a value of 0, or when the queue refuses the element (the list
 * is then unchanged); 12 when no element can be allocated.
 */
ZIL_API uint32_t zil_reg_add_list(zil_queue *list, uint32_t value);

/*
 * Take a value off a registration list and free its element.
 * Returns: 0; 22 for a NULL list, a value of 0, or a value not in the list.
 */
ZIL_API uint32_t zil_reg_delete_list(zil_queue *list, uint32_t value);

/* Returns: 1 when a and b are both non-zero or both 0; 0 when exactly one is set. */
ZIL_API uint32_t zil_is_both_set_or_both_unset(uint32_t a, uint32_t b);

/*
 * Returns: 0 when a and b are both 0; 1 when exactly one is set; -1 when
 * both are. Summing the answers over several pairs counts the pairs with
 * a member set, once no answer was -1.
 */
ZIL_API int32_t zil_is_either_or_neither_set(uint32_t a, uint32_t b);

/*
 * Copy a string into a buffer of n bytes, always terminated when n > 0.
 *
 * At most n - 1 characters of src are copied and a terminator written
 * after them; the rest of dst is not touched. n of 1, or an empty or NULL
 * src, gives the empty string; n of 0 writes nothing.
 *
 * dst  the buffer; NULL writes nothing
 * src  the string to copy
 * n    size of dst in bytes
 * Returns: dst.
 */
ZIL_API char *sstrncpy(char *dst, const char *src, uint32_t n);

ZIL_END_DECLS

#endif /* ZIL_REG_H */
