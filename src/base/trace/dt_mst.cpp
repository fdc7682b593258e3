// Merged traversals: the shown records of several buffers in time order,
// once, or followed as the buffers grow. Each buffer is read over a private
// copy, which also remembers where the last look ended.
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>
#include <zil/zil_mem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dt_read_int.h"

constexpr uint32_t kMem = ZIL_MEM_ZDT;

using namespace zil::dt;

struct zil_dt_buffer_mst {
  int32_t count;
  void *arg;           // handed to the line function
  uint32_t last_n;     // the first traversal shows only the newest last_n records (0: all)
  uint32_t mark_lost;  // non-zero: mark the lines that follow an overrun
  Reader **readers;
};

namespace {

// A shown record, by where it is in its reader's copy.
struct Entry {
  Reader *reader;
  uint32_t block;
  uint32_t sec;
  uint32_t nsec;
  uint32_t seq;
  uint32_t order;  // collection order: equal times stay in a fixed order
  uint32_t lost;   // the walk passed records taken while the copy was made before this one
};

struct Collection {
  Entry *entries;
  uint32_t count;
  uint32_t capacity;
};

bool collect(Reader *r, const Record &rec, void *arg) {
  auto *c = static_cast<Collection *>(arg);
  if (c->count == c->capacity) return false;
  c->entries[c->count] = {r, rec.block, rec.head.sec, rec.head.nsec, rec.head.seq, c->count,
                          r->taken};
  r->taken = 0;
  ++c->count;
  return true;
}

bool earlier(const Entry &a, const Entry &b) {
  if (a.sec != b.sec) return a.sec < b.sec;
  if (a.nsec != b.nsec) return a.nsec < b.nsec;
  if (a.seq != b.seq) return a.seq < b.seq;
  return a.order < b.order;
}

// Room for every record the traversal's buffers can hold: one per block.
bool collection_new(const zil_dt_buffer_mst *m, Collection *c) {
  uint64_t capacity = 0;
  for (int32_t i = 0; i < m->count; ++i) capacity += m->readers[i]->blocks;
  if (capacity == 0) capacity = 1;
  if (capacity > kMaxBlocks * 4ull) capacity = kMaxBlocks * 4ull;
  c->count = 0;
  c->capacity = static_cast<uint32_t>(capacity);
  c->entries = static_cast<Entry *>(_zil_named_tcalloc(c->capacity, sizeof(Entry), kMem));
  return c->entries != nullptr;
}

// Sort the collection and format its records from skip on.
void output(zil_dt_buffer_mst *m, Collection *c, uint32_t skip) {
  std::sort(c->entries, c->entries + c->count, earlier);
  Record rec;
  for (uint32_t i = skip; i < c->count; ++i) {
    const Entry &e = c->entries[i];
    if (e.lost && m->mark_lost) e.reader->overrun = 1;
    if (read_record(e.reader, e.block, &rec)) format_record(e.reader, rec, nullptr, m->arg);
  }
}

void mst_free(zil_dt_buffer_mst *m) {
  for (int32_t i = 0; i < m->count; ++i) reader_close(m->readers[i]);
  zil_named_free(m->readers);
  zil_named_free(m);
}

bool name_ok(const char *name) {
  return name && !std::strchr(name, '/') && strnlen(name, kNameSize + 1) <= kNameSize;
}

uint32_t mst_init(const char **names, int32_t count, const uint32_t *options, Output mode,
                  void *fn, void *arg, zil_dt_buffer_mst **out) {
  if (!names || count < 1) return EINVAL;
  for (int32_t i = 0; i < count; ++i)
    if (!name_ok(names[i])) return EINVAL;
  auto *m = static_cast<zil_dt_buffer_mst *>(_zil_named_tcalloc(1, sizeof(zil_dt_buffer_mst), kMem));
  if (!m) return ENOMEM;
  m->readers = static_cast<Reader **>(
      _zil_named_tcalloc(static_cast<uint32_t>(count), sizeof(Reader *), kMem));
  if (!m->readers) {
    zil_named_free(m);
    return ENOMEM;
  }
  m->arg = arg;
  if (options) {
    m->last_n = options[0];
    m->mark_lost = options[1];
  }
  const Output used = fn ? mode : Output::kNone;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t rc = reader_open(names[i], true, used, fn, nullptr, &m->readers[i]);
    if (rc == 0 && !m->readers[i]->copy) rc = ENOMEM;  // a follow needs its copy
    if (rc == 0) {
      m->count = i + 1;
      continue;
    }
    m->count = m->readers[i] ? i + 1 : i;
    mst_free(m);
    return rc;
  }
  Collection c;
  if (!collection_new(m, &c)) {
    mst_free(m);
    return ENOMEM;
  }
  for (int32_t i = 0; i < count; ++i) {
    Reader *r = m->readers[i];
    reader_walk(r, cursor_block(load(&reader_header(r)->cursor)), r->blocks, kAnyLap, collect,
                &c);
  }
  if (fn && c.count) {
    const uint32_t skip = m->last_n && c.count > m->last_n ? c.count - m->last_n : 0;
    output(m, &c, skip);
  }
  m->last_n = 0;
  zil_named_free(c.entries);
  if (out) *out = m;
  else mst_free(m);
  return 0;
}

