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
  copy_words(r->copy, r->handle->shm.addr, size & ~3u);
  r->blocks = blocks;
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
  copy_words(raw, block_of(hdr, r->blocks, block), n * kBlockSize);
  // ThreadSanitizer does not model fences (GCC warns, -Werror): the copy
  // is of relaxed atomic words, so it reports no race without it either.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
#pragma GCC diagnostic pop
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

uint32_t reader_walk(Reader *r, uint32_t start, uint32_t distance, RecordFn fn, void *arg) {
  const uint32_t blocks = r->blocks;
  if (distance > blocks) distance = blocks;
  uint32_t *controls = controls_of(reader_header(r));
  uint32_t pos = start < blocks ? start : 0;
  bool have_lap = false;
  uint32_t lap = 0;
  uint32_t shown = 0;
  Record rec;
  // A count that reaches past the start (a record being written over it,
  // or a damaged count) ends the walk there: travelled never passes
  // distance, so every walk ends.
  for (uint32_t travelled = 0; travelled < distance;) {
    uint32_t n = control_count(load(&controls[pos]));
    if (n == 0 || n > kMaxRecordBlocks) n = 1;
    if (read_record(r, pos, &rec)) {
      const bool fits = !have_lap || rec.head.lap == lap || pos == 0;
      if (fits) {
        have_lap = true;
        lap = rec.head.lap;
        if (newer_than_clear(r, rec.head)) {
          ++shown;
          if (!fn(r, rec, arg)) break;
        }
      }
    }
    if (pos + n >= blocks) {
      travelled += blocks - pos;
      pos = 0;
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
    return reader_walk(r, start, r->blocks, format_one, arg);
  }
  // Live: hold the handle while the mapping is read.
  const uint32_t rc = acquire(r->handle);
  if (rc != 0) return 0;
  uint32_t shown = 0;
  if (const uint32_t blocks = live_blocks(r->handle)) {
    r->blocks = blocks;
    const uint32_t start = cursor_block(load(&reader_header(r)->cursor));
    shown = reader_walk(r, start, r->blocks, format_one, arg);
  }
  release(r->handle);
  return shown;
}

}  // namespace zil::dt
