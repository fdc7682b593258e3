// Control operations: clear, pause, one-shot mode, attributes, resize (also
// from another process and while another process writes), and a control
// flag left by a process that died.
#include <zil/zil_dt.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dt_ring_view.h"
#include "zil_testing.h"

namespace {

using zil::test::RingView;
using zil::test::trace;
namespace off = zil::test::dt_off;

// Exercises the control operations on one small buffer that the fixture makes for each test and
// destroys afterwards. Tests write records through the fixture's handle, apply an operation, and
// compare the attributes with raw header words read through a second mapping. A resize replaces
// the segment under the same name, so handles have to move over while a RingView opened earlier
// keeps showing the old one. The later tests fork: the child resizes or writes on its own, leaves
// with _exit and a code for the step that failed, and the parent checks that code before it looks
// at the segment.
uint32_t names_fn(const char (*names)[128], uint32_t count, void *arg) {
  auto *out = static_cast<std::vector<std::string> *>(arg);
  for (uint32_t i = 0; i < count; ++i) out->emplace_back(names[i]);
  return 0;
}

std::vector<std::string> registry_names() {
  std::vector<std::string> names;
  zil_dt_buffer_get_names(names_fn, &names);
  return names;
}

using zil::test::verdict;

class DtControl : public zil::test::MemoryBalance {
 protected:
  void SetUp() override {
    MemoryBalance::SetUp();
    ASSERT_EQ(zil_dt_buffer_init(&buffer_, "c", 0, 1000), 0u);
    // This view stays on the segment that exists now. After a resize it shows the replaced one,
    // and a test needs a new RingView to see the current one.
    view_ = std::make_unique<RingView>("c");
  }
  void TearDown() override {
    // The view goes first, then the buffer, and the base class last, once the fixture holds
    // nothing of its own.
    view_.reset();
    EXPECT_EQ(zil_dt_buffer_destroy(&buffer_), 0u);
    MemoryBalance::TearDown();
  }
  zil_dt_buffer_attr attr() {
    zil_dt_buffer_attr a{};
    EXPECT_EQ(zil_dt_buffer_get_attr(buffer_, &a), 0u);
    return a;
  }
  uint32_t write(int value) { return trace(buffer_, &site_, "%d", value); }