// Where a look at a followed buffer walks its fresh copy.
struct Look {
  uint32_t start;
  uint32_t distance;  // 0: nothing new
  uint32_t lap;       // the writers' lap at start
};

// Whether the block at pos of r's copy starts a committed record of lap.
bool record_of_lap(const Reader *r, uint32_t pos, uint32_t lap) {
  Record rec;
  return read_record(r, pos, &rec) && (rec.head.lap & kLapMask) == lap;
}

// End the look's range at the first record not yet written in the copy:
// a writer moves the cursor over its blocks before it claims them, so the
// last records before the cursor may still be being written, or not even
// claimed (their blocks still hold what was there). The next look starts
// there, so that such a record is shown once committed instead of being
// passed. Only a record being written stops the range before the part of
// it that ends at the cursor (the blocks a lap left at the ring's end
// hold older records for good). A block still found unchanged once the
// writers went half a ring past it (a writer that died while writing) is
// given up and reported as lost.
void stop_at_unwritten(const zil_dt_buffer_mst *m, Reader *r, Look *out) {
  const uint32_t *controls = controls_of(reader_header(r));
  const uint32_t blocks = r->blocks;
  const bool was_resuming = r->resuming != 0;
  r->resuming = 0;
  uint32_t pos = out->start < blocks ? out->start : 0;
  uint32_t lap = out->lap;
  // The range's last part: the one after block 0 when it passes the end.
  bool last_part = pos + out->distance <= blocks;
  for (uint32_t travelled = 0; travelled < out->distance;) {
    const uint32_t control = load(&controls[pos]);
    uint32_t n = control_count(control);
    if (n == 0 || n > kMaxRecordBlocks) n = 1;
    const uint32_t at = make_cursor(pos, lap);
    const bool unwritten = control_state(control) == kStateWriting ||
                           (last_part && control_state(control) != kStateTaken &&
                            !record_of_lap(r, pos, lap));
    bool give_up = false;
    if (unwritten && travelled == 0 && was_resuming && at == r->resume &&
        control == r->resume_control) {
      const uint32_t now = load(&reader_header(r)->cursor);
      const uint64_t gone = uint64_t{lap_diff(cursor_lap(now), cursor_lap(at))} * blocks +
                            cursor_block(now) - pos;
      give_up = gone >= blocks / 2;
      if (give_up && m->mark_lost) r->overrun = 1;
    }
    if (unwritten && !give_up) {
      r->resume = at;
      r->resume_control = control;
      r->resuming = 1;
      out->distance = travelled;
      return;
    }
    if (pos + n >= blocks) {
      travelled += blocks - pos;
      pos = 0;
      lap = (lap + 1) & kLapMask;
      last_part = true;
    } else {
      travelled += n;
      pos += n;
    }
  }
}

