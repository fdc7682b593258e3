// Diagnostic dumps for people who look into the trace facility itself: a
// raw dump of one buffer block by block with consistency checks, a
// buffer's statistics, and the tracepoint list with two histograms. All
// print to standard output; damage is printed and counted, never repaired.
#include <zil/zil_cerr.h>
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>
#include <zil/zil_time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dt_read_int.h"

using namespace zil::dt;

namespace {

// Lines of 16 bytes: offset (when asked), hexadecimal in groups of four,
// then the printable characters in groups of eight.
void hex_dump(const unsigned char *p, uint32_t n, bool offsets) {
  for (uint32_t at = 0; at < n; at += 16) {
    const uint32_t row = n - at < 16 ? n - at : 16;
    if (offsets) std::printf("%04x ", at);
    // Runs over all 16 columns even in a short last row: of 20 bytes, the second row prints 4 and
    // pads 12, which keeps the character column aligned.
    for (uint32_t i = 0; i < 16; ++i) {
      if (i < row) std::printf("%02x", p[at + i]);
      else std::printf("  ");
      if (i % 4 == 3) std::printf(" ");
    }
    std::printf("  ");
    for (uint32_t i = 0; i < row; ++i) {
      const unsigned char ch = p[at + i];
      std::printf("%c", std::isprint(ch) ? ch : '.');
      if (i % 8 == 7) std::printf(" ");
    }
    std::printf("\n");
  }
}

// States without a case, kStateTaken among them, show as '?'.
char state_letter(uint32_t state) {
  switch (state) {
    case kStateFree:
      return 'F';
    case kStateWriting:
      return 'R';
    case kStateCommitted:
      return 'U';
    default:
      return '?';
  }
}

// The header of the reader's buffer, copied once: every figure printed
// comes from one look.
void header_copy(const Reader *r, BufferHeader *out) {
  copy_words(out, reader_header(r), sizeof *out);
}

void print_header(const BufferHeader &h) {
  char name[kNameSize];
  header_name(&h, name);
  // Joins the two 32-bit halves of the counter: high 1 and low 5 give 4,294,967,301.
  const uint64_t written = static_cast<uint64_t>(h.written_hi) << 32 | h.written_lo;
  std::printf("Trace buffer name=%s\n", name);
  std::printf("ZDT Version=%d\n", static_cast<int>(h.version));
  std::printf("size=%d blocks wrap=%d count=%llu dropped=%d\n", static_cast<int>(h.blocks),
              static_cast<int>(h.wraps), static_cast<unsigned long long>(written),
              static_cast<int>(h.dropped));
  std::printf("next offset=x%x (seq=x%x)\n", cursor_block(h.cursor), cursor_lap(h.cursor));
  std::printf("Excessive retries=%d Reserve retries=%d\n", static_cast<int>(h.excessive_retries),
              static_cast<int>(h.reserve_retries));
  std::printf("CAS failures R->U=%d U/F->F=%d\n", static_cast<int>(h.commit_failures),
              static_cast<int>(h.rollbacks));
  std::printf("High Watermarks: Lock-free retries=%d Reserve CAS failures=%d\n",
              static_cast<int>(h.max_tries), static_cast<int>(h.max_claim_failures));
}

// Running totals of one walk. passed becomes the result of zil_dt_dump_file, while errors and
// reserved are printed at its end. fn may be null.
struct RawDump {
  zil_dt_record_data_fn fn;
  void *arg;
  uint32_t passed;
  uint32_t errors;
  uint32_t reserved;
};

// One block of the raw walk; returns the blocks to move on by.
uint32_t dump_block(Reader *r, uint32_t pos, bool *have_lap, uint32_t *lap, RawDump *d) {
  BufferHeader *hdr = reader_header(r);
  // Loaded once, so that the state, count and sequence printed belong together even if a writer
  // changes the word meanwhile.
  const uint32_t control = load(&controls_of(hdr)[pos]);
  const uint32_t state = control_state(control);
  uint32_t n = control_count(control);
  std::printf("[ofs=x%04x st=%c blocks=%d seq=x%x] ", pos, state_letter(state),
              static_cast<int>(n), control_seq(control));
  if (n == 0) {
    std::printf("\n===> Error: Invalid zero-block length!");
    ++d->errors;
    // Count it as one block, or raw_walk would stay at this position for ever.
    n = 1;
  }
  if (state == kStateFree) {
    if (n != 1) {
      std::printf("\n===> Error: Free entry invalid length %d\n", static_cast<int>(n));
      ++d->errors;
    } else {
      std::printf("\n");
    }
    // The block is copied first, so the hexadecimal and character columns of the dump show the
    // same bytes while writers go on.
    alignas(uint32_t) unsigned char block[kBlockSize];
    copy_words(block, block_of(hdr, r->blocks, pos), kBlockSize);
    hex_dump(block, kBlockSize, true);
    return 1;  // a free block is one block, whatever its count says
  }
  // The record is still being written or taken, so its contents are not shown; the walk steps over
  // all the blocks it claims.
  if (state == kStateWriting || state == kStateTaken) {
    ++d->reserved;
    std::printf("\n");
    return n;
  }
  // In an unknown state the count means nothing either, so move on by a single block.
  if (state != kStateCommitted) {
    std::printf("\n");
    return 1;
  }
  // Copied and printed ahead of the checks, so that a damaged record still shows what its header
  // holds. The time has milliseconds in four digits: 5,250,000 ns prints as 0005.
  RecordHeader head;
  copy_words(&head, block_of(hdr, r->blocks, pos), sizeof head);
  std::printf("%d:%04d bytes=%d seq=x%x\n", static_cast<int>(head.sec),
              static_cast<int>(head.nsec / 1000000), head.length, head.seq);
  Record rec;
  // The count is held against the record limit and the end of the buffer before read_record is
  // called with this position.
  if (n > kMaxRecordBlocks || pos + n > r->blocks || !read_record(r, pos, &rec)) {
    std::printf("===> Error: Used block check mismatch\n");
    ++d->errors;
    // A count above the limit is not followed. One that merely runs past the end is returned as it
    // is, so raw_walk reports it too and the block adds two errors.
    return n > kMaxRecordBlocks ? 1 : n;
  }
  unsigned char raw[kRecordHeaderSize + kMaxRecordData];
  // Header and data are put back to back, so the dump's offsets run on from one into the other.
  std::memcpy(raw, &rec.head, kRecordHeaderSize);
  std::memcpy(raw + kRecordHeaderSize, rec.data, rec.head.length);
  hex_dump(raw, kRecordHeaderSize + rec.head.length, true);
  // The first good record sets the lap that later ones must match. Block 0 is exempt because the
  // lap changes where the ring wraps, and a record there sets the new lap. A stale record is
  // dumped but not passed to fn, and leaves the lap as it was.
  if (*have_lap && rec.head.lap != *lap && pos != 0) {
    std::printf("********** STALE ENTRY ***********\n");
    return n;
  }
  *have_lap = true;
  *lap = rec.head.lap;
  // Records from before the last clear are dumped as well, but neither passed on nor counted.
  // Without fn the count stays 0.
  if (newer_than_clear(r, rec.head) && d->fn) {
    d->fn(rec.data, rec.head.length, d->arg);
    ++d->passed;
  }
  return n;
}

// Goes once round the ring from the write cursor. With 100 blocks and the cursor at 40 it visits
// 40 to 99, then 0 to 39. It ends because dump_block returns at least 1, so travelled grows on
// every step.
void raw_walk(Reader *r, RawDump *d) {
  const uint32_t blocks = r->blocks;
  uint32_t pos = cursor_block(load(&reader_header(r)->cursor));
  // The cursor is read from the buffer, which may be damaged; an index past the end would address
  // memory outside the blocks.
  if (pos >= blocks) pos = 0;
  bool have_lap = false;
  uint32_t lap = 0;
  for (uint32_t travelled = 0; travelled < blocks;) {
    const uint32_t n = dump_block(r, pos, &have_lap, &lap, d);
    if (pos + n > blocks) {
      std::printf("\n===> Invalid length %d moves past end of buffer!\n", static_cast<int>(n));
      ++d->errors;
    }
    // At the end, only the blocks that exist are counted: at 98 of 100, a length of 5 adds 2 to
    // travelled and the walk goes on at 0.
    if (pos + n >= blocks) {
      travelled += blocks - pos;
      pos = 0;
    } else {
      travelled += n;
      pos += n;
    }
  }
  uint32_t redzone = 0;
  // The word behind the last block. A wrong value is one more error in the total and does not undo
  // the walk's results.
  copy_words(&redzone, block_of(reader_header(r), blocks, blocks), sizeof redzone);
  if (redzone != kRedzone) {
    std::printf("Invalid redzone=x%x (expecting x%x)\n", redzone, kRedzone);
    ++d->errors;
  }
}

// Null for a level without a name; print_stats then prints its number.
const char *level_name(uint32_t level) {
  switch (level) {
    case ZIL_DT_LEVEL_ERR:
      return "error";
    case ZIL_DT_LEVEL_WARNING:
      return "warning";
    case ZIL_DT_LEVEL_INFO:
      return "info";
    case ZIL_DT_LEVEL_DEBUG:
      return "debug";
    default:
      return nullptr;
  }
}

const char *yes_no(uint32_t v) { return v ? "true" : "false"; }

// Blocks of the live buffer by control-word state (0 free, continuation
// blocks included; 1 reserved; 2 used). Returns false for a state outside
// 0..2.
bool count_states(zil_dt_buffer_hdl *h, uint32_t counts[3]) {
  // Adds to counts, so the caller must pass zeros. The hold keeps a resize, which needs the
  // exclusive lock, from swapping the segment during the count.
  if (acquire(h) != 0) return false;
  bool ok = header_valid(&h->shm);
  if (ok) {
    BufferHeader *hdr = header_of(h);
    const uint32_t blocks = load(&hdr->blocks);
    const uint32_t *controls = controls_of(hdr);
    for (uint32_t i = 0; i < blocks && ok; ++i) {
      const uint32_t state = control_state(load(&controls[i]));
      // Stop before the state is used as an index, since counts has three entries. The counts are
      // then partial, and print_stats shows an error in their place.
      if (state > kStateCommitted) ok = false;
      else ++counts[state];
    }
  }
  release(h);
  return ok;
}

void print_stats(zil_dt_buffer_hdl *h, const zil_dt_buffer_attr &a) {
  BufferHeader hdr;
  // Held just long enough to copy the header. The block counts and the level are fetched later
  // under their own calls, so in a busy buffer the figures may come from different moments.
  if (acquire(h) != 0) return;
  copy_words(&hdr, header_of(h), sizeof hdr);
  release(h);
  std::printf("Trace buffer name: %s\n", a.name);
  std::printf("ZDT Version: %d\n", static_cast<int>(hdr.version));
  std::printf("Size (blocks): %d \t Wraps: %d \t Count: %llu \t Dropped: %d\n",
              static_cast<int>(hdr.blocks), static_cast<int>(hdr.wraps),
              static_cast<unsigned long long>(a.written), static_cast<int>(a.dropped));
  std::printf("Size (bytes): %u \t Original size (bytes): %u\n", a.size, a.first_size);
  uint32_t counts[3] = {0, 0, 0};
  if (!count_states(h, counts)) {
    std::printf("Error reading the control array\n");
  } else {
    const uint32_t total = counts[0] + counts[1] + counts[2];
    // Each control word is counted once, so the total passes the copied block count only if the
    // buffer has grown since the copy.
    if (total > hdr.blocks) std::printf("Note: buffer is currently active, counts may not add up.\n");
    // Block counts times the block size, without control words. A committed record of three blocks
    // adds one block to Used and two to Free.
    std::printf("Memory usage by block type, in bytes: ");
    std::printf(" Used: %d\tReserved: %d\tFree: %d\tTotal: %d\n",
                static_cast<int>(counts[kStateCommitted] * kBlockSize),
                static_cast<int>(counts[kStateWriting] * kBlockSize),
                static_cast<int>(counts[kStateFree] * kBlockSize),
                static_cast<int>(total * kBlockSize));
  }
  std::printf("Paused: %s \t Oneshot: %s \t Oneshot full: %s\n", yes_no(a.paused),
              yes_no(a.one_shot), yes_no(a.one_shot_full));
  const struct timespec cleared = {static_cast<time_t>(a.clear_sec),
                                   static_cast<long>(a.clear_nsec)};
  // The stamp is at most 24 characters plus three for the zone and a terminator, 28 bytes in all.
  // The 2 below selects local time.
  char when[32] = "";
  zil_time_format_system_default(&cleared, 2, when);
  std::printf("Buffer was last cleared at %s\n", when);
  std::printf("Next offset: 0x%x (Seq: 0x%x)\n", cursor_block(hdr.cursor), cursor_lap(hdr.cursor));
  std::printf("Excessive retries: %d \t Reserve retries: %d\n",
              static_cast<int>(hdr.excessive_retries), static_cast<int>(hdr.reserve_retries));
  std::printf("CAS failures: R->U=%d U/F->F=%d\n", static_cast<int>(hdr.commit_failures),
              static_cast<int>(hdr.rollbacks));
  std::printf("High Watermarks: Lock-free retries: %d \t Reserve CAS failures: %d\n",
              static_cast<int>(hdr.max_tries), static_cast<int>(hdr.max_claim_failures));
  uint32_t level = 0;
  // A failure here is printed in place of the level and does not change the result of
  // zil_dt_dump_stats.
  const uint32_t rc = zil_dt_buffer_get_level(h, &level);
  std::printf("Current level: ");
  if (rc != 0) std::printf("unknown or corrupted (%s)\n", cerr_strerror(rc));
  else if (const char *text = level_name(level)) std::printf("%s\n", text);
  else std::printf("unknown or corrupted: %d\n", static_cast<int>(level));
}

// A histogram of four buckets: the last one also takes what lies beyond
// it (a length of 128, 16 arguments).
constexpr uint32_t kBuckets = 4;

void print_histogram(const char *title, const uint32_t (&counts)[kBuckets], uint32_t width,
                     uint32_t total) {
  std::printf("\n%s\n", title);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    // The last bucket's label includes its upper bound: width 32 gives 0..31, 32..63, 64..95 and
    // 96..128.
    const uint32_t high = b == kBuckets - 1 ? kBuckets * width : (b + 1) * width - 1;
    if (b == 0) std::printf("  0..%3u:", high);
    else std::printf("%3u..%3u:", b * width, high);
    // A full bar has 50 marks, and fractions are dropped: 10 of 40 draws 12 marks beside 25%. With
    // a total of 0 the division is skipped.
    const uint32_t bar = total ? 50 * counts[b] / total : 0;
    for (uint32_t i = 0; i < bar; ++i) std::printf("#");
    std::printf(" %u (%u%%)\n", counts[b], total ? 100 * counts[b] / total : 0);
  }
}

