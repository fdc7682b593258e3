// Message rings: every slot transition, the position invariants of ring 0
// and ring k under a random sequence, dumps, concurrent consumers and a
// second process on the same rings.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zil/zil_ring.h>

#include "ring_int.h"
#include "zil_testing.h"

namespace {

// kEmpty is an ordinary answer rather than a fault: consume gives it when there is no message or a
// head insertion is in progress, and the reclaim calls when they find no slot.
constexpr uint32_t kNoRoom = 0xA000001Cu, kFrozen = 0xA0000020u, kInvalid = 0xA0000016u;
constexpr uint32_t kEmpty = 0x8000000Bu, kExists = 0xA0000011u;

// In C++ the remainder keeps the sign of v, so the size is added before a second remainder: for
// size 8, -3 gives -3, then 5. This lets the checks subtract positions that have wrapped around.
uint32_t mod(int64_t v, uint32_t size) { return static_cast<uint32_t>(((v % size) + size) % size); }

// A channel is one set of slots that belongs to ring 0, with an index array per ring that names
// slots by number. A slot is Free in ring 0's pool, Allocated and held by a sender, or queued in
// one ring as Produced and then Consumed. The helpers compare the shared positions, the counters
// and the slot headers with one another, so a transition that updates only some of them is caught.
class RingTest : public zil::test::FamilyMemoryBalance {
 protected:
  // Ring 0 (the slots) and ring 1 of a channel of size slots.
  void open(uint16_t size, uint16_t slot_size = 16) {
    // Ring 0 comes first because ring 1 takes its slots from it and is opened with it as owner.
    ASSERT_EQ(zil_ring_open("chan.0", 0, size, slot_size, nullptr, &r0_), 0u);
    ASSERT_EQ(zil_ring_open("chan.1", 1, size, slot_size, r0_, &r1_), 0u);
  }
  void TearDown() override {
    // Ring 1 goes before the ring it depends on. The names are destroyed afterwards, so the next
    // test starts with new rings, and the base class takes its memory balance last, when all of
    // this has been released.
    zil_ring_close(&r1_);
    zil_ring_close(&r0_);
    zil_ring_destroy("chan.0");
    zil_ring_destroy("chan.1");
    FamilyMemoryBalance::TearDown();
  }

  // Slots lie stride bytes apart, which is more than the control block, so plain array indexing on
  // the control block type would miss them. n is not checked and must be below the ring's size.
  zil_ring_msg_cb *slot(uint32_t n) {
    return reinterpret_cast<zil_ring_msg_cb *>(r0_->slots + n * r0_->stride);
  }
  // Besides the position, the word c can carry kConsumeBusy; only the low 16 bits take part in
  // position arithmetic.
  static uint32_t pos(const uint32_t &word) { return word & 0xFFFFu; }

  // The positions of one ring: [F, C) consumed, [C, P) produced, each entry
  // naming a slot in that state, queued in this ring at that position.
  void check_queued(zil_ring_ctx *r) {
    const zil_ring_shm_ctx *h = r->hdr;
    const uint32_t size = r->size, f = h->f, c = pos(h->c), p = h->p;
    // Both sides are taken modulo size because a full stretch looks like an empty one: with 8
    // consumed in a ring of 8, C equals F, and 8 % 8 is 0 as well.
    ASSERT_EQ(mod(int64_t{c} - f, size), h->consumed % size);
    ASSERT_EQ(mod(int64_t{p} - c, size), h->produced % size);
    // The walk starts at the oldest entry and covers the consumed stretch first, then the produced
    // one, so i alone tells which state is due, while at wraps at the end of the array.
    for (uint32_t i = 0, at = f; i < h->consumed + h->produced; ++i, at = (at + 1) % size) {
      const zil_ring_msg_cb *cb = slot(r->index[at]);
      ASSERT_EQ(cb->state, i < h->consumed ? ZIL_RING_CONSUMED : ZIL_RING_PRODUCED) << "at " << at;
      ASSERT_EQ(cb->ring, r->num);
      // The slot also records its own position, so index array and slot must name each other;
      // whatever moves an entry has to update both.
      ASSERT_EQ(cb->ring_index, at);
    }
  }

