// The trace writer: formats parsed into definitions, records laid out byte
// by byte, refusals and drops, the tracepoint list shared by processes,
// wrap-around of the ring and of the lap.
#include <zil/zil_dt.h>
#include <zil/zil_time.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::DtRecord;
using zil::test::RingView;
using zil::test::trace;
namespace off = zil::test::dt_off;

// Drives the trace writer through its C interface and checks what it leaves behind in shared
// memory. A test's trace call resolves its site, a cached tracepoint id, to a definition in the
// list shared by processes, then lays a record in the ring. A read-only check goes through
// RingView or the list, while some tests also use these to plant damaged words or odd cursors
// before the next call. The ring tests share the DtWriter fixture, whereas the list tests open
// their own buffer and expect an empty list at the start, since ids are handed out from 0.
constexpr uint32_t kU32 = 1, kU64 = 2, kStr = 3, kV4 = 4, kV6 = 5, kMac = 6, kV4Value = 7;
// Pointer, long and size_t codes follow the build: 2 (64 bits) where the type has 8 bytes,
// otherwise 1.
constexpr uint32_t kPtr = sizeof(void *) == 8 ? kU64 : kU32;
constexpr uint32_t kLong = sizeof(long) == 8 ? kU64 : kU32;
constexpr uint32_t kSize = sizeof(size_t) == 8 ? kU64 : kU32;

// A trace call without format checking, so that tests may pass formats the
// compiler would refuse; advanced selects the writer's advanced mode.
uint32_t trace_adv(zil_dt_buffer_hdl *h, zil_dt_tp_id *site, uint32_t advanced, uint8_t min_args,
                   const char *format, ...) {
  // The arguments are forwarded unread, so a format that names more than were passed is harmless
  // only if the writer stops before reading them, as it does while the buffer is paused.
  va_list args;
  va_start(args, format);
  const uint32_t rc = _zil_dt_vlog_trace(h, min_args, 0, site, advanced, format, args);
  va_end(args);
  return rc;
}

// Packs argument types four bits each, the first in the lowest bits: {kU32, kStr} gives 1 | 3 << 4
// = 0x31. One word takes eight types at most, because a ninth would shift a 32-bit value by 32,
// which is undefined.
uint32_t types_of(std::initializer_list<uint32_t> types) {
  uint32_t word = 0, shift = 0;
  for (uint32_t t : types) {
    word |= t << shift;
    shift += 4;
  }
  return word;
}

// Copies instead of casting, since record data has no alignment promise. The result is in host
// order, so it equals the little-endian value only on a little-endian machine.
uint32_t le32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Gives each test a fresh buffer "w" and a second view of its segment. The requested 1000 bytes
// end up as a ring of 128 blocks of 64 bytes, and the block numbers in the tests rely on that.
class DtWriter : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_dt_buffer_init(&buffer_, "w", 0, 1000), 0u);
    view_ = std::make_unique<RingView>("w");
    ASSERT_EQ(view_->open_rc(), 0u);
  }
  // Runs in the reverse order of SetUp: the view goes before the buffer it looks at, and the base
  // class comes last, once both are gone.
  void TearDown() override {
    view_.reset();
    EXPECT_EQ(zil_dt_buffer_destroy(&buffer_), 0u);
    MemoryBalance::TearDown();
  }
  uint32_t dropped() const { return view_->word(off::kDropped); }
  uint32_t written() const { return view_->word(off::kWrittenLo); }

  zil_dt_buffer_hdl *buffer_ = nullptr;
  std::unique_ptr<RingView> view_;
};

// One row of the format table. The definition columns count only where want_rc is 0. A successful
// row may hold at most eight arguments, because the loop expects the high type word to be 0.
struct FormatCase {
  const char *what;
  const char *format;
  uint32_t advanced;
  uint8_t min_args;
  uint32_t want_rc;
  uint32_t count;
  uint32_t fixed;
  uint32_t types_lo;
};