// Length 128 at width 32 gives 4, which is moved into the last bucket, 3, as is anything larger.
uint32_t bucket(uint32_t value, uint32_t width) {
  const uint32_t b = value / width;
  return b < kBuckets ? b : kBuckets - 1;
}

}  // namespace

// Returns the number of records passed to fn, or -1 if the buffer can't be opened or held, or has
// changed its size.
int32_t zil_dt_dump_file(const char *name, zil_dt_record_data_fn fn, void *arg, uint32_t copy) {
  Reader *r = nullptr;
  if (reader_open(name, copy != 0, Output::kNone, nullptr, nullptr, &r) != 0) return -1;
  const bool live = !r->copy;
  // A live buffer is held from here until the walk is over, so its segment stays mapped; a copy
  // belongs to the reader and needs no hold.
  if (live && acquire(r->handle) != 0) {
    reader_close(r);
    return -1;
  }
  // A resize between opening and holding would leave r->blocks wrong for the segment, and the walk
  // finds its blocks and redzone by that number.
  if (live && reader_live_blocks(r) != r->blocks) {
    release(r->handle);
    reader_close(r);
    return -1;
  }
  BufferHeader hdr;
  header_copy(r, &hdr);
  hex_dump(reinterpret_cast<const unsigned char *>(&hdr), sizeof hdr, true);
  print_header(hdr);
  RawDump d = {fn, arg, 0, 0, 0};
  raw_walk(r, &d);
  if (live) release(r->handle);
  if (d.reserved) std::printf("\nReserved entries=%d\n", static_cast<int>(d.reserved));
  if (d.errors) std::printf("\nErrors=%d\n", static_cast<int>(d.errors));
  std::fflush(stdout);
  reader_close(r);
  return static_cast<int32_t>(d.passed);
}