// Look at one followed buffer: when its writers moved, copy it and work
// out what is new since the last look. Returns 0 (also for a buffer
// skipped this time), 12, or a remap error.
uint32_t look(zil_dt_buffer_mst *m, Reader *r, Look *out) {
  *out = {0, 0, 0};
  const uint32_t rc = acquire(r->handle);
  if (rc == kHeld) return 0;
  if (rc != 0) return rc;
  const uint32_t blocks = reader_live_blocks(r);
  const uint32_t copied_cursor = load(&reader_header(r)->cursor);
  const uint32_t last = r->resuming ? r->resume : copied_cursor;
  if (blocks == 0 ||
      (!r->resuming && blocks == r->blocks && load(&header_of(r->handle)->cursor) == last)) {
    release(r->handle);
    return 0;
  }
  const bool resized = blocks != r->blocks;
  const uint32_t copied = reader_take_copy(r, blocks);
  const uint32_t after = load(&header_of(r->handle)->cursor);
  release(r->handle);
  if (copied != 0) return copied;
  // This look ends at the cursor of the copy just taken.
  const uint32_t now = load(&reader_header(r)->cursor);
  const uint32_t b0 = cursor_block(last), b1 = cursor_block(now);
  const uint32_t laps = lap_diff(cursor_lap(now), cursor_lap(last));
  // Writers that went on while the copy was taken and reached the start
  // a lap later may have written over the oldest records of the range
  // before their blocks were copied.
  const uint32_t laps_after = lap_diff(cursor_lap(after), cursor_lap(last));
  const bool overtaken = laps_after >= 2 || (laps_after == 1 && cursor_block(after) > b0);
  if (!resized && laps == 0 && b1 > b0) {
    *out = {b0, b1 - b0, cursor_lap(last)};
    if (overtaken && m->mark_lost) r->overrun = 1;
  } else if (!resized && laps == 1 && b1 <= b0 && b0 < blocks) {
    *out = {b0, blocks - b0 + b1, cursor_lap(last)};
    if (overtaken && m->mark_lost) r->overrun = 1;
  } else if (resized || now != last) {
    // The writers overran the last look (lapped it, or a resize replaced
    // the segment): all that the ring holds now is new, from the cursor on
    // the blocks of the lap before it.
    *out = {b1, blocks, (cursor_lap(now) - 1) & kLapMask};
    if (m->mark_lost) r->overrun = 1;
  }
  stop_at_unwritten(m, r, out);
  return 0;
}

}  // namespace

uint32_t zil_dt_buffer_mst_init(const char **names, int32_t count, const uint32_t *options,
                                zil_dt_line_fn fn, void *arg, zil_dt_buffer_mst **out) {
  return mst_init(names, count, options, Output::kLine, reinterpret_cast<void *>(fn), arg, out);
}

uint32_t zil_dt_buffer_mst_init_pfx(const char **names, int32_t count, const uint32_t *options,
                                    zil_dt_line_info_fn fn, void *arg, zil_dt_buffer_mst **out) {
  return mst_init(names, count, options, Output::kLineInfo, reinterpret_cast<void *>(fn), arg,
                  out);
}

uint32_t zil_dt_buffer_mst_next(zil_dt_buffer_mst *mst) {
  if (!mst) return EINVAL;
  auto *looks = static_cast<Look *>(
      _zil_named_tcalloc(static_cast<uint32_t>(mst->count), sizeof(Look), kMem));
  if (!looks) return ENOMEM;
  uint32_t rc = 0;
  for (int32_t i = 0; i < mst->count && rc == 0; ++i) rc = look(mst, mst->readers[i], &looks[i]);
  Collection c;
  if (rc == 0 && !collection_new(mst, &c)) rc = ENOMEM;
  if (rc == 0) {
    for (int32_t i = 0; i < mst->count; ++i) {
      Reader *r = mst->readers[i];
      if (!looks[i].distance) continue;
      reader_walk(r, looks[i].start, looks[i].distance, looks[i].lap, collect, &c);
      // Writers took records of this look's range while it was copied:
      // the line after each such place is marked (after the last one shown,
      // the next look's first line).
      if (r->taken && mst->mark_lost) r->overrun = 1;
    }
    if (c.count) output(mst, &c, 0);
    zil_named_free(c.entries);
  }
  zil_named_free(looks);
  return rc;
}

uint32_t zil_dt_buffer_mst_destroy(zil_dt_buffer_mst *mst) {
  if (!mst) return EINVAL;
  mst_free(mst);
  return 0;
}