// Strings and pointed-to addresses add nothing to the fixed size: "%d %s" has 4 fixed bytes and
// types 0x31, and the three address tags together have 0.
TEST_F(DtWriter, FormatsBecomeDefinitions) {
  // Must outlive the table, which keeps only its c_str() pointer. Seventeen is one conversion over
  // the limit of sixteen.
  const std::string seventeen = [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += "%d ";
    return s;
  }();
  const FormatCase cases[] = {
      {"int and string", "%d %s", 0, 0, 0, 2, 4, types_of({kU32, kStr})},
      {"ll is 64 bits", "%lld", 0, 0, 0, 1, 8, types_of({kU64})},
      {"j is 64 bits in both builds", "%jd", 0, 0, 0, 1, 8, types_of({kU64})},
      {"l z t p follow the word size", "%ld %zu %td %p", 0, 0, 0, 4,
       4 * (kLong == kU64 ? 8 : 4), types_of({kLong, kSize, kSize, kPtr})},
      {"short lengths and letters are 32 bits", "%hhd %hx %X %o %i %u %5.2d", 0, 0, 0, 7, 28,
       types_of({kU32, kU32, kU32, kU32, kU32, kU32, kU32})},
      {"a percent is no argument", "100%% %d", 0, 0, 0, 1, 4, types_of({kU32})},
      {"address tags", "%p{ipv4} %p{ipv6} %p{mac}", 0, 0, 0, 3, 0, types_of({kV4, kV6, kMac})},
      {"u with the ipv4 tag is an address value", "%u{ipv4}", 0, 0, 0, 1, 4, types_of({kV4Value})},
      {"x with the ipv4 tag is a plain value", "%x{ipv4}", 0, 0, 0, 1, 4, types_of({kU32})},
      {"a 64-bit u keeps the tag as text", "%llu{ipv4}", 0, 0, 0, 1, 8, types_of({kU64})},
      {"an unknown tag is a pointer", "%p{ipv5}", 0, 0, 0, 1, kPtr == kU64 ? 8u : 4u,
       types_of({kPtr})},
      {"advanced P e i", "%P %e %i", 1, 0, 0, 3, 4, types_of({kV6, kMac, kV4Value})},
      {"enough arguments", "%d %d", 0, 2, 0, 2, 8, types_of({kU32, kU32})},
      {"star width", "%*d", 0, 0, EINVAL, 0, 0, 0},
      {"star precision", "%.*s", 0, 0, EINVAL, 0, 0, 0},
      {"positional", "%1$d", 0, 0, EINVAL, 0, 0, 0},
      {"L length", "%Lf", 0, 0, EINVAL, 0, 0, 0},
      {"c", "%c", 0, 0, EINVAL, 0, 0, 0},
      {"f", "%f", 0, 0, EINVAL, 0, 0, 0},
      {"g", "%g", 0, 0, EINVAL, 0, 0, 0},
      {"P outside advanced mode", "%P", 0, 0, EINVAL, 0, 0, 0},
      {"e outside advanced mode", "%e", 0, 0, EINVAL, 0, 0, 0},
      {"a percent at the end", "abc%", 0, 0, EINVAL, 0, 0, 0},
      {"empty", "", 0, 0, EINVAL, 0, 0, 0},
      {"NULL", nullptr, 0, 0, EINVAL, 0, 0, 0},
      {"17 conversions", seventeen.c_str(), 0, 0, E2BIG, 0, 0, 0},
      {"fewer than min args", "%d", 0, 2, E2BIG, 0, 0, 0},
  };
  // Paused: the format is registered, no argument is read, nothing written.
  ASSERT_EQ(zil_dt_buffer_pause(buffer_), 0u);
  uint32_t refusals = 0;
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A new site for each row forces the format to be parsed. A reused one would bring back the id
    // or the refusal of the row before.
    zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
    EXPECT_EQ(trace_adv(buffer_, &site, c.advanced, c.min_args, c.format), c.want_rc);
    if (c.want_rc != 0) {
      ++refusals;
      EXPECT_EQ(site, ZIL_DT_TP_ID_REFUSED);
      // Refusals are counted as drops even though the buffer is paused.
      EXPECT_EQ(dropped(), refusals);
      // A refused site is refused at once, and costs nothing more.
      EXPECT_EQ(trace(buffer_, &site, "%d", 1), uint32_t{EINVAL});
      EXPECT_EQ(dropped(), refusals);
      continue;
    }
    const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, site);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(zil_dt_check_int_tp(def), 1u);
    EXPECT_EQ(def->length, std::strlen(c.format));
    EXPECT_STREQ(def->format, c.format);
    EXPECT_EQ(def->arg_count, c.count);
    EXPECT_EQ(def->fixed_size, c.fixed);
    EXPECT_EQ(def->types_lo, c.types_lo);
    EXPECT_EQ(def->types_hi, 0u);
    EXPECT_EQ(def->zero, 0u);
    EXPECT_EQ(def->advanced, c.advanced);
  }
  EXPECT_EQ(written(), 0u);
}

