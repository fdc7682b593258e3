/*
 * zil_cerr.h - error codes and the texts that subsystems register for them.
 *
 * Every failure the library reports is a 32-bit code (zil_cerrno_code):
 *
 *   bits 29-31  severity class: 0 success, 1 informational, 2 warning,
 *               4 try again, 5 fatal, 6 resource not available (3 and 7
 *               are unknown)
 *   bit  28     not used by the decoder
 *   bits 15-27  subsystem id: 0 none, else the subsystem of a text table
 *   bits  9-14  code index: 0 none, else an entry of that table
 *   bits  0-8   a system errno value, 0 none
 *
 * 0 is success. The families' usual codes, 0xA0000000 | errno, have no
 * subsystem and decode through the errno alone.
 *
 * Any module of a process may register a table of texts for its subsystem,
 * normally from a load-time constructor. The first decode (or a call of
 * zil_cerrno_init) publishes every registered table into shared memory, so
 * that a process that never registered a table can still decode its codes.
 * A table of a newer version (major, then minor) replaces an older one
 * system-wide.
 *
 * Entries that fail return 0 or a code of the library's own table
 * ("ZIL Cerrno Infra", subsystem 2):
 *   0xA0010216              invalid argument
 *   0xA0010416              corrupt registration record
 *   0xA0010816              corrupt shared-memory segment
 *   0xC001060C              no memory for the calling thread's decode buffer
 *   0xC0010A00 | errno      a shared-memory call failed with errno
 *   0xC0010C00 | errno      a lock could not be taken or released (errno 16:
 *                           another process has held the shared lock for
 *                           longer than a second)
 *
 * Registration records and table descriptions belong to the registering
 * module and must outlive the process's use of the decoder (static storage).
 * Decoded texts belong to the calling thread and stay valid until that
 * thread's next decode. Every entry may be called from any thread, except
 * __register_cerrno (see there).
 */
#ifndef ZIL_CERR_H
#define ZIL_CERR_H

#include <zil/zil_defs.h>

ZIL_BEGIN_DECLS

/* An error code as laid out above. */
typedef uint32_t zil_cerrno_code;

/* Magic word of every registration record. */
#define ZIL_CERRNO_REG_MAGIC 0xABCDEF00u

/* Highest subsystem id. */
#define ZIL_CERRNO_SUBSYSTEM_MAX 0x1FFFu

/* Room for one entry's text, its terminating NUL included. */
#define ZIL_CERRNO_TEXT_SIZE 250u

/* One text of a table. */
typedef struct zil_cerrno_entry {
  uint32_t code;                      /* code index, the code's bits 9-14 */
  char text[ZIL_CERRNO_TEXT_SIZE];    /* NUL-terminated, not empty */
} zil_cerrno_entry;

/* A subsystem's table of texts (static storage of the registering module). */
typedef struct zil_cerrno_info {
  uint32_t words[2];           /* not read by the library */
  const char *name;            /* the subsystem's display name, not empty */
  uint32_t subsystem;          /* 1..ZIL_CERRNO_SUBSYSTEM_MAX */
  uint32_t count;              /* number of entries, at least 1 */
  const zil_cerrno_entry *entries;
  uint32_t major;              /* version, major then minor: the low 16 bits */
  uint32_t minor;              /* of each count, and 0.0 is not a version */
} zil_cerrno_info;

/* Registration record (static storage of the registering module, never freed). */
typedef struct zil_cerrno_reg {
  uint32_t magic;              /* ZIL_CERRNO_REG_MAGIC */
  struct zil_cerrno_reg *next; /* set by __register_cerrno */
  const zil_cerrno_info *info;
} zil_cerrno_reg;

/* Head of the registered records, newest first; NULL before any registration. */
extern ZIL_API zil_cerrno_reg *zil_cerrno_root;

/*
 * Add a registration record to the process's list.
 *
 * Meant for load-time constructors: it takes no lock, so it must not run
 * while another thread registers or decodes. A table registered later is
 * published by the next call of zil_cerrno_init.
 *
 * reg  the record; its next word is overwritten
 */
ZIL_API void __register_cerrno(zil_cerrno_reg *reg);

