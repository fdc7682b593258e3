// Merged traversals: several buffers in time order, the last-N form, and
// following buffers as they grow, with the lost-message mark when the
// writers lap the reader (also across the lap count's wrap at 4096).
#include <zil/zil_dt.h>
#include <zil/zil_dt_read.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dt_read_kit.h"
#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::merged;
using zil::test::ReadLine;
using zil::test::RingView;
using zil::test::texts;
using zil::test::trace_raw;
namespace off = zil::test::dt_off;

class DtMst : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_dt_buffer_init(&a_, "ma", 0, 1000), 0u);
    ASSERT_EQ(zil_dt_buffer_init(&b_, "mb", 0, 1000), 0u);
  }
  void TearDown() override {
    if (mst_) {
      EXPECT_EQ(zil_dt_buffer_mst_destroy(mst_), 0u);
    }
    EXPECT_EQ(zil_dt_buffer_destroy(&a_), 0u);
    EXPECT_EQ(zil_dt_buffer_destroy(&b_), 0u);
    MemoryBalance::TearDown();
  }
  void write(zil_dt_buffer_hdl *h, int n) { ASSERT_EQ(trace_raw(h, &site_, 0, "%d", n), 0u); }
  // Start following both buffers, with the mark-lost switch on.
  void follow(uint32_t last_n = 0) {
    const char *names[] = {"ma", "mb"};
    const uint32_t options[2] = {last_n, 1};
    ASSERT_EQ(zil_dt_buffer_mst_init(names, 2, options, zil::test::collect_line, &lines_, &mst_),
              0u);
  }
  // The lines of the next look, without their prefix.
  std::vector<std::string> next() {
    lines_.clear();
    EXPECT_EQ(zil_dt_buffer_mst_next(mst_), 0u);
    std::vector<std::string> out;
    for (const std::string &l : lines_) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }

  zil_dt_buffer_hdl *a_ = nullptr;
  zil_dt_buffer_hdl *b_ = nullptr;
  zil_dt_tp_id site_ = ZIL_DT_TP_ID_NEW;
  zil_dt_buffer_mst *mst_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(DtMst, BuffersWrittenAlternatelyMergeInTimeOrder) {
  for (int i = 0; i < 6; ++i) write(i % 2 ? b_ : a_, i);
  const auto lines = merged({"ma", "mb"});
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_STREQ(lines[i].info.buffer_name, i % 2 ? "mb" : "ma");
  const uint32_t last3[2] = {3, 0};
  EXPECT_EQ(texts(merged({"ma", "mb"}, last3)), (std::vector<std::string>{"3", "4", "5"}));
  const uint32_t last9[2] = {9, 0};
  EXPECT_EQ(texts(merged({"ma", "mb"}, last9)).size(), 6u);
}

TEST_F(DtMst, LastNOnlyLimitsTheFirstTraversal) {
  for (int i = 0; i < 5; ++i) write(a_, i);
  follow(2);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("] 3"), std::string::npos);
  EXPECT_TRUE(next().empty());
  write(b_, 5);
  write(a_, 6);
  write(b_, 7);
  EXPECT_EQ(next(), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_TRUE(next().empty());
}

TEST_F(DtMst, WritersLappingTheReaderAreReportedAsLostMessages) {
  write(a_, -1);
  follow();
  // More than the ring holds: the look after it starts at the live cursor.
  for (int i = 0; i < 300; ++i) write(a_, i);
  write(b_, 1000);
  const auto got = next();
  ASSERT_EQ(got.size(), 130u);
  EXPECT_EQ(got[0], "..some messages lost..");
  EXPECT_EQ(got[1], std::to_string(300 - 128));
  EXPECT_EQ(got.back(), "1000");
  write(a_, 301);
  EXPECT_EQ(next(), std::vector<std::string>{"301"});
}

TEST_F(DtMst, LapCountWrapIsNoOverrun) {
  {
    // The writers are on the last lap count before it wraps to 0.
    RingView view("ma");
    view.set_word(off::kCursor, (100u << 12) | 0xFFF);
  }
  follow();
  for (int i = 0; i < 60; ++i) write(a_, i);  // from block 100 over the end into lap 0
  const auto got = next();
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "59");
}