// Attaches to an existing buffer and does not create one. Reading the attributes takes the control
// flag, so while another control operation runs this returns EAGAIN and prints nothing.
uint32_t zil_dt_dump_stats(const char *name) {
  if (!name) return EINVAL;
  zil_dt_buffer_hdl *h = nullptr;
  if (const uint32_t rc = zil_dt_buffer_open(&h, name)) return rc;
  zil_dt_buffer_attr a;
  const uint32_t rc = zil_dt_buffer_get_attr(h, &a);
  if (rc == 0) print_stats(h, a);
  std::fflush(stdout);
  zil_dt_buffer_close(&h);
  return rc;
}

// Prints the definitions in index order, then the usage and two histograms. Returns 0, or the
// error from opening the list.
int32_t zil_dt_tp_list_dump(void) {
  if (const uint32_t rc = zil_dt_tp_list_open()) {
    std::printf("Cannot open tplist file error=%d\n", static_cast<int>(rc));
    std::fflush(stdout);
    return static_cast<int32_t>(rc);
  }
  const zil_dt_tp_list *list = zil_dt_tp_list_get();
  const uint32_t completed = load(&list->completed);
  const uint32_t capacity = load(&list->capacity);
  // The shared counter is capped at the constant capacity, so the walk stays inside defs. The
  // capacity stored in the list serves just for the summary.
  const uint32_t walk = completed < ZIL_DT_TP_CAPACITY ? completed : ZIL_DT_TP_CAPACITY;
  uint32_t lengths[kBuckets] = {}, arg_counts[kBuckets] = {};
  uint32_t used = 0;
  std::printf("TPID LEN A#       MASK*      Format-string\n");
  for (uint32_t i = 0; i < walk; ++i) {
    zil_dt_tp_def def;
    copy_words(&def, &list->defs[i], sizeof def);
    // Terminates the copy, so printing stops inside it even if the shared text has no end.
    def.format[ZIL_DT_TP_FORMAT_SIZE - 1] = '\0';
    std::printf("%04u ", i);
    // An empty entry keeps its line and number but stays out of the used count and the histograms.
    if (def.length == 0) {
      std::printf(" (empty)\n");
      continue;
    }
    // An impossible length ends the walk, and the summary below then covers the entries before it.
    if (def.length > ZIL_DT_TP_FORMAT_SIZE) {
      std::printf(" impossible format length! got %u expected %u\n", def.length,
                  ZIL_DT_TP_FORMAT_SIZE);
      break;
    }
    std::printf("%3u %2u %08X%08X %s\n", def.length, def.arg_count, def.types_hi, def.types_lo,
                def.format);
    ++used;
    ++lengths[bucket(def.length, 32)];
    ++arg_counts[bucket(def.arg_count, 4)];
  }
  std::printf("--- End dump ---\n");
  std::printf("*: the mask output is backward, so the first argument is at the far right.\n");
  std::printf("Max tracepoint definitions capacity: %u\n", capacity);
  // The percentage is computed in 64 bits, as 100 times the count could pass 32; a stored capacity
  // of 0 prints 0%.
  std::printf("Used tracepoint definitions: %u (%u%%)\n", used,
              capacity ? static_cast<uint32_t>(100ull * used / capacity) : 0);
  // Every used entry adds one to each histogram, so used is the right total for both.
  print_histogram("Format string length distribution", lengths, 32, used);
  print_histogram("Argument count distribution", arg_counts, 4, used);
  std::fflush(stdout);
  zil_dt_tp_list_close();
  return 0;
}