  // Ring 0: A + free count = F, its pool entries are Free slots, and [P, A)
  // is exactly as long as the number of slots elsewhere.
  void check_ring0(uint32_t elsewhere) {
    check_queued(r0_);
    const zil_ring_shm_ctx *h = r0_->hdr;
    const uint32_t size = r0_->size;
    // The pool starts at A and ends where the consumed stretch starts. In a new ring of 8, A is 0
    // and 0 + 8 wraps to F = 0; after two allocations A is 2 and 2 + 6 still gives 0.
    ASSERT_EQ((h->a + h->free_count) % size, h->f);
    for (uint32_t i = 0, at = h->a; i < h->free_count; ++i, at = (at + 1) % size) {
      ASSERT_EQ(slot(r0_->index[at])->state, ZIL_RING_FREE);
      ASSERT_EQ(slot(r0_->index[at])->ring_index, at);
    }
    // Position differences cannot tell 0 from size, so this count settles it: with every slot of 8
    // allocated, A - P is 0 just as with none.
    ASSERT_EQ(size - h->free_count - h->consumed - h->produced, elsewhere);
    ASSERT_EQ(mod(int64_t{h->a} - h->p, size), elsewhere % size);
  }

  zil_ring_ctx *r0_ = nullptr;
  zil_ring_ctx *r1_ = nullptr;
};

TEST_F(RingTest, NewRingZeroHoldsEverySlotInItsPool) {
  open(8);
  EXPECT_EQ(zil_ring_get_free_count(r0_), 8u);
  EXPECT_EQ(zil_ring_get_size(r1_), 8u);
  EXPECT_EQ(zil_ring_get_num(r1_), 1u);
  // Ring 1 has no pool of its own; its allocations draw on ring 0's.
  EXPECT_EQ(zil_ring_get_free_count(r1_), 0u);
  check_ring0(0);
}

TEST_F(RingTest, PoolRunsOutAndRefills) {
  open(8);
  zil_ring_msg_cb *cb[8], *extra;
  for (auto &c : cb) ASSERT_EQ(zil_ring_msg_alloc(r1_, &c), 0u);
  EXPECT_EQ(zil_ring_msg_alloc(r1_, &extra), kNoRoom);
  // All eight slots are in the hands of the sender, so none is in the pool or queued in ring 0.
  check_ring0(8);
  ASSERT_EQ(zil_ring_msg_free(r1_, cb[3]), 0u);  // Allocated, never produced: back to the pool
  EXPECT_EQ(cb[3]->state, ZIL_RING_FREE);
  check_ring0(7);
  ASSERT_EQ(zil_ring_msg_alloc(r1_, &extra), 0u);
  // The pool held just this one slot, so it is the only one that can come back.
  EXPECT_EQ(extra, cb[3]);
}

TEST_F(RingTest, SlotThroughEveryTransition) {
  open(8);
  zil_ring_msg_cb *cb, *got;
  ASSERT_EQ(zil_ring_msg_alloc(r0_, &cb), 0u);  // the server sends to client 1
  EXPECT_EQ(cb->state, ZIL_RING_ALLOCATED);
  EXPECT_EQ(cb->alloc_ring, 0u);
  // Kept to show that the handle survives a reply and dies with the free.
  const uint32_t handle = cb->msgh;
  ASSERT_EQ(zil_ring_msg_produce(r1_, cb), 0u);
  EXPECT_EQ(cb->state, ZIL_RING_PRODUCED);
  EXPECT_EQ(cb->ring, 1u);
  EXPECT_EQ(zil_ring_get_produced_count(r1_), 1u);
  ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
  EXPECT_EQ(got, cb);
  EXPECT_EQ(cb->state, ZIL_RING_CONSUMED);
  EXPECT_EQ(zil_ring_msg_consume(r1_, &got), kEmpty);
  // The client replies: the slot keeps its msgh and goes back to ring 0.
  ASSERT_EQ(zil_ring_msg_realloc(r1_, cb), 0u);
  EXPECT_EQ(cb->state, ZIL_RING_ALLOCATED);
  EXPECT_EQ(cb->msgh, handle);
  ASSERT_EQ(zil_ring_msg_produce(r0_, cb), 0u);
  ASSERT_EQ(zil_ring_msg_consume(r0_, &got), 0u);
  // The message is consumed in ring 0 but not freed yet; it counts in ring 0's own consumed
  // stretch and therefore not as elsewhere.
  check_ring0(0);
  ASSERT_EQ(zil_ring_msg_free(r0_, got), 0u);
  EXPECT_EQ(cb->state, ZIL_RING_FREE);
  EXPECT_EQ(zil_ring_msg_free(r0_, got), kInvalid);  // a second free changes nothing
  // Had the second free been carried out, the slot would stand in the pool twice and the count
  // would be 9.
  EXPECT_EQ(zil_ring_get_free_count(r0_), 8u);
  check_ring0(0);
  zil_ring_msg_cb *found;
  EXPECT_EQ(zil_ring_msg_handle_to_addr(r1_, handle, &found), kInvalid);
}

TEST_F(RingTest, ReallocatedSlotNoLongerAnswersItsOldHandle) {
  open(8);
  zil_ring_msg_cb *cb, *again, *found;
  for (int i = 0; i < 8; ++i) {  // cycle the pool so the same slot comes back
    ASSERT_EQ(zil_ring_msg_alloc(r1_, &cb), 0u);
    ASSERT_EQ(zil_ring_msg_free(r1_, cb), 0u);
  }
  ASSERT_EQ(zil_ring_msg_alloc(r1_, &cb), 0u);
  // The handle contains the slot number in its low bits, but the rest changes with a new
  // allocation, so an old handle does not reach the slot's next message.
  const uint32_t old = cb->msgh;
  ASSERT_EQ(zil_ring_msg_handle_to_addr(r1_, old, &found), 0u);
  EXPECT_EQ(found, cb);
  ASSERT_EQ(zil_ring_msg_free(r1_, cb), 0u);
  // A freed slot goes back into a pool of eight and need not be handed out at once, so the loop
  // allocates and frees until it turns up. On a match it stays allocated, with its new handle.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(zil_ring_msg_alloc(r1_, &again), 0u);
    if (again == cb) break;
    ASSERT_EQ(zil_ring_msg_free(r1_, again), 0u);
  }
  ASSERT_EQ(again, cb);
  EXPECT_NE(cb->msgh, old);
  EXPECT_EQ(zil_ring_msg_handle_to_addr(r1_, old, &found), kInvalid);
  EXPECT_EQ(zil_ring_msg_handle_to_addr(r1_, 0x10000u | 8u, &found), kInvalid);  // no such slot
}