// The low word takes arguments 1 to 8 and the high word 9 to 16. The %s is the ninth, so its 3 is
// the lowest digit of the high word, and the closing %lld puts its 2 in the highest.
TEST_F(DtWriter, SixteenArgumentsUseTheHighTypeWord) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(zil_dt_buffer_pause(buffer_), 0u);
  ASSERT_EQ(trace_adv(buffer_, &site, 0, 16,
                      "%d %d %d %d %d %d %d %d %s %d %d %d %d %d %d %lld"),
            0u);
  const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, site);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->arg_count, 16u);
  EXPECT_EQ(def->types_lo, 0x11111111u);
  EXPECT_EQ(def->types_hi, 0x21111113u);
  // Fourteen %d of 4 bytes and one %lld of 8 make 64; the string is not in the fixed part.
  EXPECT_EQ(def->fixed_size, 14 * 4 + 8u);
}

TEST_F(DtWriter, LongFormatIsTruncated) {
  const std::string long_format = std::string(150, 'a') + std::string(50, 'b');
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW, other = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(buffer_, &site, long_format.c_str()), 0u);
  const zil_dt_tp_def *def = zil_dt_get_int_tp(nullptr, site);
  ASSERT_NE(def, nullptr);
  // The stored text has 126 characters, 115 kept and 11 of the marker, while the length field
  // reads 127. So length equals strlen for short formats but not for a truncated one.
  EXPECT_EQ(def->length, 127u);
  EXPECT_EQ(std::string(def->format), std::string(115, 'a') + "<truncated>");
  // Formats that agree in their first 115 characters share the definition.
  const std::string similar = std::string(115, 'a') + std::string(100, 'c');
  ASSERT_EQ(trace(buffer_, &other, similar.c_str()), 0u);
  // The match is made on the shortened text, so what differs after character 115 plays no part in
  // the lookup.
  EXPECT_EQ(other, site);
}

TEST_F(DtWriter, RecordIsLaidOutByteByByte) {
  const unsigned char v4[4] = {10, 1, 2, 3};
  const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // All eight bytes differ, so swapped halves or bytes would show up in the comparison.
  const uint64_t big = 0x1122334455667788ull;
  const uint32_t addr = htonl(0xC0A80001);
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  struct timespec before = {};
  // Taken before the call as a lower bound for the record's time.
  zil_time_get_timespec_realtime(&before);
  ASSERT_EQ(trace(buffer_, &site, "%d %lld %s %p{ipv4} %p{ipv6} %p{mac} %u{ipv4} %s", -5,
                  static_cast<long long>(big), "hello", v4, v6, mac, addr,
                  static_cast<const char *>(nullptr)),
            0u);
  ASSERT_NE(site, ZIL_DT_TP_ID_NEW);

  // Fixed part: -5, the 64-bit value low word first, the address value;
  // then "hello\0", 4 + 16 + 6 address bytes, and the NULL string as "".
  std::vector<unsigned char> want(24 + 6 + 4 + 16 + 6 + 1, 0);
  const int32_t minus5 = -5;
  std::memcpy(&want[0], &minus5, 4);
  const uint32_t low = 0x55667788, high = 0x11223344;
  std::memcpy(&want[4], &low, 4);
  std::memcpy(&want[8], &high, 4);
  // %u{ipv4} is the seventh argument but lands at offset 12, because fixed-size values are
  // gathered ahead of strings and addresses whatever their place in the format.
  std::memcpy(&want[12], &addr, 4);
  std::memcpy(&want[16], "hello", 6);
  std::memcpy(&want[22], v4, 4);
  // The variable part has no padding, so each offset is the sum of the sizes before it: 16 + 6 =
  // 22, + 4 = 26, + 16 = 42, + 6 = 48.
  std::memcpy(&want[26], v6, 16);
  std::memcpy(&want[42], mac, 6);
  want[48] = 0;
  // The vector began with 57 bytes; the record has 16 fixed and 33 variable ones, which makes 49.
  want.resize(49);

  const DtRecord r = view_->record_at(0);
  EXPECT_EQ(r.length, 49u);
  EXPECT_EQ(r.lap, 0u);
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.tp_id, site);
  EXPECT_GE(r.sec, static_cast<uint32_t>(before.tv_sec));
  EXPECT_EQ(r.data, want);
  // 24 + 49 bytes take two blocks: the first is committed with count 2, its
  // sequence raised by the claim and the commit; the second is a plain
  // block again once the record is committed.
  EXPECT_EQ(view_->control(0), 0x02020002u);
  // A control word has the block count in its top byte, the state in the next and the sequence
  // below. The first block's 0x02020002 is two blocks, state 2, sequence 2; this one is back to
  // one block and state 0 but keeps its raised sequence.
  EXPECT_EQ(view_->control(1), 0x01000002u);  // claimed, then released at the commit
  EXPECT_EQ(view_->control(2), 0x01000000u);
  EXPECT_EQ(view_->cursor_block(), 2u);
  EXPECT_EQ(written(), 1u);
  EXPECT_EQ(view_->word(off::kSeqSource), 1u);
  EXPECT_EQ(view_->word(off::kMaxTries), 1u);

  // "%d %s" of 5 and "ab": 7 bytes of data in one block, the next sequence.
  zil_dt_tp_id small = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(buffer_, &small, "%d %s", 5, "ab"), 0u);
  // The first record took blocks 0 and 1, so this one starts at block 2. Its 24 + 7 = 31 bytes fit
  // one block.
  const DtRecord s = view_->record_at(2);
  EXPECT_EQ(s.length, 7u);
  EXPECT_EQ(s.blocks, 1u);
  EXPECT_EQ(s.seq, 2u);
  EXPECT_EQ(s.data, (std::vector<unsigned char>{5, 0, 0, 0, 'a', 'b', 0}));
}