TEST_F(DtMst, ARecordALapLeftAtTheRingsEndIsNotShownAgain) {
  for (int i = 0; i < 128; ++i) write(a_, i);  // lap 0: one block each
  follow();
  for (int i = 0; i < 126; ++i) write(a_, 200 + i);  // lap 1 up to block 126
  EXPECT_EQ(next().back(), "325");
  // Three blocks do not fit before the end: the record starts lap 2 at
  // block 0, and blocks 126 and 127 keep "126" and "127" of lap 0.
  zil_dt_tp_id big = ZIL_DT_TP_ID_NEW;
  const std::string pad(150, 'p');
  ASSERT_EQ(trace_raw(a_, &big, 0, "%d %s", 1000, pad.c_str()), 0u);
  EXPECT_EQ(next(), std::vector<std::string>{"1000 " + pad});
}

TEST_F(DtMst, RefusesBadArgumentsAndMissingBuffers) {
  const char *good[] = {"ma", "mb"};
  const char *with_null[] = {"ma", nullptr};
  const char *with_slash[] = {"m/a"};
  const char *absent[] = {"ma", "absent"};
  const std::string long_name(129, 'x');
  const char *too_long[] = {long_name.c_str()};
  zil_dt_buffer_mst *m = nullptr;
  EXPECT_EQ(zil_dt_buffer_mst_init(nullptr, 1, nullptr, nullptr, nullptr, &m), 22u);
  EXPECT_EQ(zil_dt_buffer_mst_init(good, 0, nullptr, nullptr, nullptr, &m), 22u);
  EXPECT_EQ(zil_dt_buffer_mst_init(with_null, 2, nullptr, nullptr, nullptr, &m), 22u);
  EXPECT_EQ(zil_dt_buffer_mst_init(with_slash, 1, nullptr, nullptr, nullptr, &m), 22u);
  EXPECT_EQ(zil_dt_buffer_mst_init(too_long, 1, nullptr, nullptr, nullptr, &m), 22u);
  EXPECT_EQ(zil_dt_buffer_mst_init(absent, 2, nullptr, nullptr, nullptr, &m), 2u);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(zil_dt_buffer_mst_next(nullptr), 22u);
  EXPECT_EQ(zil_dt_buffer_mst_destroy(nullptr), 22u);
}

TEST_F(DtMst, AResizedBufferIsFollowedOnItsNewSegment) {
  write(a_, 1);
  follow();
  ASSERT_EQ(zil_dt_buffer_resize(a_, 0, 20000), 0u);
  write(a_, 2);
  EXPECT_EQ(next(), (std::vector<std::string>{"..some messages lost..", "2"}));
}

// A live buffer shows records being written at every look: the readers
// must neither show them nor walk into them, and every walk must end.
TEST_F(DtMst, FollowingABufferThatAnotherProcessWrites) {
  write(a_, -1);
  follow();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
    const std::string pad(180, 'p');
    for (int i = 0; i < 20000; ++i)
      trace_raw(a_, &site, 0, "%d %s", i, pad.c_str() + (i * 37) % 180);
    _exit(0);
  }
  // Every record shown is whole and newer than the last one; a record
  // passed over is reported as lost before the next line.
  int last = -1;
  bool lost = false;
  bool done = false;
  for (int looks = 0; !done; ++looks) {
    done = waitpid(child, nullptr, WNOHANG) == child;
    testing::internal::CaptureStdout();
    zil_dt_dump_file("ma", nullptr, nullptr, 0);  // a live raw walk ends too
    testing::internal::GetCapturedStdout();
    for (const std::string &line : next()) {
      if (line == "..some messages lost..") {
        lost = true;
        continue;
      }
      const int n = std::atoi(line.c_str());
      ASSERT_EQ(line.substr(0, line.find(' ')), std::to_string(n)) << line;
      ASSERT_GT(n, last) << line;
      if (!lost) {
        ASSERT_EQ(n, last + 1) << "passed over without a lost report: " << line;
      }
      last = n;
      lost = false;
    }
  }
  EXPECT_EQ(last, 19999);
}

}  // namespace
