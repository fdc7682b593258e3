// The diagnostic dumps: the raw block dump with its consistency checks,
// the statistics and the tracepoint list with its histograms.
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dt_read_kit.h"
#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::RingView;
using zil::test::trace_raw;

// Checks the diagnostic dumps by capturing standard output and searching it for exact text. The
// fixture makes a buffer of 128 blocks for each test, and tests fill it with trace calls or damage
// control words and list entries directly in shared memory. Record data from a raw dump arrives
// through a callback and piles up in the fixture, so a test that dumps twice has to empty it in
// between. The list tests read tracepoint definitions, which lie outside the buffer.
size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void collect_data(const void *data, uint32_t length, void *arg) {
  const auto *p = static_cast<const unsigned char *>(data);
  // The bytes are copied, so the test can examine them after the dump has returned.
  static_cast<std::vector<std::vector<unsigned char>> *>(arg)->emplace_back(p, p + length);
}

class DtDiag : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_dt_buffer_init(&buffer_, "d", 0, 1000), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zil_dt_buffer_destroy(&buffer_), 0u);
    MemoryBalance::TearDown();
  }
  // Standard output of a raw dump, and its result in *rc.
  std::string raw(int32_t *rc, uint32_t copy = 1) {
    // Capturing must end before the function returns, or the test's later output would be
    // swallowed too.
    testing::internal::CaptureStdout();
    *rc = zil_dt_dump_file("d", collect_data, &data_, copy);
    return testing::internal::GetCapturedStdout();
  }

  zil_dt_buffer_hdl *buffer_ = nullptr;
  std::vector<std::vector<unsigned char>> data_;
};

TEST_F(DtDiag, RawDumpOfAFreshBufferShowsEveryBlockFree) {
  // Neither a record count nor the -1 for a missing buffer, so a result that was never stored
  // stands out.
  int32_t rc = -2;
  const std::string out = raw(&rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Trace buffer name=d\nZDT Version=6\nsize=128 blocks wrap=0 count=0 dropped=0\n"
                     "next offset=x0 (seq=x0)\n"),
            std::string::npos);
  EXPECT_EQ(occurrences(out, "st=F blocks=1 seq=x0] \n"), 128u);
  EXPECT_EQ(out.find("Error"), std::string::npos);
  EXPECT_EQ(out.find("Reserved entries"), std::string::npos);
  EXPECT_EQ(zil_dt_dump_file("absent", nullptr, nullptr, 0), -1);
}

TEST_F(DtDiag, RawDumpHandsOnRecordDataAndCountsDamage) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "%d", 7), 0u);
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "%d", 8), 0u);
  int32_t rc = -2;
  std::string out = raw(&rc, 0);
  // The result is the number of records handed on, not an error code.
  EXPECT_EQ(rc, 2);
  ASSERT_EQ(data_.size(), 2u);
  // The argument is stored as four raw bytes, lowest first.
  EXPECT_EQ(data_[0], (std::vector<unsigned char>{7, 0, 0, 0}));
  EXPECT_NE(out.find("st=U blocks=1"), std::string::npos);
  EXPECT_NE(out.find("bytes=4 seq=x1\n"), std::string::npos);

  RingView view("d");
  view.set_word(view.control_offset(5), 0x00000000);             // a zero count
  // Count 2 in the top byte and state 1, reserved. The dump lists such a block under reserved
  // entries and not as an error.
  view.set_word(view.control_offset(9), (2u << 24) | (1u << 16));  // a writer that died
  view.set_word(view.control_offset(20), (3u << 24) | (2u << 16)); // used, but 3 blocks for 4 bytes
  // The first dump left two records here.
  data_.clear();
  out = raw(&rc);
  // The damaged used block is not counted as a record, so the result is still 2.
  EXPECT_EQ(rc, 2);
  EXPECT_NE(out.find("\n===> Error: Invalid zero-block length!"), std::string::npos);
  EXPECT_NE(out.find("===> Error: Used block check mismatch\n"), std::string::npos);
  EXPECT_NE(out.find("\nReserved entries=1\n"), std::string::npos);
  // The zero count and the wrong block count make two errors; the reserved entry has its own line.
  EXPECT_NE(out.find("\nErrors=2\n"), std::string::npos);
}

