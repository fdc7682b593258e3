// Managed-timer trees attached to a dispatch manager instance: the tree's
// dispatch timer always holds its remaining time, callback and explicit
// expiry, early wake-ups, and detach and free racing expiry on a thread of
// the instance.
#include <sched.h>

#include <zil/zil_dm.h>
#include <zil/zil_mgd.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "../dm/dm_testing.h"
#include "../tw/trace_formats.h"

namespace {

using zil::dm_test::eventually;
using zil::test::kErrors;
using zil::test::traced;

// Nanoseconds in a millisecond: the host clock is advanced in nanoseconds, while leaf times are
// given in milliseconds.
constexpr uint64_t kMs = 1000000;
constexpr const char *kEvents = "zil.mgd.buffer.events";

// The element pool's slab, the buffer, flags and tracepoint list live as
// long as the process: made before the balance starts.
class MgdBalance : public zil::dm_test::DmBalance {
 protected:
  // The first tree allocated and the first trace lookup create the long-lived state, so both run
  // before DmBalance::SetUp takes its baseline. Moved after it, that state would count as memory
  // the test failed to return.
  void SetUp() override {
    zil_mgd_timer_init_debug();
    zil_mgd_timer_tree *t = zil_mgd_timer_tree_alloc();
    zil_mgd_timer_tree_free(&t);
    // Called only for its side effect of opening the error buffer and the tracepoint list; whether
    // the format is found does not matter.
    traced(kErrors, "");
    DmBalance::SetUp();
  }
};

class MgdAttach : public MgdBalance {
 protected:
  void SetUp() override {
    MgdBalance::SetUp();
    host_timer_freeze(800, 0);
    ASSERT_EQ(zil_dm_create(&dm_, "mgd-test", 0), 0);
    // Polling needs a thread that has waited on the instance, so an empty work item is queued,
    // waited for and dispatched here before a test calls poll().
    ASSERT_EQ(zil_dm_execute(dm_, [](zdmh, void *, uint64_t) {}, nullptr, 0), 0);
    ASSERT_EQ(zil_dm_wait(dm_), 0);
    ASSERT_EQ(zil_dm_dispatch(dm_), 0);
    tree_ = zil_mgd_timer_tree_alloc();
    ASSERT_NE(tree_, nullptr);
    // calls_ is static and outlives the fixture object, so contexts noted by an earlier test have
    // to be dropped here.
    calls_.clear();
  }
  // Goes from the inside out: leaves, then their tree, then the instance. Most tests end with the
  // tree still attached, so zil_mgd_timer_tree_free must succeed in that state while dm_ is still
  // live.
  void TearDown() override {
    for (auto *&l : leaves_) zil_mgd_timer_leaf_free(&l);
    EXPECT_EQ(zil_mgd_timer_tree_free(&tree_), 0);
    EXPECT_EQ(zil_dm_destroy(&dm_), 0);
    MgdBalance::TearDown();
  }
  // The fixture owns the leaf and frees it in TearDown. The context is a plain number carried in
  // the pointer argument; note() gets the same number back, which tells the tests which leaf
  // expired.
  zil_mgd_timer_leaf *leaf(uintptr_t context) {
    leaves_.push_back(zil_mgd_timer_leaf_alloc(tree_, nullptr, 1, reinterpret_cast<void *>(context)));
    return leaves_.back();
  }
  // The dispatch timer's time left in ms; -1 when it is not armed.
  int64_t armed_ms() {
    timespec left{};
    const int rc = zil_dm_timer_gettime(dm_, tree_->zdm_timer, &left);
    // A return of 1 means the timer is not armed; 0 means the time left was written.
    if (rc == 1) return -1;
    EXPECT_EQ(rc, 0);
    // A fraction of a millisecond is cut off: 0 s and 5000000 ns gives 5.
    return left.tv_sec * 1000 + left.tv_nsec / static_cast<long>(kMs);
  }
  // Makes one dispatch call on the test's own thread. In callback mode it returns EAGAIN even when
  // callbacks ran; an explicit event returns 0 and fills in code and id.
  int poll(uint32_t *code = nullptr, uint32_t *id = nullptr) {
    return zil_dm_xdispatch(dm_, code, id);
  }
  // Runs inside poll() on the test's thread, so calls_ needs no lock. Context 1 is reserved for
  // the leaf that restarts itself, for 5 ms.
  static void note(zil_mgd_timer_tree *, zil_mgd_timer_leaf *l, uintptr_t context) {
    EXPECT_FALSE(zil_mgd_timer_leaf_running(l)) << "stopped before its callback";
    calls_.push_back(context);
    if (context == 1) zil_mgd_timer_leaf_start(l, 5);  // restarts itself
  }

