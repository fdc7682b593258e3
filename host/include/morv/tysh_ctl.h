/*
 * tysh_ctl.h - control of the command shell (tysh) in the host stand-in,
 * for tests and the demo: the commands the shell knows, the code it returns
 * when a file fails, and what the last call asked. The library itself
 * never includes this header.
 */
#ifndef MORV_TYSH_CTL_H
#define MORV_TYSH_CTL_H

#include <stddef.h>
#include <stdint.h>

#include <morv/host_defs.h>
#include <morv/tysh.h>

MORV_BEGIN_DECLS

/* Commands the shell table holds. */
#define HOST_TYSH_COMMANDS_MAX 64u
/* The code a failed file returns until host_tysh_set_fail_code changes it. */
#define HOST_TYSH_FAIL_DEFAULT 0x40540001u

/*
 * A command's action: runs on the caller's thread, during the shell call,
 * with the line as it stands (leading blanks removed, no new line).
 * Returns: 0 when the line ran; non-zero fails the file there.
 */
typedef int (*host_tysh_command_fn)(const char *line, void *arg);

/*
 * Teach the shell a command. pattern matches a line exactly, or, when it
 * ends in '*', every line that starts with what comes before the '*'.
 * Lines are tried against the commands in the order they were added.
 *
 * fn  the action, or NULL for a command that just runs
 * Returns: 0; -1 pattern NULL or too long (over 255 bytes), or the table full.
 */
MORV_API int host_tysh_add_command(const char *pattern, host_tysh_command_fn fn, void *arg);

/* The code that a file returns when one of its lines fails or it cannot be read (0 is taken as the default). */
MORV_API void host_tysh_set_fail_code(uint32_t code);

/* What the last call was given. */
typedef struct host_tysh_request {
  uint32_t calls;               /* calls since start or the last reset */
  uint32_t cfg;                 /* 1: tysh_execute_cfg_file2; 0: tysh_execute_script_file2 */
  char path[TYSH_PATH_MAX + 1]; /* the strings, cut at their field's end */
  char log_path[TYSH_PATH_MAX + 1];
  char options[TYSH_OPTIONS_MAX + 1];
  uint32_t words[3];            /* the u32 words at 776, 780 and 784 */
  uint32_t lines_run;           /* lines that ran, before the first that failed */
  uint32_t result;              /* what the call returned */
} host_tysh_request;

/* Returns: 0 with *out; -1 when no call was made since start or the last reset (or out is NULL). */
MORV_API int host_tysh_last_request(host_tysh_request *out);

/*
 * The command file's content as it was when the last call read it, cut to
 * size - 1 bytes and terminated (NUL bytes of the file are kept).
 * Returns: the content's full length; 0 when there was no call.
 */
MORV_API size_t host_tysh_last_content(char *buf, size_t size);

/* Forget the commands, the last call and the fail code. */
MORV_API void host_tysh_reset(void);

MORV_END_DECLS

#endif /* MORV_TYSH_CTL_H */
