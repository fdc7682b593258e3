// Signal endpoints on their own: the signal thread without a dispatch
// instance, signals that are already pending or aimed at a closed block,
// and a destroy whose thread does not answer.
#include <zil/zil_ipc.h>

#include <atomic>

#include "ipc_int.h"
#include "zil_testing.h"

namespace {

using zil::test::Latch;
using zil::test::Signal;

struct Inline {
  zil_sep_shm block{};
  zil_sep sep{};
  zil_sep_shm *word = nullptr;
  Signal signal;
  uint32_t taken = 0;   // bits the handler took
  int calls = 0;
  Latch *hold = nullptr;  // when set, the handler blocks on it
  Latch entered;
};

void take_bits(zdmh dm, void *data, uint64_t) {
  auto *t = static_cast<Inline *>(data);
  EXPECT_EQ(dm, 0u) << "no dispatch instance: the signal thread runs the handler";
  t->entered.open();
  if (t->hold) t->hold->wait();
  const uint32_t bits = zil_sep_get_signals(&t->block);
  t->signal.update([&] {
    t->taken |= bits;
    ++t->calls;
  });
}

TEST(IpcSep, InlineHandlerTakesTheSignalledBits) {
  Inline t;
  ASSERT_EQ(zil_sep_shm_init_once(&t.block), 0u);
  EXPECT_EQ(zil_sep_signal(&t.word, 0x1), 0u) << "no block yet";
  zil_sep_shm *closed = &t.block;
  EXPECT_EQ(zil_sep_signal(&closed, 0x1), 0u);
  EXPECT_EQ(t.block.pending, 0u) << "a block that is not live takes no bits";
  EXPECT_EQ(zil_sep_open(&t.sep, &closed, &t.block), 11u);

  ASSERT_EQ(zil_sep_init(3, &t.sep, &t.word, &t.block, 0, take_bits, &t), 0u);
  EXPECT_EQ(t.word, &t.block);
  EXPECT_EQ(t.block.state, 0xAAAAu);
  zil_sep_shm *peer = nullptr;
  EXPECT_EQ(zil_sep_open(&t.sep, &peer, &t.block), 0u);
  EXPECT_EQ(peer, &t.block);
  ASSERT_EQ(zil_sep_signal(&peer, 0x4001), 0u);
  ASSERT_TRUE(t.signal.wait([&] { return t.taken == 0x4001u; }));
  ASSERT_EQ(zil_sep_signal(&peer, 0x100), 0u);
  ASSERT_TRUE(t.signal.wait([&] { return t.taken == 0x4101u; }));
  zil_sep_close(&t.sep, &peer);
  EXPECT_EQ(peer, nullptr);
  zil_sep_destroy(&t.sep);
  EXPECT_EQ(t.block.state, 0u);
  EXPECT_EQ(t.word, nullptr);
  EXPECT_EQ(zil_sep_get_signals(nullptr), 0u);
}

TEST(IpcSep, PendingBitsAreNotSignalledAgain) {
  Inline t;
  Latch hold;
  t.hold = &hold;
  ASSERT_EQ(zil_sep_shm_init_once(&t.block), 0u);
  ASSERT_EQ(zil_sep_init(1, &t.sep, &t.word, &t.block, 0, take_bits, &t), 0u);
  ASSERT_EQ(zil_sep_signal(&t.word, 0x1), 0u);
  ASSERT_TRUE(t.entered.wait());
  // The handler is held before it takes the bits: these add nothing new.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(zil_sep_signal(&t.word, 0x1), 0u);
  hold.open();
  ASSERT_TRUE(t.signal.wait([&] { return t.calls >= 1; }));
  zil_sep_destroy(&t.sep);
  EXPECT_EQ(t.calls, 1) << "one handler call served every signal";
}

TEST(IpcSep, DestroyGivesUpOnAStuckThreadAndKeepsItsRecord) {
  Inline t;
  Latch hold;
  t.hold = &hold;
  ASSERT_EQ(zil_sep_shm_init_once(&t.block), 0u);
  ASSERT_EQ(zil_sep_init(2, &t.sep, &t.word, &t.block, 0, take_bits, &t), 0u);
  ASSERT_EQ(zil_sep_signal(&t.word, 0x8000), 0u);
  ASSERT_TRUE(t.entered.wait());
  zil_sep_destroy(&t.sep);  // returns although the thread is still in the handler
  EXPECT_EQ(t.block.state, 0u);
  hold.open();
  // The thread leaves on its own; the memory balance waits for its record.
  ASSERT_TRUE(t.signal.wait([&] { return t.calls == 1; }));
}

ZIL_TEST_SUITE_KEEPS(IpcSep, zil::test::mem_bit(ZIL_MEM_ZDT));

}  // namespace