TEST_F(DtDiag, StatisticsShowModesAndUsage) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "%d", 7), 0u);
  // Pausing comes after the write, since a paused buffer would not have stored or counted it.
  ASSERT_EQ(zil_dt_buffer_pause(buffer_), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_dump_stats("d"), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  // One record takes one block of 64 bytes, which leaves 127 * 64 = 8128 free of 8192. The size of
  // 1000 is the one asked for, not that of the ring.
  EXPECT_NE(out.find("Trace buffer name: d\nZDT Version: 6\n"
                     "Size (blocks): 128 \t Wraps: 0 \t Count: 1 \t Dropped: 0\n"
                     "Size (bytes): 1000 \t Original size (bytes): 1000\n"
                     "Memory usage by block type, in bytes:  Used: 64\tReserved: 0\tFree: 8128\t"
                     "Total: 8192\n"
                     "Paused: true \t Oneshot: false \t Oneshot full: false\n"
                     "Buffer was last cleared at "),
            std::string::npos)
      << out;
  // Offset and sequence are the two parts of the cursor: block 1, still in lap 0.
  EXPECT_NE(out.find("Next offset: 0x1 (Seq: 0x0)\n"), std::string::npos);
  EXPECT_NE(out.find("Current level: warning\n"), std::string::npos);
  EXPECT_EQ(zil_dt_dump_stats("absent"), 2u);
}

TEST_F(DtDiag, ListDumpOfAnEmptyList) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_tp_list_dump(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Comparing the position with 0 means that the output starts with this text. It needs a list
  // without definitions, where the shares have to come out as 0% although there is no total to
  // divide by.
  EXPECT_EQ(out.find("TPID LEN A#       MASK*      Format-string\n--- End dump ---\n"
                     "*: the mask output is backward, so the first argument is at the far right.\n"
                     "Max tracepoint definitions capacity: 5000\n"
                     "Used tracepoint definitions: 0 (0%)\n"
                     "\nFormat string length distribution\n  0.. 31: 0 (0%)\n"),
            0u)
      << out;
}

// A length of 128 and 16 arguments are legal: they fall in the last bucket.
TEST_F(DtDiag, ListDumpPutsTheLongestAndWidestDefinitionsInTheLastBucket) {
  zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &site, 0, "%d %s", 5, "ab"), 0u);
  zil_dt_tp_def wide{};
  wide.length = 128;
  wide.arg_count = 16;
  // The structure starts zeroed, so the byte after the 127 letters ends the text.
  std::memset(wide.format, 'w', 127);
  ASSERT_GE(zil_dt_add_tp_to_list(&wide), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_tp_list_dump(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The mask reads from the right, one digit for each argument: 1 for %d and 3 for %s.
  EXPECT_NE(out.find("0000   5  2 0000000000000031 %d %s\n"), std::string::npos) << out;
  // This share is of the capacity, 2 of 5000, and rounds down to 0%. The histogram below uses the
  // definitions present, so 1 of 2 is 50% and draws 25 marks.
  EXPECT_NE(out.find("Used tracepoint definitions: 2 (0%)\n"), std::string::npos);
  EXPECT_NE(out.find("  0.. 31:" + std::string(25, '#') + " 1 (50%)\n"), std::string::npos);
  // Buckets are 32 wide, so 128 / 32 gives 4, one past the last of the four. The longest length
  // therefore has to be put into the bucket from 96.
  EXPECT_NE(out.find(" 96..128:" + std::string(25, '#') + " 1 (50%)\n"), std::string::npos);
  EXPECT_NE(out.find(" 12.. 16:" + std::string(25, '#') + " 1 (50%)\n"), std::string::npos);
}

TEST_F(DtDiag, ListDumpStopsAtAnImpossibleLength) {
  zil_dt_tp_id a = ZIL_DT_TP_ID_NEW, b = ZIL_DT_TP_ID_NEW;
  ASSERT_EQ(trace_raw(buffer_, &a, 0, "a"), 0u);
  ASSERT_EQ(trace_raw(buffer_, &b, 0, "b"), 0u);
  // The trace call stored the entry's id in a, so it serves as the index into the shared list.
  zil_dt_tp_list_get()->defs[a].length = 5000;
  testing::internal::CaptureStdout();
  EXPECT_EQ(zil_dt_tp_list_dump(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The end line follows at once: the dump gives up at the bad entry and does not list b, yet
  // still returns 0.
  EXPECT_NE(out.find("0000  impossible format length! got 5000 expected 128\n--- End dump ---"),
            std::string::npos)
      << out;
}

}  // namespace
