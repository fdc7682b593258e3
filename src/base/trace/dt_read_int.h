// Private to the trace family (src/base/trace/): the reader that turns a
// buffer's records back into text, shared by the dumps, the merged
// traversal and the diagnostic dumps.
//
// Everything a reader takes from a segment or the tracepoint list is
// untrusted: the block count is checked against the mapping once and then
// kept, every walk is bounded by it, a record is copied out before it is
// looked at, and its data is read only within its own length.
#pragma once

#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>

#include <cstdint>

#include "dt_ring_int.h"

namespace zil::dt {

constexpr uint32_t kLineSize = 1074;
constexpr uint32_t kPrefixSize = 50;
constexpr uint32_t kMaxRecordData = kMaxRecordBlocks * kBlockSize - kRecordHeaderSize;

// Output modes of a reader.
enum class Output : uint32_t {
  kNone = 0,
  kLine = 1,      // zil_dt_line_fn, with the default prefix
  kLineInfo = 2,  // zil_dt_line_info_fn, without prefix
  kCmdPrt = 3,    // the show command's output, with the default prefix
};

struct Reader {
  zil_dt_buffer_hdl *handle;
  uint32_t size;          // bytes of the copy
  unsigned char *copy;    // private copy of the user area, or NULL: read the live buffer
  uint32_t blocks;        // block count of the copy (checked against its size), or of the live mapping
  Output mode;
  void *fn;               // zil_dt_line_fn or zil_dt_line_info_fn, by mode
  void *ctx;              // the show command's context (kCmdPrt)
  uint32_t overrun;       // the next line of this buffer follows lost ones
  uint32_t taken;         // the walk passed records taken while the copy was made (since
                          // the walk's start, or since a callback cleared it)
  uint32_t resume;        // follow: cursor of a record the last look found not yet written
  uint32_t resume_control;  // its control word then
  uint32_t resuming;      // non-zero: the next look starts at resume
  char *line;             // kLineSize bytes
  char name[kNameSize];
};

// A record as a walk found it, copied out of the ring.
struct Record {
  uint32_t block;
  uint32_t blocks;
  RecordHeader head;
  alignas(uint32_t) unsigned char data[kMaxRecordData];
};

// Open a reader of the buffer name (copy: over a private copy, when it can
// be made). Returns 0 and *out; 22 name NULL or empty, out NULL; 12; 2 the
// buffer cannot be opened.
uint32_t reader_open(const char *name, bool copy, Output mode, void *fn, void *ctx, Reader **out);

// Close the buffer and free the reader (NULL: nothing).
void reader_close(Reader *r);

// The block count of r's live mapping when its header is sound and the
// mapping holds that many blocks, else 0. The caller holds the handle.
uint32_t reader_live_blocks(const Reader *r);

// Copy the live user area of blocks blocks into r's copy, reallocating it
// when a resize changed the block count; a record whose blocks a writer
// took meanwhile is marked kStateTaken in the copy. The caller holds the
// handle. Returns 0 or 12 (the old copy stays).
uint32_t reader_take_copy(Reader *r, uint32_t blocks);

// The header a walk reads (the copy's, or the live one; in that case the
// caller holds the handle), its control words and blocks.
BufferHeader *reader_header(const Reader *r);

// State of a record's first block in a reader's copy only: a writer took
// the record's blocks while the copy was taken, so its data may be torn.
constexpr uint32_t kStateTaken = 3;

// The lap argument of a walk that takes its lap from the first record.
constexpr uint32_t kAnyLap = 0xFFFFFFFF;

// Called for each shown record of a walk; false stops the walk.
typedef bool (*RecordFn)(Reader *r, const Record &rec, void *arg);

// Walk the shown records from block start over distance blocks (the whole
// ring for distance = r->blocks), in ring order. The walk moves by each
// block's count, never further than distance, and reads each record only
// within the ring. Only records of lap are shown up to the ring's end,
// and of the next lap after it (kAnyLap: the first record shown sets the
// lap, and block 0 may start another). Sets r->taken when it passed a
// record of state kStateTaken. Returns the number of records shown.
uint32_t reader_walk(Reader *r, uint32_t start, uint32_t distance, uint32_t lap, RecordFn fn,
                     void *arg);

// Walk the whole ring from the write cursor, formatting each shown record
// into r's output with arg. Returns the number of records.
uint32_t reader_dump(Reader *r, void *arg);

// Copy the record at block of the header in use into *out. Returns false
// when the block does not start a committed record of sound size.
bool read_record(const Reader *r, uint32_t block, Record *out);

// The record's time is later than the buffer's last clear.
bool newer_than_clear(const Reader *r, const RecordHeader &head);

// Format rec into r's line and output it (every dump does): the
// definition comes from list (NULL: this process's list).
void format_record(Reader *r, const Record &rec, const zil_dt_tp_list *list, void *arg);

// Hand a finished line to r's output; info is NULL for a line that has no record.
void emit_line(Reader *r, const zil_dt_record_info *info, const char *line, uint32_t length,
               void *arg);

// A lap difference a - b of the write cursor, modulo 4096.
constexpr uint32_t lap_diff(uint32_t a, uint32_t b) { return (a - b) & kLapMask; }

}  // namespace zil::dt