TEST_F(RingTest, FrozenRingRefusesProducersAndOffersConsumedAgain) {
  open(8);
  zil_ring_msg_cb *cb[3], *got;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(zil_ring_msg_alloc(r0_, &cb[i]), 0u);
    ASSERT_EQ(zil_ring_msg_produce(r1_, cb[i]), 0u);
  }
  ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
  ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
  ASSERT_EQ(zil_ring_freeze(r1_), 0u);
  // The freeze takes the two consumed messages back to Produced: the counts go from 2 and 1 to 0
  // and 3, and C returns to F.
  EXPECT_EQ(zil_ring_get_consumed_count(r1_), 0u);
  EXPECT_EQ(zil_ring_get_produced_count(r1_), 3u);
  check_queued(r1_);
  zil_ring_msg_cb *fresh;
  ASSERT_EQ(zil_ring_msg_alloc(r0_, &fresh), 0u);
  // Refusal applies to the tail and the head alike, and the slot stays Allocated with its sender.
  EXPECT_EQ(zil_ring_msg_produce(r1_, fresh), kFrozen);
  EXPECT_EQ(zil_ring_msg_produce_at_head(r1_, fresh), kFrozen);
  // Consuming still works on a frozen ring and starts again with the oldest message, so the first
  // two are delivered a second time.
  for (auto *want : cb) {
    ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
    EXPECT_EQ(got, want);
  }
}

TEST_F(RingTest, RingOfAnEndpointHoldingEverySlotIsFull) {
  open(8);
  zil_ring_msg_cb *cb[8], *got;
  for (auto &c : cb) {
    ASSERT_EQ(zil_ring_msg_alloc(r0_, &c), 0u);
    ASSERT_EQ(zil_ring_msg_produce(r1_, c), 0u);
  }
  // A consumed message keeps its position until it is freed, so the ring still has 1 + 7 = 8
  // positions in use.
  ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
  // A slot that claims to be Allocated while every position is taken.
  cb[7]->state = ZIL_RING_ALLOCATED;
  // The forged state gets the slot past the check for Allocated, which would otherwise answer
  // kInvalid, so that the check for room is what refuses it.
  EXPECT_EQ(zil_ring_msg_produce(r1_, cb[7]), kNoRoom);
  EXPECT_EQ(zil_ring_msg_produce_at_head(r1_, cb[7]), kNoRoom);
  // The true state is put back because check_queued compares each queued slot's header with its
  // place in the ring.
  cb[7]->state = ZIL_RING_PRODUCED;
  check_queued(r1_);
}