/*
 * Check a table description.
 *
 * Returns: 0; 0xA0010216 when info is NULL, its subsystem is above
 * ZIL_CERRNO_SUBSYSTEM_MAX, its name is NULL or empty, its count is 0 or too
 * large for a shared segment of 32-bit size, its entries are NULL, its
 * version is 0.0, or an entry's text is empty.
 */
ZIL_API uint32_t zil_cerrno_validate_info(const zil_cerrno_info *info);

/*
 * Publish every registered table that is newer than the one published for
 * its subsystem.
 *
 * The first call maps (creating when absent) the system's header segment
 * and keeps it mapped; every call publishes what is new since. Publications
 * of all processes are serialised by a lock in that segment. A bad record
 * stops the walk: the records before it stay published, those after it are
 * published by no call until it is mended.
 *
 * Returns: 0; 0xA0010416 a record without the magic word; 0xA0010216 a
 * record without info or entries, or a table that zil_cerrno_validate_info
 * refuses; 0xA0010816 a header or table segment in no known state;
 * 0xC0010A00 | errno a segment could not be opened or created (errno 22: an
 * existing segment of another size); 0xC0010C10 the shared lock stayed
 * held for over a second (nothing was published).
 */
ZIL_API uint32_t zil_cerrno_init(void);

/* A copy of a published table, from zil_get_cerrno_info. */
typedef struct zil_cerrno_table {
  const char *name;                /* NUL-terminated, at most 63 characters */
  uint32_t count;
  const zil_cerrno_entry *entries; /* texts NUL-terminated */
} zil_cerrno_table;

/*
 * Copy the table published for a subsystem.
 *
 * Publishes the process's own tables first when nothing was published yet.
 * The copy is the caller's, in one tracked block (ZIL_MEM_UTILS), freed with
 * zil_named_free; it stays valid whatever other threads or processes do.
 *
 * Returns: the copy; NULL when nothing is published for subsystem, its
 * segment is damaged, publication failed, or there is no memory.
 */
ZIL_API zil_cerrno_table *zil_get_cerrno_info(uint32_t subsystem);

/*
 * Texts of a decoded code, owned by the calling thread's decode buffer.
 * A NULL text means the code has no such part.
 */
typedef struct cerr_strings {
  uint32_t decoded;        /* 1 after a decode of a code with bits above the errno */
  const char *severity;
  const char *subsystem;
  const char *code;
  const char *errno_text;
} cerr_strings;

/* A thread's decode buffer; every field belongs to the library. */
typedef struct cerr_thread_buffer {
  char *message;           /* the last message of cerr_strerror; only grows */
  uint32_t message_size;
  char subsystem_text[50];
  char errno_text[50];     /* used when the system has no text for the errno */
  char code_text[250];
  cerr_strings strings;    /* handed out by cerr_getstrings */
} cerr_thread_buffer;

/*
 * Decode a code into the calling thread's buffer.
 *
 * For a code without bits above the errno only the errno text is set. Else
 * the severity comes from bits 29-31, and the subsystem and code texts from
 * the subsystem's published table; a subsystem without a table reads
 * "Unknown Subsystem(<id>)" and an index without an entry "Unknown
 * Code(<index>)", which is no failure.
 *
 * code  the code
 * out   receives the thread's cerr_strings, also when 0xA0010216 is returned
 * Returns: 0; 0xC001060C no decode buffer (*out is not set); 0xA0010216
 * out NULL, or subsystem 0 with bits above the errno (the texts are filled);
 * 0xC0010C00 | errno the decode lock failed (the texts are filled).
 */
ZIL_API uint32_t cerr_getstrings(zil_cerrno_code code, cerr_strings **out);

/*
 * The text of a code: the system's text of its errno when it has no bits
 * above the errno or a code index of 0; else "'<subsystem>' detected the
 * '<severity>' condition '<code text>': <errno text>", without the colon
 * and errno text when the errno is 0.
 *
 * Returns: the text, valid until the calling thread's next decode; "Unable
 * to decode cerrno" when the thread has no decode buffer or no memory.
 */
ZIL_API const char *cerr_strerror(zil_cerrno_code code);

/*
 * The calling thread's decode buffer, made on first use and freed when the
 * thread ends.
 * Returns: the buffer; NULL when it cannot be made.
 */
ZIL_API cerr_thread_buffer *cerr_threadspecific(void);

ZIL_END_DECLS

#endif /* ZIL_CERR_H */