TEST_F(DtWriter, WordSizedArgumentsStayInStep) {
  // Read as 32 bits on x86_64 these would put the string out of step.
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  // Has a bit above the low 32, so a writer that kept only half of the long would fail the
  // comparison below.
  const unsigned long wide = sizeof(long) == 8 ? 0x100000002ul : 2ul;
  ASSERT_EQ(trace(buffer_, &site, "%lu %zu %p %jd %s", wide, size_t{3},
                  reinterpret_cast<void *>(uintptr_t{4}), intmax_t{-1}, "end"),
            0u);
  const DtRecord r = view_->record_at(0);
  const size_t w = sizeof(long);
  // Three word-sized values, 8 bytes for %jd and 4 for "end" with its NUL: 36 bytes with 8-byte
  // words, 24 with 4-byte ones.
  ASSERT_EQ(r.length, 3 * w + 8 + 4);
  uint64_t first = 0;
  std::memcpy(&first, r.data.data(), w);
  EXPECT_EQ(first, wide);
  EXPECT_EQ(le32(&r.data[w]), 3u);
  EXPECT_EQ(le32(&r.data[2 * w]), 4u);
  int64_t j = 0;
  std::memcpy(&j, &r.data[3 * w], 8);
  EXPECT_EQ(j, -1);
  EXPECT_STREQ(reinterpret_cast<const char *>(&r.data[3 * w + 8]), "end");
}

TEST_F(DtWriter, BadArgumentsAreDroppedAndCounted) {
  zil_dt_tp_id v6_site = ZIL_DT_TP_ID_NEW;
  // A NULL address is refused, unlike a NULL string, which is recorded as "". The refusal comes
  // while arguments are read, after the format was registered, so the site keeps a valid id.
  EXPECT_EQ(trace(buffer_, &v6_site, "%p{ipv6}", static_cast<void *>(nullptr)), uint32_t{EINVAL});
  EXPECT_NE(v6_site, ZIL_DT_TP_ID_REFUSED);  // the definition stays registered
  EXPECT_NE(zil_dt_get_int_tp(nullptr, v6_site), nullptr);
  EXPECT_EQ(dropped(), 1u);

  zil_dt_tp_id str_site = ZIL_DT_TP_ID_NEW;
  // With its NUL and the 24-byte header this needs 1025 bytes, one more than the 16 blocks a
  // record may take.
  const std::string too_long(1000, 'x');
  EXPECT_EQ(trace(buffer_, &str_site, "%s", too_long.c_str()), uint32_t{E2BIG});
  EXPECT_EQ(dropped(), 2u);
  // The largest record: 24 + 999 + 1 bytes are exactly 16 blocks.
  const std::string fits(999, 'y');
  EXPECT_EQ(trace(buffer_, &str_site, "%s", fits.c_str()), 0u);
  // The record sits at block 0, which shows that the two dropped calls moved no cursor.
  EXPECT_EQ(view_->record_at(0).blocks, 16u);
  EXPECT_EQ(written(), 1u);
  EXPECT_EQ(dropped(), 2u);
  EXPECT_EQ(view_->word(off::kCommitFailures), 0u);
}