TEST_F(RingTest, RefusesSlotsThatAreNotWhereTheCallExpects) {
  open(8);
  zil_ring_msg_cb *cb, *got;
  ASSERT_EQ(zil_ring_msg_alloc(r0_, &cb), 0u);
  // Eight bytes into a slot is inside the slot area but not a multiple of the stride from its
  // start.
  auto *inside = reinterpret_cast<zil_ring_msg_cb *>(reinterpret_cast<uint8_t *>(cb) + 8);
  EXPECT_EQ(zil_ring_msg_produce(r1_, inside), kInvalid);      // not the start of a slot
  EXPECT_EQ(zil_ring_msg_produce(r1_, cb + 1000), kInvalid);   // beyond the slot area
  EXPECT_EQ(zil_ring_msg_realloc(r1_, cb), kInvalid);          // not consumed
  ASSERT_EQ(zil_ring_msg_produce(r1_, cb), 0u);
  EXPECT_EQ(zil_ring_msg_produce(r1_, cb), kInvalid);          // produced twice
  ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
  // A free has to name the ring in which the message was consumed; otherwise the wrong ring's
  // positions and counts would change.
  EXPECT_EQ(zil_ring_msg_free(r0_, got), kInvalid);            // consumed in ring 1, not ring 0
  // A slot number out of range in the index array is not followed.
  r1_->index[r1_->hdr->f] = 999;
  zil_ring_msg_cb *reclaimed;
  EXPECT_EQ(zil_ring_msg_reclaim_consumed(r1_, &reclaimed), 0xA000000Eu);
  // The slot number is recovered from the address: its distance from the start of the slots
  // divided by the stride. The reclaim then succeeds, so the refused one had changed nothing.
  r1_->index[r1_->hdr->f] = static_cast<uint16_t>((reinterpret_cast<uint8_t *>(got) - r0_->slots) / r0_->stride);
  ASSERT_EQ(zil_ring_msg_reclaim_consumed(r1_, &reclaimed), 0u);
  EXPECT_EQ(reclaimed, got);
}

TEST_F(RingTest, ReopenMustMatchNumberSizeAndSlotSize) {
  open(8);
  // Each row differs from the existing ring 0 in just one value: the number, the size, or the slot
  // size.
  struct Case {
    uint16_t num, size, slot_size;
  } cases[] = {{2, 8, 16}, {0, 16, 16}, {0, 8, 32}};
  for (const Case &c : cases) {
    zil_ring_ctx *again = nullptr;
    EXPECT_EQ(zil_ring_open("chan.0", c.num, c.size, c.slot_size, nullptr, &again), kExists);
    EXPECT_EQ(again, nullptr);
  }
  zil_ring_ctx *same = nullptr;
  // A matching open joins the ring that exists: the pool still counts 8.
  ASSERT_EQ(zil_ring_open("chan.0", 0, 8, 16, nullptr, &same), 0u);
  EXPECT_EQ(zil_ring_get_free_count(same), 8u);
  // Closing this second context clears only the caller's pointer; r0_ stays open for the calls
  // below and for TearDown.
  zil_ring_close(&same);
  EXPECT_EQ(same, nullptr);
  zil_ring_ctx *r;
  // A ring shares its owner's slots, so 16 positions over an owner of 8 are refused.
  EXPECT_EQ(zil_ring_open("chan.9", 9, 16, 16, r0_, &r), kInvalid);  // owner of another size
  EXPECT_EQ(zil_ring_open("chan.9", 9, 0, 16, nullptr, &r), kInvalid);
}

TEST_F(RingTest, ReclaimFindsConsumedAndAllocatedSlots) {
  open(8);
  zil_ring_msg_cb *held, *sent, *got, *found;
  EXPECT_EQ(zil_ring_msg_reclaim_alloc(r1_, &found), kEmpty);
  EXPECT_EQ(zil_ring_msg_reclaim_consumed(r0_, &found), kEmpty);
  ASSERT_EQ(zil_ring_msg_alloc(r1_, &held), 0u);
  ASSERT_EQ(zil_ring_msg_alloc(r1_, &sent), 0u);
  ASSERT_EQ(zil_ring_msg_produce(r0_, sent), 0u);
  ASSERT_EQ(zil_ring_msg_consume(r0_, &got), 0u);
  // Ring 1 allocated both slots, but sent has moved on to Consumed in ring 0, so held is the only
  // one still Allocated.
  ASSERT_EQ(zil_ring_msg_reclaim_alloc(r1_, &found), 0u);
  EXPECT_EQ(found, held);
  ASSERT_EQ(zil_ring_msg_reclaim_consumed(r0_, &found), 0u);
  EXPECT_EQ(found, sent);
}

