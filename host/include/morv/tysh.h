/*
 * tysh.h - the host command shell (tysh): running a file of command lines
 * as if they were typed at the shell.
 *
 * Both calls take a 1044-byte request record filled by the caller, zero
 * except for the fields below, and run the file named at offset 4 one line
 * at a time. They return 0 when every line ran, else a non-zero shell code.
 */
#ifndef MORV_TYSH_H
#define MORV_TYSH_H

#include <stdint.h>

#include <morv/host_defs.h>

MORV_BEGIN_DECLS

/* Bytes of a request record, and the offsets of its fields. */
#define TYSH_REQUEST_SIZE 1044u
#define TYSH_REQUEST_PATH 4u        /* the command file's path, NUL-terminated, at most 128 bytes */
#define TYSH_REQUEST_LOG_PATH 388u  /* cfg: the log file's path, NUL-terminated, at most 128 bytes */
#define TYSH_REQUEST_WORDS 776u     /* script: three u32 words, the third the caller's context word */
#define TYSH_REQUEST_OPTIONS 788u   /* cfg: the option string, NUL-terminated, at most 256 bytes */
#define TYSH_PATH_MAX 128u
#define TYSH_OPTIONS_MAX 256u

/*
 * Run a script of show or exec commands.
 *
 * request  the request record: path at 4, u32 words at 776, 780 and 784
 * Returns: 0 when every line ran; else a non-zero shell code.
 */
MORV_API uint32_t tysh_execute_script_file2(void *request);

/*
 * Run a file of configuration commands. A line that fails is written to
 * the log file (which the caller has created) when one is named.
 *
 * request  the request record: path at 4, log path at 388, options at 788
 * Returns: 0 when every line ran; else a non-zero shell code.
 */
MORV_API uint32_t tysh_execute_cfg_file2(void *request);

MORV_END_DECLS

#endif /* MORV_TYSH_H */