TEST_F(DtWriter, WrapsTheRingAndTheLap) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  // Each record is 24 + 4 = 28 bytes, one block, so 128 of them fill the ring exactly and leave
  // the cursor at block 0 of lap 1.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(trace(buffer_, &site, "%d", i), 0u);
  EXPECT_EQ(view_->cursor_block(), 0u);
  EXPECT_EQ(view_->cursor_lap(), 1u);
  EXPECT_EQ(view_->word(off::kWraps), 1u);
  ASSERT_EQ(trace(buffer_, &site, "%d", 128), 0u);
  // The 129th record overwrites the oldest one, and the lap number tells the two apart.
  EXPECT_EQ(view_->record_at(0).lap, 1u);
  EXPECT_EQ(le32(view_->record_at(0).data.data()), 128u);

  // A record that does not fit before the end starts the next lap at block 0.
  view_->set_word(off::kCursor, (127u << 12) | 0xFFF);
  zil_dt_tp_id two = ZIL_DT_TP_ID_NEW;
  // 24 + 50 + 1 = 75 bytes need two blocks, but the cursor word, block number above a 12-bit lap,
  // was set to the last block. The record therefore moves to block 0, and lap 4095 rolls over to
  // 0.
  const std::string s(50, 's');
  ASSERT_EQ(trace(buffer_, &two, "%s", s.c_str()), 0u);
  const DtRecord r = view_->record_at(0);
  EXPECT_EQ(r.blocks, 2u);
  EXPECT_EQ(r.lap, 0u);  // 4095 wraps to 0
  EXPECT_EQ(view_->cursor_block(), 2u);
  EXPECT_EQ(view_->cursor_lap(), 0u);
  EXPECT_EQ(view_->word(off::kWraps), 2u);

  // A one-block record at the last block ends the lap exactly.
  view_->set_word(off::kCursor, (127u << 12) | 7);
  // One block is just enough here: the record stays in lap 7 at block 127, and only the cursor
  // moves on to lap 8.
  ASSERT_EQ(trace(buffer_, &site, "%d", 9), 0u);
  EXPECT_EQ(view_->record_at(127).lap, 7u);
  EXPECT_EQ(view_->cursor_block(), 0u);
  EXPECT_EQ(view_->cursor_lap(), 8u);
}

TEST_F(DtWriter, SkipsARecordStillBeingWritten) {
  // A slower writer holds blocks 0-2 (state 1, three blocks).
  view_->set_word(view_->control_offset(0), 0x03010005);
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(buffer_, &site, "%d", 1), 0u);
  EXPECT_EQ(view_->control(0), 0x03010005u);  // untouched
  // The first try finds block 0 taken and the writer steps over its three blocks. The second try
  // gets block 3, whose state 2 means committed.
  EXPECT_EQ((view_->control(3) >> 16) & 0xFF, 2u);
  EXPECT_EQ(view_->word(off::kReserveRetries), 1u);
  EXPECT_EQ(view_->word(off::kMaxTries), 2u);
}

TEST_F(DtWriter, BlockCountDamagedAfterMappingIsRefused) {
  struct Case {
    const char *what;
    // A ring of n blocks needs 68 x n + 228 bytes: 8932 for the true 128, 9000 for 129. The third
    // count gives 244 in 32-bit arithmetic, which would look as if it fitted, so the size must not
    // be worked out in 32 bits.
    uint32_t blocks;
  } cases[] = {
      {"fewer than the least ring", 127},
      {"more than the mapping holds", 129},
      {"a count whose size wraps 32 bits", 63161284},  // 68 x count + 228 = 244 mod 2^32
  };
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  uint32_t drops = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    view_->set_word(off::kBlocks, c.blocks);
    EXPECT_EQ(trace(buffer_, &site, "%d", 1), uint32_t{EFAULT});
    // Each failed call counts as one drop and writes nothing, yet the site is not marked refused:
    // the same one writes once the count is put back.
    EXPECT_EQ(dropped(), ++drops);
    EXPECT_EQ(written(), 0u);
  }
  view_->set_word(off::kBlocks, 128);
  EXPECT_EQ(trace(buffer_, &site, "%d", 2), 0u);
  EXPECT_EQ(written(), 1u);
}