TEST_F(RingTest, ReclaimOfAllocatedSlotsTakesRepliesByTheRingNotByTheOwner) {
  open(8);
  zil_ring_msg_cb *request, *got, *found;
  // Ring 1's request, reallocated by ring 0 for its reply: ring 0 holds it now.
  ASSERT_EQ(zil_ring_msg_alloc(r1_, &request), 0u);
  ASSERT_EQ(zil_ring_msg_produce(r0_, request), 0u);
  ASSERT_EQ(zil_ring_msg_consume(r0_, &got), 0u);
  // The reply reuses the request's slot. Its holder changes to ring 0 while alloc_ring keeps
  // naming ring 1, and the two reclaim calls below tell these apart.
  ASSERT_EQ(zil_ring_msg_realloc(r0_, got), 0u);
  EXPECT_EQ(zil_ring_msg_reclaim_alloc(r1_, &found), kEmpty) << "its allocator no longer holds it";
  ASSERT_EQ(zil_ring_msg_reclaim_alloc(r0_, &found), 0u) << "the replier does";
  EXPECT_EQ(found, request);
  EXPECT_EQ(found->alloc_ring, 1u) << "the credit goes back to the allocator";
}

// A random walk over every operation, checking the invariants after each
// step and that each ring hands its messages out in queue order.
TEST_F(RingTest, RandomSequenceKeepsThePositionInvariants) {
  open(8);
  // The fixed seed makes each run take the same steps, so a step number in a failure message can
  // be reproduced.
  std::mt19937 rng(20261227);
  // These lists are the test's own model of where each slot is; a slot is in exactly one of them
  // or in the pool. The deques keep the order in which a ring must deliver.
  std::vector<zil_ring_msg_cb *> allocated, consumed0, consumed1;
  std::deque<zil_ring_msg_cb *> queued0, queued1;
  // Takes a slot from a random place, so slots are released and reused out of order. The list must
  // not be empty, since the remainder by 0 is undefined.
  auto pick = [&](std::vector<zil_ring_msg_cb *> &v) {
    const size_t i = rng() % v.size();
    zil_ring_msg_cb *cb = v[i];
    v.erase(v.begin() + static_cast<long>(i));
    return cb;
  };
  for (int step = 0; step < 5000; ++step) {
    zil_ring_msg_cb *cb;
    const bool to1 = rng() % 2;
    zil_ring_ctx *ring = to1 ? r1_ : r0_;
    auto &queued = to1 ? queued1 : queued0;
    auto &consumed = to1 ? consumed1 : consumed0;
    switch (rng() % 6) {
      case 0:
        // With the pool empty the call fails and the step does nothing.
        if (zil_ring_msg_alloc(ring, &cb) == 0) allocated.push_back(cb);
        break;
      case 1:
      // Two of six cases produce. The target ring is drawn independently of the allocating one, so
      // slots also go to the ring that allocated them.
      case 2:
        if (allocated.empty()) break;
        cb = pick(allocated);
        if (rng() % 3 == 0) {
          ASSERT_EQ(zil_ring_msg_produce_at_head(ring, cb), 0u);
          queued.push_front(cb);
        } else {
          ASSERT_EQ(zil_ring_msg_produce(ring, cb), 0u);
          queued.push_back(cb);
        }
        break;
      case 3:
        if (queued.empty()) {
          ASSERT_EQ(zil_ring_msg_consume(ring, &cb), kEmpty);
          break;
        }
        ASSERT_EQ(zil_ring_msg_consume(ring, &cb), 0u);
        // The order must hold across mixed insertions: one at the head is delivered before
        // everything still waiting.
        ASSERT_EQ(cb, queued.front());
        queued.pop_front();
        consumed.push_back(cb);
        break;
      case 4:  // release a consumed message, or drop an unsent one
        if (!consumed.empty()) {
          cb = pick(consumed);
          ASSERT_EQ(zil_ring_msg_free(ring, cb), 0u);
          // Freeing a message consumed in ring 0 puts it into the pool directly. From ring 1 the
          // free only takes it out of that ring, and a second call hands it to ring 0's pool.
          if (to1) {
            ASSERT_EQ(zil_ring_msg_add_to_free_pool(r0_, cb), 0u);
          }
        } else if (!allocated.empty()) {
          // A slot that was never produced goes to the pool through either ring, with no second
          // call.
          ASSERT_EQ(zil_ring_msg_free(ring, pick(allocated)), 0u);
        }
        break;
      case 5:  // a reply
        if (consumed.empty()) break;
        cb = pick(consumed);
        ASSERT_EQ(zil_ring_msg_realloc(ring, cb), 0u);
        allocated.push_back(cb);
        break;
    }
    // Slots queued or consumed in ring 0 are left out because check_ring0 subtracts them from ring
    // 0's own counters.
    const uint32_t elsewhere =
        static_cast<uint32_t>(allocated.size() + queued1.size() + consumed1.size());
    // An ASSERT inside the helper returns only from the helper; this wrapper stops the test at the
    // first step that breaks an invariant.
    ASSERT_NO_FATAL_FAILURE(check_ring0(elsewhere)) << "step " << step;
    ASSERT_NO_FATAL_FAILURE(check_queued(r1_)) << "step " << step;
  }
}

