// Channel attributes and this process's channel handles.
#include <pthread.h>

#include <cstring>

#include <zil/zil_ipc.h>
#include <zil/zil_vchunk.h>

#include "ipc_int.h"
#include "zil_testing.h"

namespace {

// Checks the channel code from three sides: the attribute block's defaults and validation, the
// table that turns handles into this process's contexts, and the shared heap for large messages. A
// handle carries the context's index in its low 16 bits and a generation in the high 16, and the
// table tests rely on that split. They take, lock and release contexts on a small private table,
// unlocking by hand what lock() returns held.
constexpr uint32_t kInvalid = 0xA0000016u;

TEST(ChanAttr, ServerDefaults) {
  zil_ipc_attr attr;
  // The 0x5a fill makes a field that the init forgets show up as garbage instead of passing for a
  // zero.
  std::memset(&attr, 0x5a, sizeof attr);
  ASSERT_EQ(zil_ipc_attr_init(&attr, ZIL_IPC_ROLE_SERVER), 0u);
  EXPECT_EQ(attr.mode, 1u);
  EXPECT_EQ(attr.reserved1, 1u);
  EXPECT_EQ(attr.role, 1u);
  EXPECT_EQ(attr.ext_cs, 0u);
  EXPECT_EQ(attr.max_clients, 1u);
  EXPECT_EQ(attr.max_msg_count, 128u);
  EXPECT_EQ(attr.overflow_count, 0u);
  EXPECT_EQ(attr.low_water_pct, 30u);
  EXPECT_EQ(attr.high_water_pct, 70u);
  EXPECT_EQ(attr.inline_size, 128u);
  EXPECT_EQ(attr.heap_size, 0u);
  EXPECT_EQ(attr.reserved48, 8u);
  EXPECT_EQ(attr.app_id, 0u);
  EXPECT_EQ(attr.close_flags, 0u);
  // The OR is zero only if each of the fields is zero, so one check covers them all.
  EXPECT_EQ(attr.reserved52[0] | attr.reserved52[1] | attr.copied | attr.fc_pct_disabled, 0u);
  EXPECT_EQ(zil_ipc_attr_is_valid(&attr), 0u);
  EXPECT_EQ(zil_ipc_attr_init(nullptr, 0), kInvalid);

  zil_ipc_send_attr send;
  std::memset(&send, 0x5a, sizeof send);
  ASSERT_EQ(zil_ipc_send_attr_init(&send), 0u);
  EXPECT_EQ(send.dest | send.reserved | send.timeout_ms | send.priority, 0u);
  EXPECT_EQ(zil_ipc_send_attr_init(nullptr), kInvalid);
}

// Starts from valid client attributes and changes one thing per row. The last row spoils eight
// other fields at once and still expects 0, so a pass here does not mean the channel can be
// opened: zil_ipc_open refuses, for instance, an overflow count of 7 that passes here.
TEST(ChanAttr, IsValidLooksAtFourFieldsOnly) {
  struct Case {
    const char *what;
    void (*set)(zil_ipc_attr *);
    uint32_t want;
  } cases[] = {
      {"mode 0", [](zil_ipc_attr *a) { a->mode = 0; }, kInvalid},
      {"mode 4", [](zil_ipc_attr *a) { a->mode = 4; }, kInvalid},
      {"mode 3", [](zil_ipc_attr *a) { a->mode = 3; }, 0},
      {"reserved1 3", [](zil_ipc_attr *a) { a->reserved1 = 3; }, kInvalid},
      {"reserved1 2", [](zil_ipc_attr *a) { a->reserved1 = 2; }, 0},
      {"role 2", [](zil_ipc_attr *a) { a->role = 2; }, kInvalid},
      {"close flags 2", [](zil_ipc_attr *a) { a->close_flags = 2; }, kInvalid},
      {"the rest out of bounds", [](zil_ipc_attr *a) {
         a->max_clients = 99;
         a->max_msg_count = 1;
         a->overflow_count = 7;
         a->low_water_pct = 90;
         a->high_water_pct = 200;
         a->inline_size = 1u << 20;
         a->heap_size = ~0u;
         a->ext_cs = 5;
       }, 0},
  };
  for (const Case &c : cases) {
    zil_ipc_attr attr;
    // The attributes are set up anew for each row, so one row's bad value cannot decide the next
    // row's result.
    zil_ipc_attr_init(&attr, ZIL_IPC_ROLE_CLIENT);
    c.set(&attr);
    EXPECT_EQ(zil_ipc_attr_is_valid(&attr), c.want) << c.what;
  }
  EXPECT_EQ(zil_ipc_attr_is_valid(nullptr), kInvalid);
}

TEST(ChanHandle, NothingResolvesBeforeAnyOpen) {
  // 0x1002F is generation 1 with index 47, the last of the 48 contexts, and 0x10030 is index 48,
  // the first one beyond them.
  for (ipch h : {0u, 1u, 0x10000u, 0x1002Fu, 0x10030u, 0xFFFFFFFFu})
    EXPECT_EQ(zil_lock_ipc_from_handle(h), nullptr) << h;
  // Unlocking null has to be harmless, since null is what a failed lookup returns.
  zil_ipc_unlock(nullptr);
}

// A table of the contexts behind ipch, as the channel open uses it.
class ContextTableTest : public testing::Test {
 protected:
  // Four contexts are enough to reach the full table with a handful of takes.
  static constexpr uint32_t kN = 4;
  void SetUp() override {
    // The clearing comes before the mutexes are initialised, because it would wipe them
    // afterwards.
    std::memset(static_cast<void *>(ctx_), 0, sizeof ctx_);
    for (auto &c : ctx_) pthread_mutex_init(&c.mutex, nullptr);
    table_.attach(ctx_);
  }
  void TearDown() override {
    // Destroying a locked mutex is undefined in POSIX, so a test must have unlocked whatever
    // lock() gave it.
    for (auto &c : ctx_) pthread_mutex_destroy(&c.mutex);
  }
  zil_ipc_proc_ctx ctx_[kN];
  zil::ipc::ContextTable<kN> table_;
};

TEST_F(ContextTableTest, StaleHandleOfAReusedContextNoLongerResolves) {
  zil_ipc_proc_ctx *first = table_.take();
  ASSERT_EQ(first, &ctx_[0]);
  const ipch old = first->handle.load();
  // Index 0 leaves the low half zero, so only the nonzero generation keeps this handle from being
  // 0, the value that means no handle.
  EXPECT_EQ(old & 0xFFFFu, 0u);
  EXPECT_NE(old >> 16, 0u);
  zil_ipc_proc_ctx *locked = table_.lock(old);
  ASSERT_EQ(locked, first);
  EXPECT_EQ(pthread_mutex_trylock(&first->mutex), EBUSY);  // returned held
  pthread_mutex_unlock(&first->mutex);

  table_.release(first);
  EXPECT_EQ(table_.lock(old), nullptr);
  zil_ipc_proc_ctx *again = table_.take();
  ASSERT_EQ(again, first);
  // The same context has the same index, so the two handles can differ only in their generation.
  EXPECT_NE(again->handle.load(), old);
  EXPECT_EQ(table_.lock(old), nullptr);
  ASSERT_EQ(table_.lock(again->handle.load()), again);
  pthread_mutex_unlock(&again->mutex);
}

TEST_F(ContextTableTest, FullTableAndMalformedHandles) {
  // A fresh table hands its contexts out in index order.
  for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(table_.take(), &ctx_[i]);
  EXPECT_EQ(table_.take(), nullptr);
  const ipch h = ctx_[2].handle.load();
  EXPECT_EQ(table_.lock(0), nullptr);
  // The generation is kept valid here, so the refusal can come only from the index 4.
  EXPECT_EQ(table_.lock((h & 0xFFFF0000u) | kN), nullptr);  // index beyond the table
  EXPECT_EQ(table_.lock(h + 0x10000u), nullptr);            // another generation
}

TEST_F(ContextTableTest, GenerationSkipsZero) {
  // 0x10002 rounds take the same context more often than a 16-bit generation has values. The count
  // therefore wraps at least once wherever it began, and a generation of 0 would show up if it
  // were not skipped.
  for (uint32_t i = 0; i < 0x10000u + 2; ++i) {
    zil_ipc_proc_ctx *c = table_.take();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->handle.load() >> 16, 0u) << i;
    table_.release(c);
  }
}

