// Private to the trace buffer files (src/base/trace/): the segment layout,
// the handle and the helpers that the buffer, writer and control files share.
#pragma once

#include <zil/zil_dt.h>
#include <zil/zil_shm.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zil::dt {
// Users of a handle count themselves on one of these lines, picked by
// thread, so that trace calls of several threads do not fight over one
// word; each line is a cache line of its own (the stride keeps two counts
// apart however the handle is aligned).
constexpr uint32_t kUserLines = 16;
constexpr uint32_t kUserLineWords = 64 / sizeof(uint32_t);
}  // namespace zil::dt

// The handle behind zil_dt_buffer_hdl (process-local).
struct zil_dt_buffer_hdl {
  zil_shm_hdl shm;  // user area starts with the BufferHeader
  uint32_t lock;    // bit 0: held exclusively; + 2 per user counted here
  // The users counted by thread (acquire, release); an exclusive holder
  // waits for the lines and the lock word together.
  uint32_t users[zil::dt::kUserLines * zil::dt::kUserLineWords];
};

namespace zil::dt {

constexpr uint32_t kSegmentVersion = 0xBA5EBA11;
constexpr uint32_t kMagic = 0xC004CAFE;
constexpr uint32_t kFormatVersion = 6;
constexpr uint32_t kRedzone = 0x0CAB005E;
constexpr uint32_t kBlockSize = 64;
constexpr uint32_t kMinBlocks = 128;
constexpr uint32_t kMaxBlocks = 0x100000;
constexpr uint32_t kNameSize = 128;
constexpr uint32_t kMaxRecordBlocks = 16;
constexpr uint32_t kRecordHeaderSize = 24;
constexpr uint32_t kMaxTries = 49999;
constexpr uint32_t kDefaultLevel = 4;

// Bounded wait (1 ms polls) for a segment that another process is
// initialising: a creator that died half-way must not hang a trace call.
constexpr uint32_t kInitWaitPolls = 200;

// Header flags.
constexpr uint32_t kFlagControl = 1;   // a control operation is running (any process)
constexpr uint32_t kFlagReplaced = 2;  // a resize replaced this segment: remap
constexpr uint32_t kFlagPaused = 4;
constexpr uint32_t kFlagOneShot = 8;
constexpr uint32_t kFlagOneShotFull = 16;

// Write cursor: block in bits 12-31, lap in bits 0-11.
constexpr uint32_t kLapMask = 0xFFF;
constexpr uint32_t cursor_block(uint32_t c) { return c >> 12; }
constexpr uint32_t cursor_lap(uint32_t c) { return c & kLapMask; }
constexpr uint32_t make_cursor(uint32_t block, uint32_t lap) {
  return (block << 12) | (lap & kLapMask);
}

// Control word of a block: sequence in bits 0-15, state in 16-23, blocks of
// the record that starts here in 24-31.
constexpr uint32_t kStateFree = 0;     // free, or continuation of a record
constexpr uint32_t kStateWriting = 1;  // first block of a record being written
constexpr uint32_t kStateCommitted = 2;
constexpr uint32_t kFreeControl = 0x01000000;
constexpr uint32_t control_seq(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t control_state(uint32_t w) { return (w >> 16) & 0xFF; }
constexpr uint32_t control_count(uint32_t w) { return w >> 24; }
constexpr uint32_t make_control(uint32_t count, uint32_t state, uint32_t old) {
  return (count << 24) | (state << 16) | ((old + 1) & 0xFFFF);
}

// The segment's header (shared-memory format): control words, blocks and
// the redzone follow it.
struct BufferHeader {
  uint32_t magic;
  uint32_t version;
  char name[kNameSize];
  uint32_t blocks;
  uint32_t first_size;  // bytes asked at the first creation, kept across resizes
  uint32_t size;        // bytes asked for this segment
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t cursor;
  uint32_t wraps;
  uint32_t written_lo;
  uint32_t written_hi;
  uint32_t dropped;
  uint32_t seq_source;
  uint32_t reserve_retries;
  uint32_t max_tries;           // high watermark of tries of one write
  uint32_t max_claim_failures;  // high watermark of failed claims of one write
  uint32_t excessive_retries;
  uint32_t commit_failures;
  uint32_t rollbacks;
  uint32_t level;
  uint32_t flags;
  uint32_t stop_cursor;  // one-shot: where the round started
  uint32_t clear_sec;
  uint32_t clear_nsec;
};
static_assert(offsetof(BufferHeader, name) == 8);
static_assert(offsetof(BufferHeader, blocks) == 136);
static_assert(offsetof(BufferHeader, size) == 144);
static_assert(offsetof(BufferHeader, cursor) == 156);
static_assert(offsetof(BufferHeader, written_lo) == 164);
static_assert(offsetof(BufferHeader, dropped) == 172);
static_assert(offsetof(BufferHeader, seq_source) == 176);
static_assert(offsetof(BufferHeader, excessive_retries) == 192);
static_assert(offsetof(BufferHeader, level) == 204);
static_assert(offsetof(BufferHeader, flags) == 208);
static_assert(offsetof(BufferHeader, clear_nsec) == 220);
static_assert(sizeof(BufferHeader) == 224);

// Header of a record (shared-memory format); its data follows.
struct RecordHeader {
  uint16_t length;  // data bytes after this header
  uint16_t lap;
  uint32_t seq;
  uint32_t pid;
  uint32_t tp_id;
  uint32_t sec;
  uint32_t nsec;
};
static_assert(sizeof(RecordHeader) == kRecordHeaderSize);
static_assert(offsetof(RecordHeader, seq) == 4);
static_assert(offsetof(RecordHeader, tp_id) == 12);
static_assert(offsetof(RecordHeader, nsec) == 20);

// Bytes of a segment of blocks blocks (at most kMaxBlocks: no overflow).
constexpr uint32_t segment_size(uint32_t blocks) {
  return (sizeof(BufferHeader) + (kBlockSize + sizeof(uint32_t)) * blocks + sizeof(uint32_t) + 3) &
         ~3u;
}

// Bytes an argument of type takes in a record's fixed part (the integers
// and the IPv4 value); 0 for the variable types, which sit in the tail.
constexpr uint32_t fixed_arg_bytes(uint32_t type) {
  switch (type) {
    case ZIL_DT_ARG_U32:
    case ZIL_DT_ARG_IPV4_VALUE:
      return 4;
    case ZIL_DT_ARG_U64:
      return 8;
    default:
      return 0;
  }
}

inline BufferHeader *header_of(const zil_dt_buffer_hdl *h) {
  return static_cast<BufferHeader *>(h->shm.addr);
}
inline uint32_t *controls_of(BufferHeader *hdr) {
  return reinterpret_cast<uint32_t *>(hdr + 1);
}
inline unsigned char *block_of(BufferHeader *hdr, uint32_t blocks, uint32_t index) {
  return reinterpret_cast<unsigned char *>(controls_of(hdr) + blocks) +
         static_cast<size_t>(index) * kBlockSize;
}

// Shared words are written by other processes: every access is atomic.
inline uint32_t load(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline void store(uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }
inline bool cas(uint32_t *w, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}
inline uint32_t add(uint32_t *w, uint32_t v) { return __atomic_add_fetch(w, v, __ATOMIC_ACQ_REL); }
inline void set_bits(uint32_t *w, uint32_t bits) { __atomic_or_fetch(w, bits, __ATOMIC_ACQ_REL); }
inline void clear_bits(uint32_t *w, uint32_t bits) {
  __atomic_and_fetch(w, ~bits, __ATOMIC_ACQ_REL);
}
// A word of a record that is also reached through its own struct type.
typedef uint32_t __attribute__((__may_alias__)) record_word;

// Copy whole 32-bit words into or out of a shared record, each word with
// one atomic load and one atomic store, so that threads that scan or write
// the record meanwhile (and peers, at any time) never meet a plain access.
// bytes is a multiple of 4 and both sides are 4-aligned.
inline void copy_words(void *to, const void *from, size_t bytes) {
  auto *dst = static_cast<record_word *>(to);
  const auto *src = static_cast<const record_word *>(from);
  for (size_t i = 0; i < bytes / sizeof(uint32_t); ++i)
    __atomic_store_n(&dst[i], __atomic_load_n(&src[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

// Raise *w to at least v.
inline void raise_to(uint32_t *w, uint32_t v) {
  for (uint32_t old = load(w); old < v && !cas(w, old, v); old = load(w)) {
  }
}

// Blocks for a size in bytes, computed without overflow: 0 when the size
// asks for more than kMaxBlocks, else at least kMinBlocks.
uint32_t blocks_for(uint64_t bytes);

// The name's effective size: "zil.trace.kbytes.<name>" x 1024 when set to 1
// or more, else size.
uint64_t effective_size(const char *name, uint32_t size);

// Map the segment of name into shm: with blocks != 0 create it when absent
// (exclusive: only create, 17 when it exists), else only attach. Checks the
// mapped header. Returns 0, 9 not a valid buffer, or the open's error.
uint32_t buffer_map(zil_shm_hdl *shm, const char *name, uint32_t size, uint32_t blocks,
                    bool exclusive);

// Result of acquire: kHeld when another thread holds the handle exclusively
// (the caller's operation ends without effect).
constexpr uint32_t kHeld = 0xFFFFFFFF;

// Take a user reference of the handle; remap when the segment was replaced.
// Returns 0 (reference held), kHeld, or a remap error (reference released).
uint32_t acquire(zil_dt_buffer_hdl *h);

// Give the reference back (on the thread that took it).
void release(zil_dt_buffer_hdl *h);

// Take and give back a reference counted in the lock word itself, for a
// holder that may leave on another path than acquire's (closing, remap).
// take_word returns false while the handle is held exclusively.
bool take_word(zil_dt_buffer_hdl *h);
void release_word(zil_dt_buffer_hdl *h);

// Set the exclusive bit, then wait until the caller's own reference is the
// only one (on the lines and in the lock word together). Returns 0; -1
// when the bit was set already; 62 when the users never left.
int32_t lock_exclusive(zil_dt_buffer_hdl *h);

// Clear the exclusive bit. Returns 0, or 4 when the word changed meanwhile.
uint32_t unlock_exclusive(zil_dt_buffer_hdl *h);

// Remap with the caller's reference held. Returns as zil_dt_buffer_check_and_remap.
int32_t remap_held(zil_dt_buffer_hdl *h);

// The header is a trace buffer of the mapped size (magic, version, blocks, redzone).
bool header_valid(const zil_shm_hdl *shm);

// Copy the header's name, NUL-terminated, into out (kNameSize bytes).
void header_name(const BufferHeader *hdr, char *out);

// Registry "zdt_buffers": take an entry for name (an entry of that name is
// reused) or release it. Take returns 0, 28 full, or the open's error.
uint32_t registry_take(const char *name);
void registry_release(const char *name);

// Parse a call site's format into a definition (zero-filled first).
// Returns 0; 22 empty, NULL or refused format; 7 more than 16 conversions
// or fewer than min_args.
uint32_t parse_format(const char *format, uint8_t min_args, bool advanced, zil_dt_tp_def *out);

// The record writer behind _zil_dt_vlog_trace, for the library's own
// callers (no call through the exported entry). args is read.
uint32_t trace_record(zil_dt_buffer_hdl *buffer, uint8_t min_args, zil_dt_tp_id *site,
                      bool advanced, const char *format, va_list args);

// Whether entry id of this process's list is completed and agrees with
// own, the writer's own description of the site: the same head (length,
// sizes, count, mode, types) and the same text. A peer may have changed the
// entry since the site registered it; a disagreeing entry is not used.
// Returns 0; 22 no such entry; 14 an entry that disagrees.
uint32_t definition_agrees(uint32_t id, const zil_dt_tp_def *own);

// The real-time instant, as the header and records keep it.
void now(uint32_t *sec, uint32_t *nsec);

}  // namespace zil::dt