// Tells the dump where a message's data lies: directly behind the control block, with the length
// taken from the slot's header.
int data_of(zil_ring_msg_cb *slot, void *, uint32_t, void **buf, uint32_t *len) {
  *buf = slot + 1;
  *len = slot->req_len;
  return 0;
}

TEST_F(RingTest, DumpLines) {
  // The larger slot size makes room for the 20 bytes of data written behind the control block
  // below.
  open(8, 32);
  testing::internal::CaptureStdout();
  zil_ring_dump(r0_, 1, nullptr, nullptr);
  const std::string sizes = "     ring in-process context size=" + std::to_string(sizeof(zil_ring_ctx)) +
                            "\n     ring shm context size=" + std::to_string(sizeof(zil_ring_shm_ctx)) +
                            "\n     ring msg shm control block size=40\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            sizes + "     F=0 (8), P=0 (0), C=0 (0), R=0\n"
                    "---- CONSUMED and PRODUCED messages (oldest to newest)\n");

  zil_ring_msg_cb *a, *b, *got;
  ASSERT_EQ(zil_ring_msg_alloc(r0_, &a), 0u);
  ASSERT_EQ(zil_ring_msg_alloc(r0_, &b), 0u);
  a->req_len = 20;
  std::memset(a + 1, 0xab, 20);
  b->req_len = 2;
  b->type = ZIL_RING_SYNC_REPLY;
  std::memset(b + 1, 0x01, 2);
  ASSERT_EQ(zil_ring_msg_produce(r0_, a), 0u);
  ASSERT_EQ(zil_ring_msg_produce(r0_, b), 0u);
  ASSERT_EQ(zil_ring_msg_consume(r0_, &got), 0u);
  testing::internal::CaptureStdout();
  zil_ring_dump(r0_, 3, data_of, nullptr);
  std::string want;
  // By check_ring0's rules A is 2 and F is 0 at this point, so the text's F=2 (6) is the start of
  // the pool with its count, and R=0 is the word f. P and C follow with the produced and consumed
  // counts.
  want = sizes +
         "     F=2 (6), P=2 (1), C=1 (1), R=0\n"
         "---- CONSUMED and PRODUCED messages (oldest to newest)\n"
         "000: owner=0, H=10000 S=Consumed T=AsyncReq L=20 abababababababababababababababab\n"
         "001: owner=0, H=20001 S=Produced T=Sync Reply L=2 0101\n"
         "---- FREE messages (oldest to newest)\n";
  // Slots 2 to 7 have not been allocated, so their handle is 0 and their line ends after the
  // length, with no data.
  for (int at = 2; at < 8; ++at) {
    char line[64];
    std::snprintf(line, sizeof line, "%03d: owner=0, H=0 S=Free T=AsyncReq L=0 \n", at);
    want += line;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);

  testing::internal::CaptureStdout();
  // Ring 1's dump has no size lines, and its F counts 0 because it has no pool.
  zil_ring_dump(r1_, 2, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "     F=0 (0), P=0 (0), C=0 (0), R=0\n"
            "---- CONSUMED and PRODUCED messages (oldest to newest)\n");
  // Type and state values outside the known ones: the dump must get through b's entry. The text
  // checked below is that of a, printed without a callback to find its data.
  b->type = 7;
  b->state = 9;
  testing::internal::CaptureStdout();
  zil_ring_dump(r0_, 2, nullptr, nullptr);
  const std::string odd = testing::internal::GetCapturedStdout();
  EXPECT_NE(odd.find("000: owner=0, H=10000 S=Consumed T=AsyncReq L=20 "
                     "*** invalid ptr for calculating buffer address\n"),
            std::string::npos);
  b->type = 0;
  // Valid positions are 0 to 7; the dump must report 8 instead of using it as an index.
  r0_->hdr->f = 8;
  testing::internal::CaptureStdout();
  zil_ring_dump(r0_, 1, nullptr, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("*** invalid from index=8 ring_size=8\n"),
            std::string::npos);
  r0_->hdr->f = 0;
  b->state = ZIL_RING_PRODUCED;
}