  zdmh dm_ = 0;
  zil_mgd_timer_tree *tree_ = nullptr;
  std::vector<zil_mgd_timer_leaf *> leaves_;
  // Static because note() is a plain function pointer to the tree and gets no fixture object.
  static std::vector<uintptr_t> calls_;
};

std::vector<uintptr_t> MgdAttach::calls_;

// No poll runs between the steps, so each start or stop must itself set or clear the dispatch
// timer before it returns. The frozen clock makes the exact values comparable.
TEST_F(MgdAttach, DispatchTimerHoldsTheTreesRemainingTime) {
  ASSERT_EQ(zil_mgd_timer_attach_zdm(tree_, dm_, note), 0);
  EXPECT_EQ(armed_ms(), -1) << "nothing runs: not armed";
  zil_mgd_timer_leaf *l = leaf(7);
  ASSERT_EQ(zil_mgd_timer_leaf_start(l, 100), 0);
  EXPECT_EQ(armed_ms(), 100);
  zil_mgd_timer_leaf_stop(l);
  EXPECT_EQ(armed_ms(), -1);
  EXPECT_TRUE(traced(kEvents, "ZIL-MTMR-INFO: timer tree (%p) attached to ZDM (%p)"));
  EXPECT_TRUE(traced(kEvents, "ZIL-MTMR-INFO: arming timer tree (%p) with ZDM for %d.%d secs"));
  EXPECT_TRUE(traced(kEvents, "ZIL-MTMR-INFO: stopping timer tree (%p) with ZDM"));
  // Under 1 ms left: armed for 1 ms.
  ASSERT_EQ(zil_mgd_timer_leaf_start(l, 0), 0);
  EXPECT_EQ(armed_ms(), 1);
}

// Callback and explicit attachment share one slot: either kind is refused while the other holds
// it. A detach clears attach_mode and zdm_timer, after which the other kind can be attached.
TEST_F(MgdAttach, AttachingTwiceIsRefusedUntilDetached) {
  auto cb = [](zil_mgd_timer_tree *, zil_mgd_timer_leaf *, uintptr_t) {};
  ASSERT_EQ(zil_mgd_timer_attach_zdm(tree_, dm_, cb), 0);
  EXPECT_EQ(zil_mgd_timer_attach_zdm(tree_, dm_, cb), EBUSY);
  EXPECT_EQ(zil_mgd_timer_xd_attach_zdm(tree_, dm_, 3), EBUSY);
  EXPECT_EQ(zil_mgd_timer_attach_zdm(tree_, 0, cb), EBUSY) << "checked before the handle";
  zil_mgd_timer_detach_zdm(tree_);
  EXPECT_TRUE(traced(kEvents, "ZIL-MTMR-INFO: timer tree (%p) detached from ZDM (%p)"));
  EXPECT_EQ(tree_->attach_mode, 0u);
  EXPECT_EQ(tree_->zdm_timer, nullptr);
  EXPECT_EQ(zil_mgd_timer_attach_zdm(tree_, 0, cb), EINVAL) << "0 is no live instance";
  EXPECT_EQ(zil_mgd_timer_xd_attach_zdm(tree_, dm_, 3), 0);
  zil_mgd_timer_detach_zdm(tree_);
  zil_mgd_timer_detach_zdm(tree_);  // a detached tree is left alone
}

// Each expired leaf is stopped and handed over; one that restarts itself is
// not called again in the same pass, and the dispatch timer is re-armed
// once, after the pass.
TEST_F(MgdAttach, CallbackModeHandsOverEachExpiredLeafOnce) {
  ASSERT_EQ(zil_mgd_timer_attach_zdm(tree_, dm_, note), 0);
  zil_mgd_timer_leaf *a = leaf(1), *b = leaf(2), *c = leaf(3);
  ASSERT_EQ(zil_mgd_timer_leaf_start(a, 10), 0);
  ASSERT_EQ(zil_mgd_timer_leaf_start(b, 10), 0);
  ASSERT_EQ(zil_mgd_timer_leaf_start(c, 30), 0);
  host_timer_advance(10 * kMs);
  EXPECT_EQ(poll(), EAGAIN);
  // Leaves 1 and 2 expire at the same instant, so their order is not part of the check; a sorted
  // copy is compared.
  std::vector<uintptr_t> got = calls_;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uintptr_t>{1, 2}));
  // Leaf 3 has 30 - 10 = 20 ms left and the restarted leaf 1 has 5, so the earlier one decides.
  EXPECT_EQ(armed_ms(), 5) << "re-armed for the restarted leaf";
  EXPECT_TRUE(zil_mgd_timer_leaf_running(a));
  EXPECT_FALSE(zil_mgd_timer_leaf_running(b));
  EXPECT_TRUE(traced(kEvents, "ZIL-MTMR-INFO: callback invoked for timer (%p) on tree (%p)"));
  // Now 30 ms after the start: leaf 1, due at 15 ms, and leaf 3, due at 30 ms, have both expired.
  host_timer_advance(20 * kMs);
  calls_.clear();
  // Polls until a call returns nonzero, then once more; the check is only that some callback ran.
  while (poll() == 0) {
  }
  poll();
  EXPECT_FALSE(calls_.empty());
}

