/*
 * host_defs.h - definitions shared by the host stand-in's headers.
 */
#ifndef MORV_HOST_DEFS_H
#define MORV_HOST_DEFS_H

#ifdef __cplusplus
#define MORV_BEGIN_DECLS extern "C" {
#define MORV_END_DECLS }
#else
#define MORV_BEGIN_DECLS
#define MORV_END_DECLS
#endif

/* The stand-in is built with hidden visibility; its interface carries this. */
#define MORV_API __attribute__((visibility("default")))

#endif /* MORV_HOST_DEFS_H */
