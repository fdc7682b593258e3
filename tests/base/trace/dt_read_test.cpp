// Reading a buffer back as text: every argument type and tag to its exact
// text, the default prefix, the console, line and show-command dumps, and
// buffers or tracepoint lists that are damaged, torn or lie about their
// formats.
#include <zil/zil_cerr.h>
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>
#include <morv/host_ctl.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dt_read_kit.h"
#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::lines_of;
using zil::test::merged;
using zil::test::RingView;
using zil::test::texts;
using zil::test::trace_raw;
namespace off = zil::test::dt_off;

// Gives each test an empty ring named "r". The ring has 128 blocks of 64 bytes and the first
// record goes to block 0, so tests that damage blocks by index rely on being the buffer's only
// writer and on the order of their own writes.
class DtRead : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    // Must stay ahead of the base SetUp, so that the text buffer already exists when the base
    // class starts; a first call made later, inside a test, would create it in the middle of the
    // test.
    cerr_strerror(74);  // the thread's text buffer lives as long as the thread
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_dt_buffer_init(&buffer_, "r", 0, 1000), 0u);
  }
  void TearDown() override {
    // The buffer goes before the base TearDown runs, mirroring SetUp, where it is made after the
    // base part.
    EXPECT_EQ(zil_dt_buffer_destroy(&buffer_), 0u);
    MemoryBalance::TearDown();
  }
  // One complete merged pass over the single buffer, oldest record first and without the prefix.
  // Nothing is kept between calls, so a test can damage the ring or a definition and simply call
  // it again.
  std::vector<std::string> messages() { return texts(merged({"r"})); }

  zil_dt_buffer_hdl *buffer_ = nullptr;
};

// One row of the round trip: write traces a single record through the given handle and site and
// returns the writer's code, and want is the exact text that must come back.
struct TextCase {
  const char *what;
  std::function<uint32_t(zil_dt_buffer_hdl *, zil_dt_tp_id *)> write;
  const char *want;
};