TEST_F(DtWriter, GivesUpAfterTheLastTryAndStaysUsable) {
  // Every block looks like a record being written: no try can succeed.
  for (uint32_t b = 0; b < 128; ++b) view_->set_word(view_->control_offset(b), 0x01010000);
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  EXPECT_EQ(trace(buffer_, &site, "%d", 1), uint32_t{EFAULT});
  // Running out of tries has a counter of its own besides the drop count.
  EXPECT_EQ(view_->word(off::kExcessive), 1u);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_EQ(written(), 0u);
  // The handle was released exactly once: level calls and the destroy in
  // TearDown go through.
  uint32_t level = 0;
  EXPECT_EQ(zil_dt_buffer_get_level(buffer_, &level), 0u);
}

// The list is shared with every process of the system: a peer that
// rewrites a published definition must not make a site read its arguments
// by the new types (an integer read as a string's address), and the site's
// call is dropped while the entry disagrees with the site's own format.
struct Damage {
  const char *what;
  // Runs in a child process on an inherited mapping, so it may only change the entry it is given.
  // A plain function pointer suffices because the lambdas capture nothing.
  void (*apply)(zil_dt_tp_def *entry);
  // EINVAL where the entry no longer counts as completed, its length being 0 or having the top bit
  // set; EFAULT where it looks completed but differs from the site's own format.
  uint32_t want_rc;
};

// The entry under attack by these rows is that of "value %d": length 8, one argument, types 1,
// fixed size 4.
const Damage kDamages[] = {
    {"the integer argument made a string, fixed size 0",
     [](zil_dt_tp_def *e) {
       e->types_lo = kStr;
       e->fixed_size = 0;
     },
     EFAULT},
    {"a string argument added",
     [](zil_dt_tp_def *e) {
       e->arg_count = 2;
       e->types_lo = kU32 | kStr << 4;
     },
     EFAULT},
    {"the integer made 64 bits", [](zil_dt_tp_def *e) { e->types_lo = kU64; e->fixed_size = 8; },
     EFAULT},
    {"a type outside the table", [](zil_dt_tp_def *e) { e->types_lo = 0xF; }, EFAULT},
    {"the text changed", [](zil_dt_tp_def *e) { e->format[0] = 'V'; }, EFAULT},
    {"the length changed", [](zil_dt_tp_def *e) { e->length = 5; }, EFAULT},
    {"byte 6 set", [](zil_dt_tp_def *e) { e->zero = 1; }, EFAULT},
    {"the entry made free", [](zil_dt_tp_def *e) { e->length = 0; }, EINVAL},
    {"the entry left claimed", [](zil_dt_tp_def *e) { e->length = 0x80000008u; }, EINVAL},
};

TEST_F(DtWriter, DefinitionRewrittenByAPeerIsNotUsed) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(buffer_, &site, "value %d", 1), 0u);
  // The id serves as an index into the list below, so it has to be within the 5000 entries.
  ASSERT_LT(site, 5000u);
  zil_dt_tp_list *list = zil_dt_tp_list_get();
  ASSERT_NE(list, nullptr);
  zil_dt_tp_def *entry = &list->defs[site];
  // Kept to undo each change, so that every row starts from the sound entry.
  const zil_dt_tp_def published = *entry;
  uint32_t drops = 0, writes = 1;
  for (const Damage &d : kDamages) {
    SCOPED_TRACE(d.what);
    const pid_t pid = fork();
    if (pid == 0) {
      d.apply(entry);  // the mapping is the object's: the parent sees it
      // Leaves without running the exit handlers or the rest of the test in the child.
      _exit(0);
    }
    int status = 0;
    // Waiting for the child makes sure the change is in place before the parent traces again.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(trace(buffer_, &site, "value %d", 2), d.want_rc);
    EXPECT_EQ(dropped(), ++drops);
    EXPECT_EQ(written(), writes);
    // Put back, the site writes again.
    *entry = published;
    EXPECT_EQ(trace(buffer_, &site, "value %d", 3), 0u);
    EXPECT_EQ(written(), ++writes);
    // Dropped calls take no block and each record takes one, so the record just written is at
    // block writes - 1. Ten records stay far from the end of the ring.
    EXPECT_EQ(le32(view_->record_at(writes - 1).data.data()), 3u);
  }
  EXPECT_EQ(dropped(), drops);
}