struct EarlyCase {
  const char *what;
  // How long before the leaf's expiry the dispatch timer fires, and so also the time it must be
  // re-armed for.
  uint64_t early_ms;
  const char *buffer;
  const char *text;
};

// The two rows lie on either side of the limit between a readjustment and a stuck tree; the exact
// limit is not tested. Each goes to a different trace buffer.
const EarlyCase kEarly[] = {
    {"3 ms early: a clock readjustment", 3, kEvents,
     "ZIL-MTMR-INFO: minor clock readjustment to tree (%p) due to NTP for %d ms"},
    {"10 ms early: stuck", 10, kErrors,
     "ZIL-MTMR-ERROR: timer tree (%p) is stuck due to early wakeup (%d.%d secs)"},
};

// The dispatch timer fires before the tree's expiry (the leaf moved while
// re-arming was held back): the handler traces it and re-arms.
TEST_F(MgdAttach, EarlyWakeUpIsTracedAndReArmed) {
  ASSERT_EQ(zil_mgd_timer_attach_zdm(tree_, dm_, note), 0);
  zil_mgd_timer_leaf *l = leaf(9);
  for (const EarlyCase &c : kEarly) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zil_mgd_timer_leaf_start(l, 100), 0);
    tree_->busy = 1;  // hold re-arming back, as during a pass
    // In the 3 ms row the leaf moves to 103 ms while the dispatch timer stays at 100, so the poll
    // at 100 ms finds 3 ms left and must call nobody.
    zil_mgd_timer_leaf_update(l, 100 + static_cast<uint32_t>(c.early_ms));
    tree_->busy = 0;
    host_timer_advance(100 * kMs);
    poll();
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(traced(c.buffer, c.text));
    EXPECT_EQ(armed_ms(), static_cast<int64_t>(c.early_ms));
    // Once the rest has passed, the leaf expires normally and is stopped by the handler, which
    // leaves it ready for the next row.
    host_timer_advance(c.early_ms * kMs);
    poll();
    EXPECT_EQ(calls_, std::vector<uintptr_t>{9});
    calls_.clear();
  }
}

// There is no callback in this mode: the id given at attach comes back through poll(), and the
// client looks up the expired leaf itself.
TEST_F(MgdAttach, ExplicitModeReportsTheEventIdAndWaitsForTheClient) {
  ASSERT_EQ(zil_mgd_timer_xd_attach_zdm(tree_, dm_, 77), 0);
  zil_mgd_timer_leaf *l = leaf(4);
  ASSERT_EQ(zil_mgd_timer_leaf_start(l, 20), 0);
  host_timer_advance(20 * kMs);
  uint32_t code = 0, id = 0;
  ASSERT_EQ(poll(&code, &id), 0);
  EXPECT_EQ(code, ZIL_DM_XD_MGD_TREE);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(armed_ms(), -1) << "unarmed until the client touches a timer";
  EXPECT_EQ(zil_mgd_timer_tree_first_expired(tree_), l);
  EXPECT_TRUE(zil_mgd_timer_leaf_running(l)) << "explicit mode leaves the leaf to the client";
  // Restarting the expired leaf is the touch that arms the dispatch timer again.
  ASSERT_EQ(zil_mgd_timer_leaf_start(l, 40), 0);
  EXPECT_EQ(armed_ms(), 40);
  EXPECT_TRUE(
      traced(kEvents, "ZIL-MTMR-INFO: explicit dispatch event queued for timer (%p) on tree (%p)"));
}

