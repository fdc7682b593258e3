/*
 * zil_ppm.h - process parameters and console output.
 *
 * The parameter store is the library's one configuration mechanism: a
 * process-wide table of named integers and strings that the application
 * sets, typically before it first uses a facility, and that the library
 * reads with a default wherever a size, a count or a prefix is needed. Most
 * keys are read once, when the object they size is made, so a later set
 * does not change an object that exists already.
 *
 * Conventions:
 * - Results are bare errno values: 0 or 22 (EINVAL), 12 (ENOMEM).
 * - Names are cut to 62 characters: names that agree in their first 62
 *   characters denote the same parameter. String values are cut to 31.
 * - Every call takes the store's one mutex for its whole work: any thread
 *   may call, and nothing here calls back.
 * - The store is empty until the first set and lives until zil_ppm_destroy;
 *   a set after that starts a new, empty store.
 */
#ifndef ZIL_PPM_H
#define ZIL_PPM_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/*
 * Set a parameter to an integer, replacing any earlier value and type.
 * Returns: 0; 22 when name is NULL; 12 when the store or the parameter
 * cannot be allocated.
 */
ZIL_API uint32_t zil_ppm_set_integer(const char *name, int32_t value);

/*
 * Set a parameter to a copy of a string (cut to 31 characters), replacing
 * any earlier value and type; a NULL value makes it the integer 0.
 * Returns: 0; 22 when name is NULL; 12 when the store or the parameter
 * cannot be allocated.
 */
ZIL_API uint32_t zil_ppm_set_string(const char *name, const char *value);

/*
 * Read an integer parameter: *out gets its value, or def when the
 * parameter is absent or holds a string.
 * Returns: 0; 22 when name or out is NULL (*out untouched).
 */
ZIL_API uint32_t zil_ppm_get_integer(const char *name, int32_t def, int32_t *out);

/*
 * Read a string parameter: *out gets the stored text, or def when the
 * parameter is absent or holds an integer. The stored text is not copied:
 * it stays valid until the parameter is set again or removed or the store
 * is destroyed, and must not be used after that.
 * Returns: 0; 22 when name or out is NULL (*out untouched).
 */
ZIL_API uint32_t zil_ppm_get_string(const char *name, const char *def, const char **out);

/* Remove a parameter; NULL and unknown names are ignored. */
ZIL_API void zil_ppm_remove(const char *name);

/* Remove every parameter and free the store. Returns: 0. */
ZIL_API uint32_t zil_ppm_destroy(void);

/* Print formatted text to standard output. Returns: what vfprintf returns. */
ZIL_API int zil_cli_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

ZIL_END_DECLS

#endif /* ZIL_PPM_H */