  zil_dt_buffer_hdl *buffer_ = nullptr;
  std::unique_ptr<RingView> view_;
  // One site serves all writes of a test; the first trace call turns it from new into a registered
  // id.
  zil_dt_tp_id site_ = ZIL_DT_TP_ID_NEW;
};

TEST_F(DtControl, ClearRestartsCountersAndHidesOlderRecords) {
  // Each record fits one block, so 130 writes go once round the 128 blocks and overwrite two. That
  // makes the wrap count nonzero before the clear has to reset it.
  for (int i = 0; i < 130; ++i) ASSERT_EQ(write(i), 0u);
  zil_dt_tp_id bad = ZIL_DT_TP_ID_NEW;
  // This format is refused, so the call counts as dropped and not as written.
  trace(buffer_, &bad, "%f");
  zil_dt_buffer_attr a = attr();
  EXPECT_STREQ(a.name, "c");
  EXPECT_EQ(a.first_size, 1000u);
  EXPECT_EQ(a.size, 1000u);
  EXPECT_EQ(a.written, 130u);
  EXPECT_EQ(a.dropped, 1u);
  EXPECT_EQ(a.paused + a.one_shot + a.one_shot_full, 0u);

  ASSERT_EQ(zil_dt_buffer_clear(buffer_), 0u);
  a = attr();
  EXPECT_EQ(a.written, 0u);
  EXPECT_EQ(a.dropped, 0u);
  EXPECT_EQ(view_->word(off::kWraps), 0u);
  // Every record in the ring is not newer than the last clear.
  const uint64_t clear = uint64_t{a.clear_sec} * 1000000000u + a.clear_nsec;
  for (const auto &r : view_->committed())
    EXPECT_LE(uint64_t{r.sec} * 1000000000u + r.nsec, clear);
  // The blocks are not touched.
  EXPECT_EQ(view_->committed().size(), 128u);
}

TEST_F(DtControl, WrittenCountCarriesIntoItsHighWord) {
  // One below the overflow of the low word: the next write turns it to 0 and has to carry 1 into
  // the high word.
  view_->set_word(off::kWrittenLo, 0xFFFFFFFF);
  ASSERT_EQ(write(1), 0u);
  EXPECT_EQ(attr().written, 0x100000000ull);
  EXPECT_EQ(view_->word(off::kWrittenHi), 1u);
}

TEST_F(DtControl, PauseWritesAndCountsNothing) {
  ASSERT_EQ(write(1), 0u);
  ASSERT_EQ(zil_dt_buffer_pause(buffer_), 0u);
  EXPECT_EQ(attr().paused, 1u);
  const uint32_t cursor = view_->word(off::kCursor);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(write(i), 0u);
  EXPECT_EQ(view_->word(off::kCursor), cursor);
  EXPECT_EQ(attr().written, 1u);
  EXPECT_EQ(attr().dropped, 0u);
  ASSERT_EQ(zil_dt_buffer_unpause(buffer_), 0u);
  ASSERT_EQ(write(7), 0u);
  // One block before the pause and one after it: the five calls in between took no space.
  EXPECT_EQ(view_->cursor_block(), 2u);
  EXPECT_EQ(attr().written, 2u);
}

TEST_F(DtControl, OneShotKeepsOneRoundOfTheRing) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(write(i), 0u);
  ASSERT_EQ(zil_dt_buffer_set_one_shot_mode(buffer_), 0u);
  // The cursor word holds the block number above the low 12 bits and the lap in them. Ten
  // one-block records put it at block 10 of lap 0, and the round ends on reaching block 10 again.
  EXPECT_EQ(view_->word(off::kStopCursor), 10u << 12);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(write(100 + i), 0u);
  EXPECT_EQ(attr().written, 128u);
  // The ring is full now, but only the next call that finds no room sets the flag.
  EXPECT_EQ(attr().one_shot_full, 0u);
  EXPECT_EQ(write(999), 0u);  // the round is over: not written, not dropped
  zil_dt_buffer_attr a = attr();
  EXPECT_EQ(a.one_shot, 1u);
  EXPECT_EQ(a.one_shot_full, 1u);
  EXPECT_EQ(a.written, 128u);
  EXPECT_EQ(a.dropped, 0u);
  const uint32_t cursor = view_->word(off::kCursor);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(write(i), 0u);
  // Once the round is marked full, further calls leave the cursor where it is.
  EXPECT_EQ(view_->word(off::kCursor), cursor);

  // A clear starts a new round from the cursor.
  ASSERT_EQ(zil_dt_buffer_clear(buffer_), 0u);
  EXPECT_EQ(attr().one_shot_full, 0u);
  ASSERT_EQ(write(1), 0u);
  EXPECT_EQ(attr().written, 1u);
  // Leaving one-shot mode writes on, round after round.
  ASSERT_EQ(zil_dt_buffer_unset_one_shot_mode(buffer_), 0u);
  // 300 records are more than two rounds of 128, so a stop left over from one-shot mode would show
  // in the count: 1 from before plus 300.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(write(i), 0u);
  EXPECT_EQ(attr().written, 301u);
  EXPECT_EQ(attr().one_shot, 0u);
}

TEST_F(DtControl, OneShotRoundEndsAcrossTheLapWrap) {
  // The round starts at lap 4095: lap numbers compare modulo 4096.
  view_->set_word(off::kCursor, (100u << 12) | 0xFFF);
  ASSERT_EQ(zil_dt_buffer_set_one_shot_mode(buffer_), 0u);
  // From block 100, 28 writes finish lap 4095 and 100 more fill blocks 0 to 99 of lap 0. The
  // cursor is back at block 100, and a plain comparison of lap 0 with 4095 would take it for far
  // behind the stop.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(write(i), 0u);
  EXPECT_EQ(view_->cursor_lap(), 0u);
  EXPECT_EQ(write(1000), 0u);
  EXPECT_EQ(attr().written, 128u);
  EXPECT_EQ(attr().one_shot_full, 1u);
}