// A head insertion that never finished (its process died) leaves the busy
// bit: consumers give up with "not yet" instead of waiting for ever.
TEST_F(RingTest, StuckHeadInsertionDoesNotHangConsumers) {
  open(8);
  zil_ring_msg_cb *cb, *got;
  ASSERT_EQ(zil_ring_msg_alloc(r0_, &cb), 0u);
  ASSERT_EQ(zil_ring_msg_produce(r1_, cb), 0u);
  // The bit is set by hand and nobody will clear it, so the consume returns only if its waiting is
  // bounded.
  r1_->hdr->c |= zil::ring::kConsumeBusy;
  EXPECT_EQ(zil_ring_msg_consume(r1_, &got), kEmpty);
  EXPECT_EQ(zil_ring_get_produced_count(r1_), 1u);  // the reservation was given back
  // With the bit gone the same message comes out, so the failed attempt lost nothing.
  r1_->hdr->c &= ~zil::ring::kConsumeBusy;
  ASSERT_EQ(zil_ring_msg_consume(r1_, &got), 0u);
  EXPECT_EQ(got, cb);
}

// Another process may write anything into the segments: random damage to
// the shared words, index entries and slot headers (the mutexes aside) is
// refused or tolerated, never followed out of the mapping.
TEST_F(RingTest, DamagedSegmentsAreNeverFollowed) {
  open(8);
  std::mt19937 rng(4242);
  // A random byte inside a mutex could make a lock hang or behave in undefined ways, so the
  // offsets of both are needed to spare them.
  const size_t prod = offsetof(zil_ring_shm_ctx, ring_prod), free_mutex = offsetof(zil_ring_shm_ctx, ring_free);
  auto damage = [&](zil_ring_ctx *r) {
    auto *bytes = reinterpret_cast<uint8_t *>(r->hdr);
    // The offset is drawn over the whole segment, so it can hit the position words, the index
    // array or a slot; draws inside a mutex are repeated.
    const size_t span = r == r0_ ? r0_->shm.size : r1_->shm.size;
    size_t at;
    do {
      at = rng() % span;
    } while ((at >= prod && at < prod + sizeof(pthread_mutex_t)) ||
             (at >= free_mutex && at < free_mutex + sizeof(pthread_mutex_t)));
    bytes[at] = static_cast<uint8_t>(rng());
    r->hdr->c &= ~zil::ring::kConsumeBusy;  // a stuck insertion has its own test
  };
  // Every fourth round damages one byte, 5000 in all, and the damage accumulates because nothing
  // is repaired.
  for (int round = 0; round < 20000; ++round) {
    if (round % 4 == 0) damage(rng() % 2 ? r0_ : r1_);
    zil_ring_ctx *r = rng() % 2 ? r0_ : r1_;
    zil_ring_msg_cb *cb = slot(rng() % 8), *out;
    // Return codes are ignored on purpose: after damage, success and refusal are both acceptable,
    // and what counts is that each call returns without leaving the mapping.
    switch (rng() % 9) {
      case 0: zil_ring_msg_alloc(r, &out); break;
      case 1: zil_ring_msg_produce(r, cb); break;
      case 2: zil_ring_msg_produce_at_head(r, cb); break;
      case 3: zil_ring_msg_consume(r, &out); break;
      case 4: zil_ring_msg_free(r, cb); break;
      case 5: zil_ring_msg_realloc(r, cb); break;
      case 6: zil_ring_msg_add_to_free_pool(r0_, cb); break;
      case 7: zil_ring_msg_reclaim_consumed(r, &out); zil_ring_msg_reclaim_alloc(r, &out); break;
      case 8: zil_ring_msg_handle_to_addr(r, static_cast<uint32_t>(rng()), &out); break;
    }
  }
  testing::internal::CaptureStdout();
  // The dump follows the same damaged positions and lengths, here with data output switched on;
  // its text is thrown away.
  zil_ring_dump(r0_, 3, data_of, nullptr);
  zil_ring_dump(r1_, 3, data_of, nullptr);
  testing::internal::GetCapturedStdout();
}