// The large-data heap of a channel: "<name>.heap", one unit per inline
// message and a byte.
// The heap traces its reclaims into a buffer the process keeps.
ZIL_TEST_SUITE_KEEPS(ChanHeap, zil::test::mem_bit(ZIL_MEM_ZDT));

TEST(ChanHeap, LargeDataHeapIsTheChannelsSharedHeap) {
  uint32_t heap = 0;
  // An inline size of 128 gives units of 129 bytes, which is why the create by name below has to
  // pass 129.
  ASSERT_EQ(zil_ipc_init_large_data_heap("chan", 128, 64 * 1024, &heap), 0u);
  void *block = zil_mem_vchunk_malloc(heap, 100);
  ASSERT_NE(block, nullptr);
  uint32_t again = 0;
  ASSERT_EQ(zil_mem_vchunk_shm_create("chan.heap", 129, 64 * 1024, 1, &again), 0u);
  EXPECT_EQ(again, heap);
  // The refusal has to leave the handle in again as it was, because the next line closes the heap
  // through it.
  EXPECT_EQ(zil_mem_vchunk_shm_create("chan.heap", 300, 64 * 1024, 1, &again), 22u);  // another unit
  EXPECT_EQ(zil_mem_vchunk_close(&again), 0u);
  // The block is freed after the first of two closes, so the heap has to stay usable until its
  // second opener closes it too.
  EXPECT_EQ(zil_mem_vchunk_free(heap, block), 0u);
  EXPECT_EQ(zil_mem_vchunk_close(&heap), 0u);
  EXPECT_EQ(zil_ipc_init_large_data_heap(nullptr, 128, 4096, &heap), 22u);
  EXPECT_EQ(zil_ipc_init_large_data_heap("a-channel-name-of-more-than-32-chars", 128, 4096, &heap), 22u);
}

}  // namespace