TEST_F(DtControl, ControlFlagOfADeadProcessBlocksOnlyControlOperations) {
  view_->set_word(off::kFlags, 1);  // left behind by a process that died in a control operation
  zil_dt_buffer_attr a{};
  EXPECT_EQ(zil_dt_buffer_get_attr(buffer_, &a), uint32_t{EAGAIN});
  EXPECT_EQ(zil_dt_buffer_clear(buffer_), uint32_t{EAGAIN});
  EXPECT_EQ(zil_dt_buffer_pause(buffer_), uint32_t{EAGAIN});
  EXPECT_EQ(zil_dt_buffer_set_one_shot_mode(buffer_), uint32_t{EAGAIN});
  EXPECT_EQ(zil_dt_buffer_resize(buffer_, 0, 0x50000), uint32_t{EAGAIN});
  // The refused operations must not take over or clear a flag they did not set.
  EXPECT_EQ(view_->word(off::kFlags), 1u);  // nothing changed
  EXPECT_EQ(write(1), 0u);                  // trace calls go on
  EXPECT_EQ(view_->word(off::kWrittenLo), 1u);
  // The test set the flag by hand, so it takes it back before TearDown destroys the buffer.
  view_->set_word(off::kFlags, 0);
}

TEST_F(DtControl, RefusesNullAndDamagedSegments) {
  zil_dt_buffer_attr a{};
  EXPECT_EQ(zil_dt_buffer_get_attr(nullptr, &a), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_get_attr(buffer_, nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_clear(nullptr), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_resize(nullptr, 0, 1000), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_resize(buffer_, 0, 0), uint32_t{EINVAL});
  EXPECT_EQ(zil_dt_buffer_resize(buffer_, 0, 64 * 0x100000 + 1), uint32_t{EINVAL});
  // A handle that is already attached reports damage as EFAULT, and works again once the word is
  // restored.
  view_->set_word(off::kMagic, 0);
  EXPECT_EQ(zil_dt_buffer_clear(buffer_), uint32_t{EFAULT});
  view_->set_word(off::kMagic, 0xC004CAFE);
  EXPECT_EQ(zil_dt_buffer_clear(buffer_), 0u);
}

TEST_F(DtControl, ResizeToTheSameSizeChangesNothing) {
  ASSERT_EQ(write(1), 0u);
  EXPECT_EQ(zil_dt_buffer_resize(buffer_, 0, 1000), 0u);
  // Neither the control flag (1) nor the replaced mark (2) is left, so the same segment stays in
  // use.
  EXPECT_EQ(view_->word(off::kFlags), 0u);
  EXPECT_EQ(attr().written, 1u);
}

TEST_F(DtControl, OtherProcessWritesToTheResizedSegment) {
  ASSERT_EQ(zil_dt_buffer_set_level(buffer_, 6), 0u);
  ASSERT_EQ(write(1), 0u);
  const pid_t pid = fork();
  // The child leaves with _exit in every branch; returning would run the fixture's TearDown there
  // and destroy the buffer under the parent.
  if (pid == 0) {
    zil_dt_buffer_hdl *mine = nullptr;
    if (zil_dt_buffer_open(&mine, "c") != 0) _exit(1);
    if (zil_dt_buffer_resize(mine, 0, 0x50000) != 0) _exit(2);
    _exit(zil_dt_buffer_close(&mine) == 0 ? 0 : 3);
  }
  ASSERT_EQ(verdict(pid), 0);
  EXPECT_EQ(view_->word(off::kFlags) & 2, 2u);  // the old segment is marked replaced

  ASSERT_EQ(write(2), 0u);  // this handle moves to the new segment first
  // The fixture's view still shows the old segment, so the new one is opened by name.
  RingView fresh("c");
  ASSERT_EQ(fresh.open_rc(), 0u);
  EXPECT_EQ(fresh.blocks(), 5120u);
  const auto records = fresh.committed();
  ASSERT_EQ(records.size(), 1u);  // the old records are not carried over
  EXPECT_EQ(records[0].pid, static_cast<uint32_t>(getpid()));
  zil_dt_buffer_attr a = attr();
  EXPECT_EQ(a.size, 0x50000u);
  // A resize changes the current size but keeps the first one, and the level set before it carries
  // over as well.
  EXPECT_EQ(a.first_size, 1000u);
  uint32_t level = 0;
  EXPECT_EQ(zil_dt_buffer_get_level(buffer_, &level), 0u);
  EXPECT_EQ(level, 6u);
  EXPECT_EQ(registry_names(), std::vector<std::string>{"c"});
}

TEST_F(DtControl, WritesRacingResizesInAnotherProcessLandInTheCurrentSegment) {
  int go[2], stop[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(stop), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    zil_dt_buffer_hdl *mine = nullptr;
    zil_dt_tp_id site = ZIL_DT_TP_ID_NEW, last = ZIL_DT_TP_ID_NEW;
    if (zil_dt_buffer_open(&mine, "c") != 0) _exit(1);
    char byte = 1;
    if (::write(go[1], &byte, 1) != 1) _exit(2);
    // The child drops its own copy of the write end; otherwise the parent's close would never show
    // up as end of file.
    close(stop[1]);
    // Write until the parent closes the pipe.
    struct timeval zero = {0, 0};
    for (uint32_t i = 0;; ++i) {
      // A call that meets the name between a resize's unlink and its new
      // segment loses its message (2); it must not fail in any other way.
      const uint32_t rc = trace(mine, &site, "child %u", i);
      if (rc != 0 && rc != ENOENT) _exit(3);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(stop[0], &fds);
      // Linux select may change the timeout, so it is set to zero again for each poll.
      zero = {0, 0};
      // End of file counts as readable, so a positive result means that the parent has closed the
      // pipe.
      if (select(stop[0] + 1, &fds, nullptr, nullptr, &zero) > 0) break;
    }
    // The parent closes the pipe after its last resize, so no name is missing any more and even
    // ENOENT is a failure here.
    if (trace(mine, &last, "last %u", 7u) != 0) _exit(4);
    _exit(zil_dt_buffer_close(&mine) == 0 ? 0 : 5);
  }
  char byte = 0;
  // Waits until the child has opened the buffer, so that the resizes meet a process attached to
  // the old segment.
  ASSERT_EQ(read(go[0], &byte, 1), 1);
  // Each size differs from the one before, since a resize to the same size would do nothing.
  const uint32_t sizes[] = {0x50000, 4096, 0x20000, 8192, 0x50000};
  for (uint32_t size : sizes) {
    uint32_t rc;
    // EAGAIN means that the control flag is taken, so the resize is tried again; other codes end
    // the loop.
    while ((rc = zil_dt_buffer_resize(buffer_, 0, size)) == EAGAIN) {
    }
    ASSERT_EQ(rc, 0u);
  }
  close(stop[1]);
  ASSERT_EQ(verdict(pid), 0);
  RingView current("c");
  ASSERT_EQ(current.open_rc(), 0u);
  EXPECT_EQ(current.blocks(), 5120u);
  bool found = false;
  for (const auto &r : current.committed()) found |= r.pid == static_cast<uint32_t>(pid) && r.length == 4 && r.data[0] == 7;
  EXPECT_TRUE(found);
  EXPECT_EQ(registry_names(), std::vector<std::string>{"c"});
  close(go[0]);
  close(go[1]);
  close(stop[0]);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(DtControl, FailedResizeKeepsTheBufferNamedAndRegistered) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not fit the sanitizers' shadow memory";
  ASSERT_EQ(write(41), 0u);
  const pid_t pid = fork();
  if (pid == 0) {
    // Room for a small segment, not for the largest ring (71 MB).
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(1);
    fclose(statm);
    // The address space in use plus 16 MiB: a ring of 128 blocks still fits, the largest one does
    // not. The limit is set in the child only, so the parent can open views freely.
    const rlim_t limit = static_cast<rlim_t>(pages) * getpagesize() + (16u << 20);
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    if (zil_dt_buffer_resize(buffer_, 0, 64 * 0x100000) != ENOMEM) _exit(3);
    // After the failed resize the same handle has to write on, into the segment that the name
    // leads to.
    if (write(42) != 0) _exit(4);
    _exit(0);
  }
  ASSERT_EQ(verdict(pid), 0);
  EXPECT_EQ(registry_names(), std::vector<std::string>{"c"});
  RingView current("c");
  ASSERT_EQ(current.open_rc(), 0u);
  EXPECT_EQ(current.blocks(), 128u);
  // The restored segment holds the old records and the child's later one.
  const auto records = current.committed();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data[0], 41);
  EXPECT_EQ(records[1].data[0], 42);
}

}  // namespace