// Several consumers take messages from ring 0 while they free what they
// took and a producer alternates tail and head insertions: every message
// is taken exactly once.
TEST_F(RingTest, ConcurrentConsumersTakeEachMessageOnce) {
  // 20000 messages go through 64 slots, so each slot is reused about 312 times on average and a
  // stale or doubled entry has many chances to show.
  open(64);
  constexpr uint32_t kMessages = 20000;
  constexpr int kConsumers = 3;
  std::vector<std::atomic<uint8_t>> taken(kMessages);
  std::atomic<uint32_t> done{0};
  // Serves as the stop signal for any failure, not just a message taken twice; the loops test it
  // so that no thread waits for a slot or message that will not come.
  std::atomic<bool> twice{false};
  std::thread producer([&] {
    for (uint32_t seq = 0; seq < kMessages && !twice.load(); ++seq) {
      zil_ring_msg_cb *cb;
      while (zil_ring_msg_alloc(r1_, &cb) != 0) {
        if (twice.load()) return;  // a lost slot never comes back
        std::this_thread::yield();
      }
      cb->user_ctx = seq;
      // Every third message goes in at the head, so delivery order is not checked here, only that
      // each number arrives once.
      const uint32_t rc = seq % 3 == 0 ? zil_ring_msg_produce_at_head(r0_, cb) : zil_ring_msg_produce(r0_, cb);
      if (rc != 0) twice = true;
    }
  });
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i)
    consumers.emplace_back([&] {
      while (done.load() < kMessages && !twice.load()) {
        zil_ring_msg_cb *cb;
        if (zil_ring_msg_consume(r0_, &cb) != 0) {
          std::this_thread::yield();
          continue;
        }
        // Read before the free: afterwards the producer may get the slot again and overwrite
        // user_ctx.
        const uint32_t seq = cb->user_ctx;
        // The exchange marks the number and returns the old mark in one step, so of two consumers
        // with the same message one is sure to see 1.
        if (seq >= kMessages || taken[seq].exchange(1) != 0) twice = true;
        if (zil_ring_msg_free(r0_, cb) != 0) twice = true;
        // Counted after the free, so once done reaches kMessages all slots are back in the pool,
        // as the final count of 64 expects.
        done.fetch_add(1);
      }
    });
  producer.join();
  for (auto &t : consumers) t.join();
  EXPECT_FALSE(twice.load());
  EXPECT_EQ(done.load(), kMessages);
  ASSERT_EQ(zil_ring_get_free_count(r0_), 64u);
  check_ring0(0);
}

// A second process opens the same rings by name and sends; this one receives.
TEST_F(RingTest, SecondProcessSharesTheRings) {
  open(16);
  constexpr uint32_t kMessages = 200;
  const pid_t child = fork();
  if (child == 0) {
    // The child opens the rings by name, with the same size and slot size as the parent, instead
    // of using the contexts inherited through fork.
    zil_ring_ctx *c0 = nullptr, *c1 = nullptr;
    int verdict = zil_ring_open("chan.0", 0, 16, 16, nullptr, &c0) == 0 &&
                          zil_ring_open("chan.1", 1, 16, 16, c0, &c1) == 0
                      ? 0
                      : 1;
    for (uint32_t seq = 0; verdict == 0 && seq < kMessages; ++seq) {
      zil_ring_msg_cb *cb;
      while (zil_ring_msg_alloc(c1, &cb) != 0) sched_yield();
      cb->user_ctx = seq;
      if (zil_ring_msg_produce(c0, cb) != 0) verdict = 2;
    }
    // _exit skips the test framework and TearDown in the child, which would otherwise destroy
    // rings the parent still uses. The status tells a failed open (1) from a failed send (2).
    _exit(verdict);
  }
  ASSERT_GT(child, 0);
  uint32_t next = 0;
  int status = 0;
  bool exited = false;
  while (next < kMessages) {
    zil_ring_msg_cb *cb;
    if (zil_ring_msg_consume(r0_, &cb) == 0) {
      // Tail insertions by a single sender arrive in order, so each number must be the next one.
      ASSERT_EQ(cb->user_ctx, next++);
      ASSERT_EQ(cb->alloc_ring, 1u);
      ASSERT_EQ(zil_ring_msg_free(r0_, cb), 0u);
      continue;
    }
    // The child's exit is noticed only after an empty consume, and the loop then tries once more,
    // so messages sent between that consume and the exit are still collected.
    if (exited) break;  // the child is gone and nothing is left
    exited = waitpid(child, &status, WNOHANG) == child;
  }
  // If all messages arrived before the exit was seen, the child is waited for here; the flag
  // prevents waiting for it twice.
  if (!exited) waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(next, kMessages);
  check_ring0(0);
}

}  // namespace