const unsigned char kV4[4] = {10, 1, 2, 3};
const unsigned char kMacBytes[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

in6_addr v6(const char *text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Values are chosen so that a wrong reading shows. For example, 300 is 256 + 44, so a char length
// leaves 44; octal 8 prints as 10; and htonl(0x0A010203) lays out the bytes 10, 1, 2, 3 in memory,
// which the tag prints in that order.
const TextCase kTextCases[] = {
    {"a number and a string", [](auto h, auto s) { return trace_raw(h, s, 0, "%d %s", 5, "ab"); },
     "5 ab"},
    {"a negative 64-bit value", [](auto h, auto s) { return trace_raw(h, s, 0, "%lld", -5LL); },
     "-5"},
    {"hexadecimal, octal and unsigned",
     [](auto h, auto s) { return trace_raw(h, s, 0, "%x %X %o %u", 255, 255, 8, 7u); },
     "ff FF 10 7"},
    {"a char length cuts the value", [](auto h, auto s) { return trace_raw(h, s, 0, "%hhd", 300); },
     "44"},
    {"the space flag is a flag", [](auto h, auto s) { return trace_raw(h, s, 0, "% d", 5); }, " 5"},
    {"widths and left alignment",
     [](auto h, auto s) { return trace_raw(h, s, 0, "%5d|%-4s|", 7, "ab"); }, "    7|ab  |"},
    {"sizes and longs", [](auto h, auto s) { return trace_raw(h, s, 0, "%zu %lu", size_t{9}, 10ul); },
     "9 10"},
    {"an IPv4 value in network order",
     [](auto h, auto s) { return trace_raw(h, s, 0, "to %u{ipv4}.", htonl(0x0A010203)); },
     "to 10.1.2.3."},
    {"IPv4 bytes through a pointer",
     [](auto h, auto s) { return trace_raw(h, s, 0, "%p{ipv4}", kV4); }, "10.1.2.3"},
    {"IPv6 bytes through a pointer",
     [](auto h, auto s) {
       // Static, so the address handed to the writer stays valid after the lambda returns.
       static const in6_addr a = v6("2001:db8::1");
       return trace_raw(h, s, 0, "[%p{ipv6}]", &a);
     },
     "[2001:db8::1]"},
    {"a MAC address", [](auto h, auto s) { return trace_raw(h, s, 0, "%p{mac}", kMacBytes); },
     "0011.2233.4455"},
    {"a tag after x stays text", [](auto h, auto s) { return trace_raw(h, s, 0, "%x{ipv4}", 5); },
     "5{ipv4}"},
    {"a doubled percent sign", [](auto h, auto s) { return trace_raw(h, s, 0, "100%% done"); },
     "100% done"},
    {"a NULL string is empty",
     [](auto h, auto s) { return trace_raw(h, s, 0, "<%s>", static_cast<const char *>(nullptr)); },
     "<>"},
    {"a plain pointer",
     [](auto h, auto s) { return trace_raw(h, s, 0, "%p", reinterpret_cast<void *>(0x1234)); },
     "0x1234"},
    {"advanced mode: P, e and i",
     [](auto h, auto s) {
       static const in6_addr a = v6("::1");
       // The third argument, 1, switches on advanced mode, which these conversions need: P and e
       // take pointers to the address bytes, while i takes the IPv4 value itself in network order.
       return trace_raw(h, s, 1, "%P %e %i", &a, kMacBytes, htonl(0x0A000001));
     },
     "::1 0011.2233.4455 10.0.0.1"},
    {"sixteen arguments",
     [](auto h, auto s) {
       // One digit per argument and no separators, so a dropped, repeated or swapped argument
       // changes the text.
       return trace_raw(h, s, 0, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 0,
                        1, 2, 3, 4, 5, 6);
     },
     "1234567890123456"},
};

TEST_F(DtRead, EveryArgumentTypeReadsBackToItsText) {
  // One id per row, because a tracepoint id leads to one stored format and the rows have different
  // formats. The vector has its full size from the start, so the addresses passed to the writer do
  // not move.
  std::vector<zil_dt_tp_id> sites(std::size(kTextCases), ZIL_DT_TP_ID_NEW);
  for (size_t i = 0; i < std::size(kTextCases); ++i) {
    SCOPED_TRACE(kTextCases[i].what);
    ASSERT_EQ(kTextCases[i].write(buffer_, &sites[i]), 0u);
  }
  const std::vector<std::string> got = messages();
  // Has to stop the test on a mismatch, since the loop below pairs records and rows by position.
  ASSERT_EQ(got.size(), std::size(kTextCases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kTextCases[i].want) << kTextCases[i].what;
}

TEST(DtPrefix, DefaultPrefixIsLocalTimeMillisecondsZoneSequenceAndPid) {
  // Makes the zone name and the hour independent of the machine. The setting stays for the rest of
  // the process; the other tests here build their expected prefixes in the same process, so they
  // agree with it.
  setenv("TZ", "UTC", 1);
  tzset();
  zil_dt_record_info info{};
  // One day plus 3661 seconds is 1 January 1970 plus a day, an hour, a minute and a second, hence
  // 01/02/70 01:01:01. The 5999999 nanoseconds are cut to 5 milliseconds, not rounded to 6, and
  // the sequence number prints in hexadecimal.
  info.sec = 86400 + 3661;
  info.nsec = 5999999;
  info.seq = 0x1f;
  info.pid = 42;
  char out[50];
  const char want[] = "[01/02/70 01:01:01.005 UTC 1f 42] ";
  EXPECT_EQ(zil_dt_pfx_format_default(out, sizeof out, &info), int32_t{sizeof want - 1});
  EXPECT_STREQ(out, want);
  char small[8];
  // A short buffer gets 7 characters and the terminator, and the result is the count stored, not
  // the length the whole prefix would need as with snprintf.
  EXPECT_EQ(zil_dt_pfx_format_default(small, sizeof small, &info), 7);
  EXPECT_STREQ(small, "[01/02/");
  // The formatter returns a character count, so its errors are negative, unlike the positive codes
  // of the other readers.
  EXPECT_EQ(zil_dt_pfx_format_default(nullptr, 50, &info), -22);
  EXPECT_EQ(zil_dt_pfx_format_default(out, 50, nullptr), -22);
  EXPECT_EQ(zil_dt_pfx_format_default(out, -1, &info), -75);
}

TEST_F(DtRead, LinesCarryThePrefixOfTheirRecord) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(trace_raw(buffer_, &site, 0, "n=%d", i), 0u);
  // The two readers check each other: this one supplies the record information, from which the
  // prefix expected in the other one's lines is rebuilt.
  const auto infos = merged({"r"});
  const auto lines = lines_of("r");
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    char prefix[50];
    zil_dt_pfx_format_default(prefix, sizeof prefix, &infos[i].info);
    EXPECT_EQ(lines[i], prefix + std::string("n=") + std::to_string(i));
    EXPECT_STREQ(infos[i].info.buffer_name, "r");
    EXPECT_EQ(infos[i].info.pid, static_cast<uint32_t>(getpid()));
  }
}

TEST_F(DtRead, DumpFormsEndWithTheirCountLine) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_buffer_dump_console("r"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0 entries printed\n");

  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "one %d", 1), 0u);
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "one %d", 2), 0u);
  const auto lines = lines_of("r");
  ASSERT_EQ(lines.size(), 2u);

  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_buffer_dump_console("r"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            lines[0] + "\n" + lines[1] + "\n2 entries printed\n");

  host_cmd_prt_ctx *ctx = host_cmd_prt_new();
  EXPECT_EQ(zil_dt_buffer_dump_cmd_prt("r", 0, ctx), 0u);
  ASSERT_EQ(host_cmd_prt_count(ctx), 3u);
  EXPECT_EQ(host_cmd_prt_text(ctx, 0), lines[0]);
  EXPECT_EQ(host_cmd_prt_text(ctx, 1), lines[1]);
  // The show-command form puts a newline before its count line and passes the record lines without
  // one, whereas the console form ends each record line with a newline and adds no blank line.
  EXPECT_STREQ(host_cmd_prt_text(ctx, 2), "\n2 entries printed\n");
  host_cmd_prt_free(ctx);
}

