/*
 * zil_random.h - random numbers and the library version.
 *
 * The random numbers are a thin layer over the process-wide generator of the
 * C library (rand/srand): the library keeps no state of its own, and the
 * sequence one thread sees depends on the calls of the others.
 */
#ifndef ZIL_RANDOM_H
#define ZIL_RANDOM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* Returns: the next value of rand(), 0 to RAND_MAX. */
ZIL_API uint32_t zil_random_uint32(void);

/*
 * Returns: a value from lower up to but not including upper (one draw,
 * reduced modulo upper - lower, not corrected for bias); lower when
 * upper equals lower.
 */
ZIL_API uint32_t zil_random_bounded_uint32(uint32_t lower, uint32_t upper);

/* Seed the process-wide generator (srand). */
ZIL_API void zil_random_set_seed(uint32_t seed);

/* Returns: the version text, "major.minor.patch.tweak", that of the package. */
ZIL_API const char *zil_get_version(void);

/* Returns: the version as one byte per part, most significant first (1.2.3.4 is 0x01020304). */
ZIL_API uint32_t zil_get_version_id(void);

ZIL_END_DECLS

#endif /* ZIL_RANDOM_H */
