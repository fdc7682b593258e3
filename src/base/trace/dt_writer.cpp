// The record writer: registers a call site's format once, collects the raw
// arguments, reserves blocks of the ring without locks and commits the
// record. Nothing here waits for another writer or allocates.
#include <zil/zil_dt.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "dt_ring_int.h"

namespace zil::dt {
namespace {

constexpr uint32_t kMaxData = kMaxRecordBlocks * kBlockSize - kRecordHeaderSize;
constexpr uint32_t kIpv4Bytes = 4;
constexpr uint32_t kIpv6Bytes = 16;
constexpr uint32_t kMacBytes = 6;

// The writer's process id, read once per process (a child after fork
// reads its own).
std::atomic<uint32_t> g_pid{0};
pthread_once_t g_pid_once = PTHREAD_ONCE_INIT;

void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
void watch_fork() { pthread_atfork(nullptr, nullptr, forget_pid); }

uint32_t writer_pid() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pthread_once(&g_pid_once, watch_fork);
    pid = static_cast<uint32_t>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The writer's own description of each tracepoint this process writes:
// parsed from the format of a call site, never read from the list, whose
// entries a peer may rewrite at any time. def.length publishes it (0 free,
// kDescribing while it is written) and it never changes after that; format
// is the last site format found to parse into it, only ever compared.
struct Description {
  zil_dt_tp_def def;
  std::atomic<const char *> format;
};
constexpr uint32_t kDescribing = 0x80000000u;
Description g_descriptions[ZIL_DT_TP_CAPACITY];

bool described(uint32_t length) { return length != 0 && length < kDescribing; }

bool same_description(const zil_dt_tp_def &a, const zil_dt_tp_def &b) {
  return std::memcmp(&a, &b, offsetof(zil_dt_tp_def, format)) == 0 &&
         std::memcmp(a.format, b.format, a.length) == 0;
}

// Keep def, parsed from format, as the description of tracepoint id; a
// description already there stays (it learns format when the two agree).
void describe(uint32_t id, const zil_dt_tp_def &def, const char *format) {
  Description &d = g_descriptions[id];
  uint32_t length = load(&d.def.length);
  if (length == 0 && cas(&d.def.length, 0, kDescribing)) {
    std::memcpy(reinterpret_cast<unsigned char *>(&d.def) + sizeof(uint32_t),
                reinterpret_cast<const unsigned char *>(&def) + sizeof(uint32_t),
                sizeof def - sizeof(uint32_t));
    d.format.store(format, std::memory_order_relaxed);
    store(&d.def.length, def.length);
    return;
  }
  if (described(length) && same_description(d.def, def))
    d.format.store(format, std::memory_order_relaxed);
}

// The description to collect a call of tracepoint id by: this process's
// own when the call passes the format it was made from, else one parsed
// from the call's format into *scratch. Returns NULL for an id outside the
// list or a format that does not parse.
const zil_dt_tp_def *description_for(uint32_t id, uint8_t min_args, bool advanced,
                                     const char *format, zil_dt_tp_def *scratch) {
  if (id >= ZIL_DT_TP_CAPACITY) return nullptr;
  Description &d = g_descriptions[id];
  if (described(load(&d.def.length)) && d.format.load(std::memory_order_relaxed) == format &&
      d.def.advanced == (advanced ? 1 : 0))
    return &d.def;
  if (!format || parse_format(format, min_args, advanced, scratch) != 0) return nullptr;
  describe(id, *scratch, format);
  return scratch;
}

// The arguments of one call as the record keeps them: the fixed part packed
// already, the variable parts by address and size.
struct Collected {
  unsigned char fixed[ZIL_DT_TP_MAX_ARGS * sizeof(uint64_t)];
  const void *parts[ZIL_DT_TP_MAX_ARGS];
  uint32_t part_sizes[ZIL_DT_TP_MAX_ARGS];
  uint32_t part_count;
  uint32_t fixed_size;
  uint32_t length;  // data bytes of the record
};

// Read the arguments of def, the writer's own description, from args.
// Returns 0; 14 a definition that does not add up; 22 NULL address
// pointer; 7 more data than one record holds.
uint32_t collect(const zil_dt_tp_def *def, va_list args, Collected *out) {
  static constexpr uint32_t kAddressSizes[] = {kIpv4Bytes, kIpv6Bytes, kMacBytes};
  uint64_t types = def->types_lo | static_cast<uint64_t>(def->types_hi) << 32;
  uint32_t fixed = 0;
  uint32_t variable = 0;
  uint32_t parts = 0;
  const uint32_t count = def->arg_count;
  if (count > ZIL_DT_TP_MAX_ARGS) return EFAULT;
  for (uint32_t i = 0; i < count; ++i, types >>= 4) {
    const uint32_t type = types & 0xF;
    switch (type) {
      case ZIL_DT_ARG_U32:
      case ZIL_DT_ARG_IPV4_VALUE: {
        const uint32_t value = va_arg(args, unsigned int);
        std::memcpy(out->fixed + fixed, &value, sizeof value);
        fixed += sizeof value;
        break;
      }
      case ZIL_DT_ARG_U64: {
        // Little-endian: the low word comes first, as the layout asks.
        const uint64_t value = va_arg(args, unsigned long long);
        std::memcpy(out->fixed + fixed, &value, sizeof value);
        fixed += sizeof value;
        break;
      }
      case ZIL_DT_ARG_STRING: {
        const char *s = va_arg(args, const char *);
        if (!s) s = "";
        out->parts[parts] = s;
        out->part_sizes[parts] = static_cast<uint32_t>(strnlen(s, kMaxData)) + 1;
        variable += out->part_sizes[parts++];
        break;
      }
      case ZIL_DT_ARG_IPV4:
      case ZIL_DT_ARG_IPV6:
      case ZIL_DT_ARG_MAC: {
        const void *bytes = va_arg(args, const void *);
        if (!bytes) return EINVAL;
        out->parts[parts] = bytes;
        out->part_sizes[parts] = kAddressSizes[type - ZIL_DT_ARG_IPV4];
        variable += out->part_sizes[parts++];
        break;
      }
      default:
        return EFAULT;
    }
    if (fixed + variable > kMaxData) return E2BIG;
  }
  if (fixed != def->fixed_size) return EFAULT;
  out->part_count = parts;
  out->fixed_size = fixed;
  out->length = fixed + variable;
  return 0;
}

// The one-shot round is over once the writers went round the ring from
// the stop cursor: the distance travelled, in laps modulo 4096 and blocks,
// reaches one ring.
bool round_over(uint32_t cursor, uint32_t stop) {
  const uint32_t laps = (cursor_lap(cursor) - cursor_lap(stop)) & kLapMask;
  if (laps == 0 || laps > kLapMask / 2) return false;
  return laps >= 2 || cursor_block(cursor) >= cursor_block(stop);
}

struct Reservation {
  uint32_t block;
  uint32_t lap;
  uint32_t claimed;  // the first control word as the claim wrote it
};

constexpr uint32_t kStopped = 0xFFFFFFFF;

// Move the cursor from c to target (block 0 of the next lap at the end).
bool move_cursor(BufferHeader *hdr, uint32_t blocks, uint32_t c, uint32_t target) {
  const bool wrap = target >= blocks;
  const uint32_t next = wrap ? make_cursor(0, cursor_lap(c) + 1) : make_cursor(target, cursor_lap(c));
  if (!cas(&hdr->cursor, c, next)) return false;
  if (wrap) add(&hdr->wraps, 1);
  return true;
}

// Reserve n consecutive blocks. The cursor is advanced over the blocks
// before they are claimed, so that blocks are taken in ring order: a writer
// whose cursor read is stale (it slept while others went round the ring)
// fails on the cursor instead of claiming blocks inside newer records.
// Returns 0 and *out; kStopped for a finished one-shot round; 14 after
// kMaxTries tries.
uint32_t reserve(BufferHeader *hdr, uint32_t blocks, uint32_t n, Reservation *out) {
  uint32_t *controls = controls_of(hdr);
  uint32_t retries = 0;
  uint32_t failed_claims = 0;
  uint32_t rollbacks = 0;
  for (uint32_t tries = 1; tries <= kMaxTries; ++tries) {
    const uint32_t c = load(&hdr->cursor);
    const uint32_t b = cursor_block(c);
    const uint32_t flags = load(&hdr->flags);
    if ((flags & kFlagOneShot) && round_over(c, load(&hdr->stop_cursor))) {
      if (!(flags & (kFlagControl | kFlagOneShotFull)))
        cas(&hdr->flags, flags, flags | kFlagOneShotFull);
      return kStopped;
    }
    if (b + n > blocks) {  // does not fit before the end (or a damaged cursor)
      move_cursor(hdr, blocks, c, blocks);
      continue;
    }
    uint32_t seen[kMaxRecordBlocks];
    uint32_t busy = n;
    for (uint32_t i = 0; i < n; ++i) {
      seen[i] = load(&controls[b + i]);
      if (busy == n && control_state(seen[i]) == kStateWriting) busy = i;
    }
    if (busy != n) {  // a slower writer's record: go past it
      const uint32_t count = control_count(seen[busy]);
      move_cursor(hdr, blocks, c, b + busy + (count == 0 ? 1 : count));
      ++retries;
      continue;
    }
    if (!move_cursor(hdr, blocks, c, b + n)) {
      ++failed_claims;
      continue;
    }
    // Every block of the record is marked being written (with the blocks
    // left from it to the record's end), so that a writer whose range meets
    // any of them goes past the whole record instead of into it.
    uint32_t k = 0;
    while (k < n && cas(&controls[b + k], seen[k], make_control(n - k, kStateWriting, seen[k])))
      ++k;
    if (k < n) {
      // A writer a lap behind took block b + k between the look and the
      // claim. Give back what was claimed and free the rest of the range,
      // so that no older record is left half overwritten behind the cursor.
      for (uint32_t i = 0; i < n; ++i) {
        if (i == k) continue;
        const uint32_t from = i < k ? make_control(n - i, kStateWriting, seen[i]) : seen[i];
        cas(&controls[b + i], from, kFreeControl | ((from + 1) & 0xFFFF));
      }
      ++(k == 0 ? failed_claims : rollbacks);
      continue;
    }
    const uint32_t claimed = make_control(n, kStateWriting, seen[0]);
    if (retries) add(&hdr->reserve_retries, retries);
    if (rollbacks) add(&hdr->rollbacks, rollbacks);
    raise_to(&hdr->max_tries, tries);
    raise_to(&hdr->max_claim_failures, failed_claims);
    *out = {b, cursor_lap(c), claimed};
    return 0;
  }
  add(&hdr->excessive_retries, 1);
  return EFAULT;
}

uint32_t next_sequence(BufferHeader *hdr) {
  uint32_t seq = add(&hdr->seq_source, 1);
  if ((seq & 0x7FFFFFFF) == 0) seq = add(&hdr->seq_source, 1);  // 0 is never a number
  return seq & 0x7FFFFFFF;
}

void fill(BufferHeader *hdr, uint32_t blocks, const Reservation &r, uint32_t tp_id,
          const Collected &data) {
  unsigned char *record = block_of(hdr, blocks, r.block);
  RecordHeader head;
  head.length = static_cast<uint16_t>(data.length);
  head.lap = static_cast<uint16_t>(r.lap);
  head.seq = next_sequence(hdr);
  head.pid = writer_pid();
  head.tp_id = tp_id;
  now(&head.sec, &head.nsec);
  std::memcpy(record, &head, sizeof head);
  unsigned char *at = record + sizeof head;
  // The fixed part is whole 32-bit words: copied a word at a time, since a
  // library copy costs more than the one or two words a call usually has.
  for (uint32_t i = 0; i < data.fixed_size; i += sizeof(uint32_t))
    std::memcpy(at + i, data.fixed + i, sizeof(uint32_t));
  at += data.fixed_size;
  for (uint32_t i = 0; i < data.part_count; ++i) {
    std::memcpy(at, data.parts[i], data.part_sizes[i]);
    at += data.part_sizes[i];
  }
}

// The site's tracepoint id, registering its format at the first call;
// current is the site word as the caller read it.
uint32_t site_id(zil_dt_tp_id *site, uint32_t current, uint8_t min_args, bool advanced,
                 const char *format, uint32_t *id) {
  if (current == ZIL_DT_TP_ID_NEW) {
    zil_dt_tp_def def;
    uint32_t rc = parse_format(format, min_args, advanced, &def);
    int32_t index = -1;
    if (rc == 0) {
      index = zil_dt_add_tp_to_list(&def);
      if (index < 0) rc = ENOSPC;
    }
    if (rc != 0) {
      __atomic_store_n(site, ZIL_DT_TP_ID_REFUSED, __ATOMIC_RELEASE);
      return rc;
    }
    current = static_cast<uint32_t>(index);
    describe(current, def, format);
    __atomic_store_n(site, current, __ATOMIC_RELEASE);
  }
  if (current == ZIL_DT_TP_ID_REFUSED) return EINVAL;
  *id = current;
  return 0;
}

// The header's block count when the mapping holds that many blocks: the
// count is checked against the bounds first, so that a damaged one cannot
// wrap the size computed from it; 0 otherwise.
uint32_t mapped_blocks(const zil_dt_buffer_hdl *h, BufferHeader *hdr) {
  const uint32_t blocks = load(&hdr->blocks);
  if (blocks < kMinBlocks || blocks > kMaxBlocks || segment_size(blocks) > h->shm.size) return 0;
  return blocks;
}

// Reserve, fill and commit the record of a registered site. The record
// is written only while the list's entry agrees with the call's own
// description. Returns 0, kStopped, or the writer's error.
uint32_t write_record(zil_dt_buffer_hdl *h, BufferHeader *hdr, uint32_t id, uint8_t min_args,
                      bool advanced, const char *format, va_list args) {
  const uint32_t blocks = mapped_blocks(h, hdr);
  if (blocks == 0) return EFAULT;
  zil_dt_tp_def scratch;
  const zil_dt_tp_def *def = description_for(id, min_args, advanced, format, &scratch);
  if (!def) return EINVAL;
  if (const uint32_t rc = definition_agrees(id, def)) return rc;
  Collected data;
  if (const uint32_t rc = collect(def, args, &data)) return rc;
  const uint32_t n = (kRecordHeaderSize + data.length + kBlockSize - 1) / kBlockSize;
  Reservation r;
  if (const uint32_t rc = reserve(hdr, blocks, n, &r)) return rc;
  fill(hdr, blocks, r, id, data);
  uint32_t *first = &controls_of(hdr)[r.block];
  if (!cas(first, r.claimed, make_control(n, kStateCommitted, r.claimed))) {
    add(&hdr->commit_failures, 1);
    return EFAULT;
  }
  // Committed first, then the continuation blocks become plain ones: the
  // record is never without a mark that keeps other writers out.
  for (uint32_t k = 1; k < n; ++k) {
    uint32_t *word = first + k;
    const uint32_t held = load(word);
    if (control_state(held) == kStateWriting) cas(word, held, make_control(1, kStateFree, held));
  }
  if (add(&hdr->written_lo, 1) == 0) add(&hdr->written_hi, 1);
  return 0;
}

// Write with the handle held. Returns 0 or the writer's error; every
// failure but a site refused earlier is counted as a drop.
uint32_t write_held(zil_dt_buffer_hdl *h, uint8_t min_args, zil_dt_tp_id *site, bool advanced,
                    const char *format, va_list args) {
  const uint32_t current = __atomic_load_n(site, __ATOMIC_ACQUIRE);
  if (current == ZIL_DT_TP_ID_REFUSED) return EINVAL;
  BufferHeader *hdr = header_of(h);
  uint32_t id = 0;
  uint32_t rc = site_id(site, current, min_args, advanced, format, &id);
  if (rc == 0) {
    if (load(&hdr->flags) & (kFlagPaused | kFlagOneShotFull)) return 0;
    rc = write_record(h, hdr, id, min_args, advanced, format, args);
    if (rc == 0 || rc == kStopped) return 0;
  }
  add(&hdr->dropped, 1);
  return rc;
}

}  // namespace
}  // namespace zil::dt

namespace zil::dt {

uint32_t trace_record(zil_dt_buffer_hdl *buffer, uint8_t min_args, zil_dt_tp_id *site,
                      bool advanced, const char *format, va_list args) {
  if (!buffer || !site) return EINVAL;
  const uint32_t rc = acquire(buffer);
  if (rc == kHeld) return 0;
  if (rc != 0) return rc;
  const uint32_t result = write_held(buffer, min_args, site, advanced, format, args);
  release(buffer);
  return result;
}

}  // namespace zil::dt

uint32_t _zil_dt_vlog_trace(zil_dt_buffer_hdl *buffer, uint8_t min_args, uint32_t reserved,
                            zil_dt_tp_id *site, uint32_t advanced, const char *format,
                            va_list args) {
  (void)reserved;
  return zil::dt::trace_record(buffer, min_args, site, advanced != 0, format, args);
}