TEST_F(DtRead, DumpsRefuseBadArgumentsAndMissingBuffers) {
  std::vector<std::string> lines;
  EXPECT_EQ(zil_dt_buffer_get_by_line(nullptr, 0, zil::test::collect_line, &lines), 22u);
  EXPECT_EQ(zil_dt_buffer_get_by_line("r", 0, nullptr, nullptr), 22u);
  EXPECT_EQ(zil_dt_buffer_get_by_line("absent", 0, zil::test::collect_line, &lines), 2u);
  EXPECT_EQ(zil_dt_buffer_dump_console(""), 22u);
  EXPECT_EQ(zil_dt_buffer_dump_cmd_prt("absent", 0, nullptr), 2u);
  // A refused call must not have reached the callback, not even once.
  EXPECT_TRUE(lines.empty());
}

TEST_F(DtRead, AfterWrapTheOldestSurvivorComesFirstAndEachRecordOnce) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(trace_raw(buffer_, &site, 0, "%d", i), 0u);
  const auto got = messages();
  // Each record takes one block, so 300 writes into 128 blocks leave the numbers 172 to 299.
  ASSERT_EQ(got.size(), 128u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(300 - 128 + i));
  EXPECT_EQ(lines_of("r").size(), 128u);
}

TEST_F(DtRead, ClearedRecordsAndRecordsBeingWrittenAreNotShown) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  zil_dt_tp_id fresh = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "old %d", 1), 0u);
  ASSERT_EQ(zil_dt_buffer_clear(buffer_), 0u);
  ASSERT_EQ(trace_raw(buffer_, &fresh, 0, "new %d", 2), 0u);
  zil_dt_tp_id wide = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &wide, 0, "%s", std::string(150, 'w').c_str()), 0u);
  // Leave the last record (3 blocks) as a writer that died half-way does:
  // every block in state 1 with the blocks left to its end.
  RingView view("r");
  // Gives blocks 2, 3 and 4 the counts 3, 2 and 1, each with state 1 instead of the committed
  // state 2. The block numbers hold because clearing does not move the cursor: "old 1" still
  // occupies block 0 and "new 2" block 1.
  for (uint32_t k = 0; k < 3; ++k)
    view.set_word(view.control_offset(2 + k), ((3 - k) << 24) | (1u << 16) | 7);
  EXPECT_EQ(messages(), std::vector<std::string>{"new 2"});
}