// Seeded random damage of the entry behind a site of every argument kind:
// a call never crashes, and writes only while the entry still agrees with
// the site's format (damage past the text's last word changes nothing).
TEST_F(DtWriter, RandomlyDamagedDefinitionsNeverMisleadTheWriter) {
  const unsigned char v6[16] = {};
  const char *format = "%d %lld %s %p{ipv6} %u{ipv4}";
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(buffer_, &site, format, 1, 2ll, "s", v6, 3u), 0u);
  zil_dt_tp_def *entry = &zil_dt_tp_list_get()->defs[site];
  const zil_dt_tp_def published = *entry;
  // Covers the header fields and the text, rounded up to whole four-byte words: an end at byte 41
  // would give (41 + 3) / 4 * 4 = 44.
  const size_t compared = (offsetof(zil_dt_tp_def, format) + published.length + 3) / 4 * 4;
  // A fixed seed repeats the same damage on each run, so the round number in a failure is enough
  // to reproduce it.
  std::mt19937 rng(20261227);
  uint32_t drops = 0, writes = 1;
  for (int round = 0; round < 2000; ++round) {
    const uint32_t changes = 1 + rng() % 4;
    for (uint32_t c = 0; c < changes; ++c)
      reinterpret_cast<unsigned char *>(entry)[rng() % sizeof published] =
          static_cast<unsigned char>(rng());
    // Stays false when the random bytes fell behind the text or happened to equal the old ones;
    // such a call must still write.
    const bool inside = std::memcmp(entry, &published, compared) != 0;
    const uint32_t rc = trace(buffer_, &site, format, 1, 2ll, "s", v6, 3u);
    // The damaged length selects the error. Setting its top byte to 0x80 turns 28 into 0x8000001C,
    // which reads as claimed and gives EINVAL; any other difference gives EFAULT. The entry must
    // not be restored before this line.
    ASSERT_EQ(rc, inside ? (entry->length == 0 || entry->length >= 0x80000000u ? EINVAL : EFAULT) : 0u)
        << "round " << round;
    inside ? ++drops : ++writes;
    ASSERT_EQ(dropped(), drops);
    ASSERT_EQ(written(), writes);
    *entry = published;
  }
}

TEST(DtTpList, SitesShareDefinitionsAcrossProcesses) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "tp", 0, 1000), 0u);
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(h, &site, "shared %d", 1), 0u);
  // The site already holds its id, so this call must not add a definition.
  ASSERT_EQ(trace(h, &site, "shared %d", 2), 0u);
  const zil_dt_tp_list *list = zil_dt_tp_list_get();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->completed, 1u);  // one site, one definition
  EXPECT_EQ(list->version, 2u);
  EXPECT_EQ(list->capacity, 5000u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    zil_dt_buffer_hdl *mine = nullptr;
    zil_dt_tp_id same = ZIL_DT_TP_ID_NEW, fresh = ZIL_DT_TP_ID_NEW;
    // All ones cannot match a real id, so the parent's comparisons fail if the child did not get
    // through its calls.
    uint32_t ids[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    if (zil_dt_buffer_init(&mine, "tp", 0, 1000) == 0 && trace(mine, &same, "shared %d", 3) == 0 &&
        trace(mine, &fresh, "child %s", "x") == 0) {
      ids[0] = same;
      ids[1] = fresh;
    }
    if (write(fds[1], ids, sizeof ids) != sizeof ids) _exit(1);
    // Closes and does not destroy, since the parent goes on using the buffer.
    _exit(zil_dt_buffer_close(&mine) == 0 ? 0 : 1);
  }
  uint32_t ids[2] = {};
  ASSERT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child started from a new site, so an equal id means it found the parent's definition by
  // its text.
  EXPECT_EQ(ids[0], site);
  zil_dt_tp_id here = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(h, &here, "child %s", "y"), 0u);
  // The definition outlives the process that added it: the child is gone, and a new site here gets
  // the child's id.
  EXPECT_EQ(here, ids[1]);
  EXPECT_EQ(list->completed, 2u);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
  EXPECT_EQ(zil_dt_tp_list_get(), nullptr);  // the last handle closed the list
}