// Real clock from here: a client thread serves the instance.
class MgdThreads : public MgdBalance {};

// Handshake between the test and the serving thread: the callback sets g_entered, waits for
// g_release, and sets g_exited as its last step.
std::atomic<bool> g_entered, g_release, g_exited;
std::atomic<uint64_t> g_calls;

void slow_callback(zil_mgd_timer_tree *, zil_mgd_timer_leaf *, uintptr_t) {
  g_entered = true;
  while (!g_release) sched_yield();
  // Keeps the callback running for a while after its release, so a free that did not wait would
  // return before g_exited is set.
  for (int i = 0; i < 2000; ++i) sched_yield();
  g_exited = true;
}

TEST_F(MgdThreads, FreeWaitsForARunningHandler) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, "mgd-race", 0), 0);
  {
    // Lives in an inner block that also holds zil_dm_destroy, so the instance is still being
    // served when it is destroyed.
    zil::dm_test::Server server(dm);
    for (int round = 0; round < 5; ++round) {
      g_entered = g_release = g_exited = false;
      zil_mgd_timer_tree *tree = zil_mgd_timer_tree_alloc();
      zil_mgd_timer_leaf *l = zil_mgd_timer_leaf_alloc(tree, nullptr, 1, nullptr);
      ASSERT_EQ(zil_mgd_timer_attach_zdm(tree, dm, slow_callback), 0);
      ASSERT_EQ(zil_mgd_timer_leaf_start(l, 1), 0);
      ASSERT_TRUE(eventually([] { return g_entered.load(); }));
      // Must come before the tree is freed: the free waits for the handler, and the callback spins
      // until this flag is set, so the other order would hang.
      g_release = true;
      zil_mgd_timer_leaf_free(&l);
      ASSERT_EQ(zil_mgd_timer_tree_free(&tree), 0);
      EXPECT_TRUE(g_exited) << "free returned while the handler still ran";
    }
    ASSERT_EQ(zil_dm_destroy(&dm), 0);
  }
}

// Restarts its leaf for 1 ms, so expiries keep coming until the tree is detached.
void counting_callback(zil_mgd_timer_tree *, zil_mgd_timer_leaf *l, uintptr_t) {
  g_calls.fetch_add(1);
  zil_mgd_timer_leaf_start(l, 1);
}

// Leaves expiring all the time while this thread detaches and attaches the
// tree: the handler stops handing over once detached (for tsan).
TEST_F(MgdThreads, DetachRacesTheCallbackLoop) {
  zdmh dm = 0;
  ASSERT_EQ(zil_dm_create(&dm, "mgd-race", 0), 0);
  zil::dm_test::Server server(dm);
  zil_mgd_timer_tree *tree = zil_mgd_timer_tree_alloc();
  std::vector<zil_mgd_timer_leaf *> leaves;
  for (int i = 0; i < 8; ++i) leaves.push_back(zil_mgd_timer_leaf_alloc(tree, nullptr, 1, nullptr));
  g_calls = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(zil_mgd_timer_attach_zdm(tree, dm, counting_callback), 0);
    for (auto *l : leaves) ASSERT_EQ(zil_mgd_timer_leaf_start(l, 0), 0);
    // Every tenth round waits for a new callback, which proves that the handler really runs. The
    // other rounds detach straight away, so the detach can land before, during or after a pass.
    if (round % 10 == 0) {
      const uint64_t seen = g_calls.load();
      ASSERT_TRUE(eventually([&] { return g_calls.load() > seen; }));
    }
    zil_mgd_timer_detach_zdm(tree);
  }
  for (auto *&l : leaves) zil_mgd_timer_leaf_free(&l);
  ASSERT_EQ(zil_mgd_timer_tree_free(&tree), 0);
  ASSERT_EQ(zil_dm_destroy(&dm), 0);
}

}  // namespace