// The ring, the list and each record say what they like: the reader shows
// what it can and never trusts a count, a length or a format.
TEST_F(DtRead, DamagedRecordsAndDefinitionsAreReportedNotTrusted) {
  zil_dt_tp_id a = ZIL_DT_TP_ID_NEW, b = ZIL_DT_TP_ID_NEW, c = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &a, 0, "a=%d", 1), 0u);
  ASSERT_EQ(trace_raw(buffer_, &b, 0, "b=%s", "text"), 0u);
  ASSERT_EQ(trace_raw(buffer_, &c, 0, "c=%d", 3), 0u);
  ASSERT_EQ(trace_raw(buffer_, &c, 0, "c=%d", 4), 0u);
  // Proves the four records readable before the damage and fixes their places, blocks 0 to 3.
  ASSERT_EQ(messages(), (std::vector<std::string>{"a=1", "b=text", "c=3", "c=4"}));

  RingView view("r");
  zil_dt_tp_list *list = zil_dt_tp_list_get();
  ASSERT_NE(list, nullptr);
  // a: the stored format asks for a string where the record holds a number.
  std::strcpy(list->defs[a].format, "a=%s%n");
  // b: the string's terminator is gone, so it would run past the record.
  unsigned char *rec_b = view.block(1);
  // The record's length is its first two bytes, low byte first, and the data starts at byte 24, so
  // the last data byte is at 24 + length - 1.
  const uint16_t len_b = static_cast<uint16_t>(rec_b[0] | rec_b[1] << 8);
  rec_b[24 + len_b - 1] = 'X';
  // third record: a tracepoint id beyond the list.
  const uint32_t far = 4999;
  // Bytes 12 to 15 of a record hold its tracepoint id. Only this record is changed; the next one
  // uses the same site and must still read as "c=4".
  std::memcpy(view.block(2) + 12, &far, 4);
  // fourth: the definition claims an argument type outside 1..7.
  zil_dt_tp_id d = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &d, 0, "d=%d", 5), 0u);
  // Changed after the write, so the record itself was accepted and only the reader meets the bad
  // type.
  list->defs[d].types_lo = 9;

  // A record that cannot be decoded at all becomes this line with its id, whereas a format that
  // disagrees keeps the text before the bad conversion, then the mark, then the rest of the format
  // as stored.
  const std::string lost74 = std::string("Message lost: ") + cerr_strerror(74) + " tp_id: ";
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"a= *TP CORRUPTED* %s%n", lost74 + std::to_string(b),
                                      lost74 + "4999", "c=4", lost74 + std::to_string(d)}));
}

TEST_F(DtRead, StoredFormatThatDisagreesWithItsDefinitionIsMarked) {
  struct Case {
    const char *what;
    const char *stored;
    const char *want;
  };
  // Text converted before the fault is kept: "v=%d %" gives "v=9 ", then the mark and the lone
  // percent sign. The last row is valid: precision 3 makes 009, the sign makes +009, and width 5
  // with left alignment adds one space.
  const Case cases[] = {
      {"a conversion the writer refuses", "v=%f", "v= *TP CORRUPTED* %f"},
      {"a width from an argument", "v=%*d", "v= *TP CORRUPTED* %*d"},
      {"a percent sign at the end", "v=%d %", "v=9  *TP CORRUPTED* %"},
      {"fewer conversions than arguments", "v=", "v= *TP CORRUPTED* "},
      {"more conversions than arguments", "v=%d %d", "v=9  *TP CORRUPTED* %d"},
      {"a tag the type does not take", "v=%p{mac}", "v= *TP CORRUPTED* %p{mac}"},
      {"flags out of order", "v=%5-d", "v= *TP CORRUPTED* %5-d"},
      {"a width beyond belief", "v=%99999d", "v= *TP CORRUPTED* %99999d"},
      {"flags, width and precision", "v=%-+5.3d|", "v=+009 |"},
  };
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "v=%d", 9), 0u);
  zil_dt_tp_def *def = &zil_dt_tp_list_get()->defs[site];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the whole field so that nothing of a longer format from the previous row remains
    // behind the new text.
    std::memset(def->format, 0, sizeof def->format);
    std::strcpy(def->format, c.stored);
    EXPECT_EQ(messages(), std::vector<std::string>{c.want});
  }
}

// Counts that reach past the walk's start (a record being written over
// it, or garbage) must end the walk, not send it round for ever.
TEST_F(DtRead, GarbageCountsNeverMakeAWalkEndless) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(trace_raw(buffer_, &site, 0, "%d", i), 0u);
  RingView view("r");
  const uint32_t start = view.cursor_block();
  // Keeps start - 2 from going below zero. After 200 one-block records start is 200 - 128 = 72, so
  // the count of 16 placed at block 70 reaches to block 85, well past the start.
  ASSERT_GT(start, 4u);
  // A record in state 1 just before the start whose count covers it.
  view.set_word(view.control_offset(start - 2), (16u << 24) | (1u << 16));
  // And counts of every kind elsewhere.
  const uint32_t garbage[] = {0u, 0xFF000000u, 0x11020000u, 0x00030000u, 0x10020000u};
  // Spreads the words over blocks 92, 99, 106, 113 and 120, away from the start, with counts of 0,
  // 16, 17 and 255 among them.
  for (uint32_t i = 0; i < std::size(garbage); ++i)
    view.set_word(view.control_offset((start + 20 + 7 * i) % 128), garbage[i]);
  const auto lines = lines_of("r");
  // The damage must cost some records, but the walk has to get past it and still deliver more than
  // half the ring.
  EXPECT_LT(lines.size(), 128u);
  EXPECT_GT(lines.size(), 64u);
}

}  // namespace