TEST(DtTpList, LookupsAcceptOnlyCompletedEntries) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "tp", 0, 1000), 0u);
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace(h, &site, "only %d", 1), 0u);
  EXPECT_NE(zil_dt_get_int_tp(nullptr, site), nullptr);
  EXPECT_EQ(zil_dt_get_int_tp(nullptr, site + 1), nullptr);  // one past the last
  EXPECT_EQ(zil_dt_get_int_tp(nullptr, 5000), nullptr);
  EXPECT_EQ(zil_dt_get_int_tp(nullptr, ZIL_DT_TP_ID_REFUSED), nullptr);

  struct CheckCase {
    const char *what;
    zil_dt_tp_def def;
    uint32_t ok;
  };
  // The first four values are length, fixed size, argument count and byte 6. Two arguments allow
  // at most 16 fixed bytes, so 17 fails. "length 128" passes with an empty text, so the check does
  // not compare the length with the text.
  const CheckCase checks[] = {
      {"plain", {5, 4, 1, 0, 0, 1, 0, "x %d"}, 1},
      {"length 128", {128, 0, 0, 0, 0, 0, 0, ""}, 1},
      {"length 129", {129, 0, 0, 0, 0, 0, 0, ""}, 0},
      {"17 arguments", {5, 0, 17, 0, 0, 0, 0, ""}, 0},
      {"byte 6 set", {5, 0, 1, 1, 0, 0, 0, ""}, 0},
      {"fixed data over 8 per argument", {5, 17, 2, 0, 0, 0, 0, ""}, 0},
  };
  for (const CheckCase &c : checks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_dt_check_int_tp(&c.def), c.ok);
  }
  EXPECT_EQ(zil_dt_check_int_tp(nullptr), 0u);
  EXPECT_EQ(zil_dt_add_tp_to_list(nullptr), -1);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
}

TEST(DtTpList, TheListHoldsFiveThousandFormats) {
  zil_dt_buffer_hdl *h = nullptr;
  ASSERT_EQ(zil_dt_buffer_init(&h, "tp", 0, 1000), 0u);
  // Paused, so the loop fills the list without writing records.
  ASSERT_EQ(zil_dt_buffer_pause(h), 0u);
  std::vector<zil_dt_tp_id> sites(5001, ZIL_DT_TP_ID_NEW);
  for (uint32_t i = 0; i < 5000; ++i) {
    const std::string format = "format " + std::to_string(i);
    ASSERT_EQ(trace(h, &sites[i], format.c_str()), 0u) << i;
    // Ids are list positions in order of registration, which holds only if the list was empty at
    // the start.
    ASSERT_EQ(sites[i], i);
  }
  EXPECT_EQ(trace(h, &sites[5000], "format 5000"), uint32_t{ENOSPC});
  EXPECT_EQ(sites[5000], ZIL_DT_TP_ID_REFUSED);
  // A known format is still found.
  zil_dt_tp_id again = ZIL_DT_TP_ID_NEW;
  // The full list is searched before a free entry is needed, so only new formats get ENOSPC.
  EXPECT_EQ(trace(h, &again, "format 4999"), 0u);
  EXPECT_EQ(again, 4999u);
  EXPECT_EQ(zil_dt_buffer_destroy(&h), 0u);
}

TEST(DtTags, TagsAreRecognisedWholly) {
  EXPECT_EQ(zil_dt_tag_count, 3u);
  struct Case {
    const char *text;
    const char *tag;  // nullptr: none
    uint32_t skip, type;
  };
  // A tag has to match from the first character, in full and in lower case, but text may follow
  // it. The skip is one more than the tag's length, 7 for the six characters of "{ipv4}". That tag
  // carries type 7, the address value, although "%p{ipv4}" is registered as type 4.
  const Case cases[] = {{"{ipv4} rest", "{ipv4}", 7, 7}, {"{ipv6}", "{ipv6}", 7, 5},
                        {"{mac}x", "{mac}", 6, 6},       {"{ipv", nullptr, 0, 0},
                        {"ipv4}", nullptr, 0, 0},        {"{MAC}", nullptr, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const zil_dt_tag *tag = zil_dt_get_tag(c.text);
    if (!c.tag) {
      EXPECT_EQ(tag, nullptr);
      continue;
    }
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag->text, c.tag);
    EXPECT_EQ(tag->skip, c.skip);
    EXPECT_EQ(tag->type, c.type);
  }
  EXPECT_EQ(zil_dt_get_tag(nullptr), nullptr);
}

}  // namespace
