// Readers of a trace buffer: opening one over a private copy or the live
// buffer, and the walk that finds the records to show.
#include <zil/zil_dt.h>
#include <zil/zil_mem.h>
#include <zil/zil_ptimer.h>

#include <cerrno>
#include <cstring>

#include "dt_read_int.h"

constexpr uint32_t kMem = ZIL_MEM_ZDT;

namespace zil::dt {
namespace {

// The block count of the mapped header when the mapping holds that many
// blocks; 0 when the header is not sound.
uint32_t live_blocks(const zil_dt_buffer_hdl *h) {
  if (!header_valid(&h->shm)) return 0;
  const uint32_t blocks = load(&header_of(h)->blocks);
  return segment_size(blocks) <= h->shm.size ? blocks : 0;
}

// copy_words with acquire loads: what is read after it (the control
// words looked at again) is read after every word copied.
void copy_words_ordered(void *to, const void *from, size_t bytes) {
  auto *dst = static_cast<record_word *>(to);
  const auto *src = static_cast<const record_word *>(from);
  for (size_t i = 0; i < bytes / sizeof(uint32_t); ++i)
    __atomic_store_n(&dst[i], __atomic_load_n(&src[i], __ATOMIC_ACQUIRE), __ATOMIC_RELAXED);
}

// Whether the continuation word copied, as live reads it now, still
// belongs to the same record: unchanged, or freed by the record's commit.
bool same_continuation(uint32_t copied, uint32_t live) {
  return live == copied ||
         (control_state(copied) == kStateWriting && live == make_control(1, kStateFree, copied));
}

// Mark the committed records of r's fresh copy whose blocks a writer took
// while the copy was taken (a control word moved on since): their data
// may be torn. The caller holds the handle.
void drop_taken(Reader *r) {
  uint32_t *copied = controls_of(reinterpret_cast<BufferHeader *>(r->copy));
  const uint32_t *live = controls_of(header_of(r->handle));
  for (uint32_t i = 0; i < r->blocks; ++i) {
    const uint32_t first = load(&copied[i]);
    const uint32_t n = control_count(first);
    if (control_state(first) != kStateCommitted || n == 0 || n > kMaxRecordBlocks ||
        i + n > r->blocks)
      continue;
    bool same = load(&live[i]) == first;
    for (uint32_t k = 1; same && k < n; ++k)
      same = same_continuation(load(&copied[i + k]), load(&live[i + k]));
    if (!same) store(&copied[i], make_control(n, kStateTaken, first));
  }
}

// Copy the live user area into r's copy (allocated for blocks blocks).
// The caller holds the handle.
uint32_t take_copy(Reader *r, uint32_t blocks) {
  const uint32_t size = segment_size(blocks);
  if (!r->copy || r->size != size) {
    auto *fresh = static_cast<unsigned char *>(_zil_named_tcalloc(1, size, kMem));
    if (!fresh) return ENOMEM;
    zil_named_free(r->copy);
    r->copy = fresh;
    r->size = size;
  }
  // Header and control words first, then the blocks, then the control
  // words again: a record is kept only when no writer took one of its
  // blocks meanwhile (a writer claims blocks before it writes into them).
  const size_t words = sizeof(BufferHeader) + sizeof(uint32_t) * blocks;
  copy_words_ordered(r->copy, r->handle->shm.addr, words);
  copy_words_ordered(r->copy + words, static_cast<unsigned char *>(r->handle->shm.addr) + words,
                     (size & ~3u) - words);
  r->blocks = blocks;
  drop_taken(r);
  return 0;
}

uint32_t blocks_of(uint32_t length) {
  return (kRecordHeaderSize + length + kBlockSize - 1) / kBlockSize;
}

}  // namespace

BufferHeader *reader_header(const Reader *r) {
  return r->copy ? reinterpret_cast<BufferHeader *>(r->copy) : header_of(r->handle);
}

uint32_t reader_open(const char *name, bool copy, Output mode, void *fn, void *ctx, Reader **out) {
  if (!name || !*name || !out) return EINVAL;
  auto *r = static_cast<Reader *>(_zil_named_tcalloc(1, sizeof(Reader), kMem));
  if (!r) return ENOMEM;
  r->mode = mode;
  r->fn = fn;
  r->ctx = ctx;
  std::strncpy(r->name, name, kNameSize - 1);
  if (zil_dt_buffer_open(&r->handle, name) != 0) {
    zil_named_free(r);
    return ENOENT;
  }
  uint32_t rc = acquire(r->handle);
  if (rc == 0) {
    const uint32_t blocks = live_blocks(r->handle);
    if (blocks == 0) rc = EFAULT;
    else {
      r->blocks = blocks;
      // Without memory for a copy the reader reads the live buffer.
      if (copy) take_copy(r, blocks);
    }
    release(r->handle);
  }
  r->line = static_cast<char *>(_zil_named_tcalloc(1, kLineSize, kMem));
  if (rc != 0 || !r->line) {
    reader_close(r);
    return rc == 0 || rc == ENOMEM ? ENOMEM : ENOENT;
  }
  *out = r;
  return 0;
}

void reader_close(Reader *r) {
  if (!r) return;
  zil_dt_buffer_close(&r->handle);
  zil_named_free(r->line);
  zil_named_free(r->copy);
  zil_named_free(r);
}

uint32_t reader_live_blocks(const Reader *r) { return live_blocks(r->handle); }

uint32_t reader_take_copy(Reader *r, uint32_t blocks) { return take_copy(r, blocks); }

bool read_record(const Reader *r, uint32_t block, Record *out) {
  if (block >= r->blocks) return false;
  BufferHeader *hdr = reader_header(r);
  const uint32_t control = load(&controls_of(hdr)[block]);
  const uint32_t n = control_count(control);
  if (control_state(control) != kStateCommitted || n == 0 || n > kMaxRecordBlocks ||
      block + n > r->blocks)
    return false;
  // The whole record in one copy: what is checked below is what is shown.
  // A writer that laps a live buffer may take the record's blocks while it
  // is copied; their control words (each carries a sequence) tell.
  const uint32_t *controls = controls_of(hdr) + block;
  uint32_t before[kMaxRecordBlocks];
  before[0] = control;
  for (uint32_t k = 1; k < n; ++k) before[k] = load(&controls[k]);
  alignas(uint32_t) unsigned char raw[kMaxRecordBlocks * kBlockSize];
  copy_words_ordered(raw, block_of(hdr, r->blocks, block), n * kBlockSize);
  for (uint32_t k = 0; k < n; ++k)
    if (load(&controls[k]) != before[k]) return false;
  std::memcpy(&out->head, raw, sizeof out->head);
  if (blocks_of(out->head.length) != n) return false;
  std::memcpy(out->data, raw + kRecordHeaderSize, out->head.length);
  out->block = block;
  out->blocks = n;
  return true;
}

bool newer_than_clear(const Reader *r, const RecordHeader &head) {
  const BufferHeader *hdr = reader_header(r);
  const struct timespec t = {static_cast<time_t>(head.sec), static_cast<long>(head.nsec)};
  const struct timespec clear = {static_cast<time_t>(load(&hdr->clear_sec)),
                                 static_cast<long>(load(&hdr->clear_nsec))};
  return zil_ptimer_compare(&t, ZIL_PTIMER_GT, &clear) == 1;
}

uint32_t reader_walk(Reader *r, uint32_t start, uint32_t distance, uint32_t lap, RecordFn fn,
                     void *arg) {
  const uint32_t blocks = r->blocks;
  if (distance > blocks) distance = blocks;
  uint32_t *controls = controls_of(reader_header(r));
  uint32_t pos = start < blocks ? start : 0;
  // Without a lap given, the first record shown sets it (and block 0 may
  // start another).
  bool have_lap = lap != kAnyLap;
  const bool strict = have_lap;
  lap &= kLapMask;
  uint32_t shown = 0;
  r->taken = 0;
  Record rec;
  // A count that reaches past the start (a record being written over it,
  // or a damaged count) ends the walk there: travelled never passes
  // distance, so every walk ends.
  for (uint32_t travelled = 0; travelled < distance;) {
    const uint32_t control = load(&controls[pos]);
    uint32_t n = control_count(control);
    if (n == 0 || n > kMaxRecordBlocks) n = 1;
    if (control_state(control) == kStateTaken) r->taken = 1;
    if (read_record(r, pos, &rec)) {
      // A record of another lap than the walk's is older than the ones
      // around it (a lap that wrapped early left it behind): not shown.
      const bool fits = !have_lap || (rec.head.lap & kLapMask) == lap || (!strict && pos == 0);
      if (fits) {
        have_lap = true;
        lap = rec.head.lap & kLapMask;
        if (newer_than_clear(r, rec.head)) {
          ++shown;
          if (!fn(r, rec, arg)) break;
        }
      }
    }
    if (pos + n >= blocks) {
      travelled += blocks - pos;
      pos = 0;
      if (strict) lap = (lap + 1) & kLapMask;
    } else {
      travelled += n;
      pos += n;
    }
  }
  return shown;
}

namespace {

bool format_one(Reader *r, const Record &rec, void *arg) {
  format_record(r, rec, nullptr, arg);
  return true;
}

}  // namespace

uint32_t reader_dump(Reader *r, void *arg) {
  if (r->copy) {
    const uint32_t start = cursor_block(load(&reader_header(r)->cursor));
    return reader_walk(r, start, r->blocks, kAnyLap, format_one, arg);
  }
  // Live: hold the handle while the mapping is read.
  const uint32_t rc = acquire(r->handle);
  if (rc != 0) return 0;
  uint32_t shown = 0;
  if (const uint32_t blocks = live_blocks(r->handle)) {
    r->blocks = blocks;
    const uint32_t start = cursor_block(load(&reader_header(r)->cursor));
    shown = reader_walk(r, start, r->blocks, kAnyLap, format_one, arg);
  }
  release(r->handle);
  return shown;
}

}  // namespace zil::dt
