// Managed-timer trees without a dispatch manager, on the frozen host
// clock: parents and leaves, the running and expired walks, remaining
// times (rounded up, saturated), the element pool, and the refusals.
#include <zil/zil_mgd.h>
#include <zil/zil_time.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "../tw/trace_formats.h"
#include "zil_testing.h"

namespace {

// Nanoseconds in a millisecond, for advancing the host clock and for comparing tv_nsec.
constexpr uint64_t kMs = 1000000;

class MgdTimer : public zil::test::FamilyMemoryBalance {
 protected:
  void SetUp() override {
    // The pool's slab, the buffer and the flags live on: made before the balance.
    zil_mgd_timer_init_debug();
    // With the clock standing still, remaining times can be checked to the exact millisecond, and
    // expiry happens only when a test advances the clock.
    host_timer_freeze(900, 0);
    FamilyMemoryBalance::SetUp();
    // Trace memory may first be taken in the middle of a test and then stays, so its type is added
    // to those the balance leaves out.
    uncounted_types_ |= 1u << ZIL_MEM_ZDT;
  }
};

// Leaf a hangs under parent p, leaf b directly under the tree. A parent counts as running, and
// takes its remaining time, from its earliest leaf, so the tree sees p as a timer next to b.
TEST_F(MgdTimer, TreeFollowsTheEarliestLeafThroughParents) {
  zil_mgd_timer_tree *tree = zil_mgd_timer_tree_alloc();
  ASSERT_NE(tree, nullptr);
  zil_mgd_timer_parent *p = zil_mgd_timer_parent_alloc(tree, nullptr);
  int ctx_a = 1, ctx_b = 2;
  zil_mgd_timer_leaf *a = zil_mgd_timer_leaf_alloc(tree, p, 7, &ctx_a);
  zil_mgd_timer_leaf *b = zil_mgd_timer_leaf_alloc(tree, nullptr, 8, &ctx_b);
  ASSERT_TRUE(p && a && b);
  EXPECT_EQ(zil_mgd_timer_parent_get_tree(p), tree);
  EXPECT_FALSE(zil_mgd_timer_tree_running(tree));
  timespec rem{};
  // The return value tells whether anything runs: 0 for an idle tree, 1 once a remaining time is
  // reported.
  EXPECT_EQ(zil_mgd_timer_tree_remaining(tree, &rem), 0);
  zil_mgd_timer *first = nullptr;
  EXPECT_EQ(zil_mgd_timer_tree_first_running(tree, &first), ENOENT);

  // Leaf a at 50 ms sets the time of both p and the tree; b at 100 ms changes neither.
  ASSERT_EQ(zil_mgd_timer_leaf_start(a, 50), 0);
  ASSERT_EQ(zil_mgd_timer_leaf_start(b, 100), 0);
  EXPECT_TRUE(zil_mgd_timer_tree_running(tree));
  EXPECT_TRUE(zil_mgd_timer_parent_running(p));
  EXPECT_EQ(zil_mgd_timer_tree_remaining(tree, &rem), 1);
  EXPECT_EQ(rem.tv_sec, 0);
  EXPECT_EQ(rem.tv_nsec, 50 * static_cast<long>(kMs));
  EXPECT_EQ(zil_mgd_timer_parent_remaining(p, &rem), 1);
  EXPECT_EQ(rem.tv_nsec, 50 * static_cast<long>(kMs));

  // The walk: the parent first (its leaf is earliest), then leaf b.
  ASSERT_EQ(zil_mgd_timer_tree_first_running(tree, &first), 0);
  EXPECT_EQ(first, p);
  zil_mgd_timer_parent *np = nullptr;
  zil_mgd_timer_leaf *nl = nullptr;
  // The step sets the output that matches the kind of timer found and nulls the other, so the
  // caller learns from the outputs whether it got a parent or a leaf.
  EXPECT_EQ(zil_mgd_timer_tree_next_running(p, &np, &nl), 0);
  EXPECT_EQ(nl, b);
  EXPECT_EQ(np, nullptr);
  EXPECT_EQ(zil_mgd_timer_tree_next_running(b, &np, &nl), ENOENT);
  // b moves before p: the next after b is a parent, and only a leaf output is given.
  ASSERT_EQ(zil_mgd_timer_leaf_start(b, 10), 0);
  // The walk refuses a result it has no output for, rather than skipping the parent or calling the
  // walk finished.
  EXPECT_EQ(zil_mgd_timer_tree_next_running(b, nullptr, &nl), EINVAL);

  // One nanosecond before b is due. It still counts as sleeping, and that last nanosecond reads as
  // 1 ms, so a running timer does not show 0 before it has expired.
  host_timer_advance(10 * kMs - 1);
  EXPECT_EQ(zil_mgd_timer_tree_first_expired(tree), nullptr);
  EXPECT_TRUE(zil_mgd_timer_leaf_running_and_sleeping(b));
  EXPECT_EQ(zil_mgd_timer_leaf_remaining(b), 1u) << "rounded up";
  host_timer_advance(1);
  EXPECT_EQ(zil_mgd_timer_tree_first_expired(tree), b);
  EXPECT_TRUE(zil_mgd_timer_tree_expired(tree));
  EXPECT_TRUE(zil_mgd_timer_leaf_expired(b));
  EXPECT_FALSE(zil_mgd_timer_leaf_running_and_sleeping(b));
  // 50 ms less the 10 ms passed: restarting and expiring b left a alone.
  EXPECT_EQ(zil_mgd_timer_leaf_remaining(a), 40u);
  zil_mgd_timer_leaf_stop(b);
  EXPECT_FALSE(zil_mgd_timer_tree_expired(tree));
  EXPECT_EQ(zil_mgd_timer_leaf_get_context(a), reinterpret_cast<uintptr_t>(&ctx_a));
  // Parents are accepted by the leaf calls; this one answers 0 for them instead of failing.
  EXPECT_EQ(zil_mgd_timer_leaf_get_context(p), 0u) << "a parent has no context";
  EXPECT_EQ(zil_mgd_timer_leaf_get_type(a), 7);
  zil_mgd_timer_leaf_set_type(a, 9);
  zil_mgd_timer_leaf_set_context(a, 5);
  EXPECT_EQ(zil_mgd_timer_leaf_get_type(a), 9);
  EXPECT_EQ(zil_mgd_timer_leaf_get_context(a), 5u);

  // b was stopped above, so a is the last running leaf and stopping its parent leaves the whole
  // tree idle.
  zil_mgd_timer_parent_stop(p);
  EXPECT_FALSE(zil_mgd_timer_leaf_running(a)) << "stopping a parent stops its leaves";
  EXPECT_FALSE(zil_mgd_timer_tree_running(tree));
  // Children go before what they hang from: leaves, parent, tree. Each free also nulls the
  // caller's pointer.
  zil_mgd_timer_leaf_free(&a);
  zil_mgd_timer_leaf_free(&b);
  zil_mgd_timer_parent_free(&p);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(zil_mgd_timer_tree_free(&tree), 0);
  EXPECT_EQ(tree, nullptr);
}

// The limit is exact: 2^32 ms (4294967296) is refused and leaves the leaf stopped, while
// 4294967295 is accepted and read back unchanged.
TEST_F(MgdTimer, LeafStartNeedingMoreThan32BitsIsRefused) {
  // These elements are on the stack, so they are set up with init and given back with uninit, the
  // leaf before its tree, without the pool's alloc and free.
  zil_mgd_timer_tree tree{};
  zil_mgd_timer_leaf leaf{};
  ASSERT_EQ(zil_mgd_timer_tree_init(&tree), 0);
  ASSERT_EQ(zil_mgd_timer_leaf_init(&tree, nullptr, &leaf, 1, nullptr), 0);
  EXPECT_EQ(zil_mgd_timer_leaf_start(&leaf, uint64_t{1} << 32), EINVAL);
  EXPECT_FALSE(zil_mgd_timer_leaf_running(&leaf));
  ASSERT_EQ(zil_mgd_timer_leaf_start(&leaf, UINT32_MAX), 0);
  EXPECT_EQ(zil_mgd_timer_leaf_remaining(&leaf), UINT32_MAX);
  EXPECT_EQ(zil_mgd_timer_leaf_uninit(&leaf), 0);
  EXPECT_EQ(zil_mgd_timer_tree_uninit(&tree), 0);
}

// An expiry further away than 2^32 ms reads as the longest time a timespec
// of 32-bit milliseconds holds, not as its low 32 bits.
TEST_F(MgdTimer, RemainingTimeSaturatesAt32BitMilliseconds) {
  zil_mgd_timer_tree tree{};
  zil_mgd_timer_leaf leaf{};
  ASSERT_EQ(zil_mgd_timer_tree_init(&tree), 0);
  ASSERT_EQ(zil_mgd_timer_leaf_init(&tree, nullptr, &leaf, 1, nullptr), 0);
  timespec real{};
  ASSERT_EQ(zil_time_get_timespec_realtime(&real), 0);
  // 10000000 s is 10^10 ms, above the 32-bit limit of 4294967295. Keeping only the low 32 bits
  // would give about 1410065 s, a plausible but far too short time.
  real.tv_sec += 10000000;  // 10^10 ms ahead
  // Setting an expiry also sets the leaf running: the tree reports a remaining time below although
  // no start was called.
  zil_mgd_timer_leaf_set_exptime(&leaf, &real);
  // The leaf's own remaining time is 64 bits wide and is not cut; only the tree's timespec
  // saturates.
  EXPECT_GT(zil_mgd_timer_leaf_remaining(&leaf), uint64_t{UINT32_MAX});
  timespec rem{};
  EXPECT_EQ(zil_mgd_timer_tree_remaining(&tree, &rem), 1);
  // 4294967295 ms is 4294967 s and 295 ms.
  EXPECT_EQ(rem.tv_sec, 4294967);
  EXPECT_EQ(rem.tv_nsec, 295000000);
  EXPECT_EQ(zil_mgd_timer_leaf_uninit(&leaf), 0);
  EXPECT_EQ(zil_mgd_timer_tree_uninit(&tree), 0);
}

// The leaf is given a realtime instant, but its remaining time is counted on the frozen host
// clock, so the instant is converted on the way in and again on the way out. The checks allow for
// the real time that passes between those reads.
TEST_F(MgdTimer, ExpiryAsARealtimeInstantRoundTrips) {
  zil_mgd_timer_tree tree{};
  zil_mgd_timer_leaf leaf{};
  ASSERT_EQ(zil_mgd_timer_tree_init(&tree), 0);
  ASSERT_EQ(zil_mgd_timer_leaf_init(&tree, nullptr, &leaf, 1, nullptr), 0);
  timespec at{};
  ASSERT_EQ(zil_time_get_timespec_realtime(&at), 0);
  at.tv_sec += 5;
  zil_mgd_timer_leaf_set_exptime(&leaf, &at);
  // The real clock runs on between the reads; only whole seconds are compared.
  const uint64_t left = zil_mgd_timer_leaf_remaining(&leaf);
  // Time passing before the conversion can only shorten the 5 s, hence no slack above 5000.
  EXPECT_LE(left, 5000u);
  EXPECT_GT(left, 4000u);
  timespec back{};
  zil_mgd_timer_leaf_get_exptime(&leaf, &back);
  EXPECT_LE(back.tv_sec - at.tv_sec, 1);
  EXPECT_GE(back.tv_sec - at.tv_sec, -1);
  // The bounds take 50 as a percentage: the result lies from 1000 up to, but not including, 1000 +
  // 500.
  zil_mgd_timer_leaf_update_jittered(&leaf, 1000, 50);
  EXPECT_GE(zil_mgd_timer_leaf_remaining(&leaf), 1000u) << "jitter only lengthens";
  EXPECT_LT(zil_mgd_timer_leaf_remaining(&leaf), 1500u);
  // Starting with jitter goes the other way from updating with it: the same arguments give at most
  // 1000, so the two calls are not interchangeable.
  zil_mgd_timer_leaf_start_jittered(&leaf, 1000, 50);
  EXPECT_LE(zil_mgd_timer_leaf_remaining(&leaf), 1000u) << "the host's jitter shortens";
  EXPECT_EQ(zil_mgd_timer_leaf_uninit(&leaf), 0);
  EXPECT_EQ(zil_mgd_timer_tree_uninit(&tree), 0);
}

TEST_F(MgdTimer, PoolGoesWithItsLastElementAndComesBack) {
  // Other pools may already be live, so the checks compare against this count instead of absolute
  // numbers.
  const uint32_t pools = host_slab_live_pools();
  zil_mgd_timer_tree *tree = zil_mgd_timer_tree_alloc();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(host_slab_live_pools(), pools + 1);
  // The leaf comes from the same pool as the tree, which is why the count stays at one more than
  // before.
  zil_mgd_timer_leaf *leaf = zil_mgd_timer_leaf_alloc(tree, nullptr, 1, nullptr);
  ASSERT_EQ(zil_mgd_timer_tree_set_context(tree, 42), 0);
  EXPECT_EQ(zil_mgd_timer_tree_get_context(tree), 42u);
  zil_mgd_timer_leaf_free(&leaf);
  EXPECT_EQ(host_slab_live_pools(), pools + 1) << "the tree is still out";
  EXPECT_EQ(zil_mgd_timer_tree_free(&tree), 0);
  EXPECT_EQ(host_slab_live_pools(), pools);
  // Allocating after the pool has gone must create it again, not use the old one.
  tree = zil_mgd_timer_tree_alloc();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(host_slab_live_pools(), pools + 1);
  EXPECT_EQ(zil_mgd_timer_tree_free(&tree), 0);
}

// The calls run in order while the table is being built, and the loop only compares the stored
// results, so a wrong result is reported under its row's name after all the calls have been made.
TEST_F(MgdTimer, NullElementsAndUnsupportedAttachmentsAreRefused) {
  zil_mgd_timer_tree tree{};
  ASSERT_EQ(zil_mgd_timer_tree_init(&tree), 0);
  zil_mgd_timer *out = nullptr;
  // Starts nonzero so that the zero checked at the end shows that the refused call wrote its
  // output.
  timespec ts{1, 1};
  struct Row {
    const char *what;
    int rc, want;
  };
  // A handle of 0 without a callback means detach, and succeeds even on an unattached tree; a
  // nonzero handle without a callback is refused. The tree must come out of all these rows
  // unattached.
  const Row rows[] = {
      {"tree init", zil_mgd_timer_tree_init(nullptr), EINVAL},
      {"tree free", zil_mgd_timer_tree_free(nullptr), EINVAL},
      {"first running without out", zil_mgd_timer_tree_first_running(&tree, nullptr), EINVAL},
      {"first running of no tree", zil_mgd_timer_tree_first_running(nullptr, &out), EINVAL},
      {"next running of no timer", zil_mgd_timer_tree_next_running(nullptr, nullptr, nullptr), EINVAL},
      {"set context of no tree", zil_mgd_timer_tree_set_context(nullptr, 1), EINVAL},
      {"attach no tree", zil_mgd_timer_attach_zdm(nullptr, 1, nullptr), EINVAL},
      {"attach without callback", zil_mgd_timer_attach_zdm(&tree, 1, nullptr), EINVAL},
      {"attach to a dead handle", zil_mgd_timer_attach_zdm(&tree, 0xBEEF, [](zil_mgd_timer_tree *,
                                                                            zil_mgd_timer_leaf *,
                                                                            uintptr_t) {}),
       EINVAL},
      {"explicit attach to 0", zil_mgd_timer_xd_attach_zdm(&tree, 0, 1), EINVAL},
      {"attach to another dispatcher", zil_mgd_timer_attach_other_dm(&tree, 1), EINVAL},
      {"detach by attaching 0 without callback", zil_mgd_timer_attach_zdm(&tree, 0, nullptr), 0},
      {"leaf init of no element", zil_mgd_timer_leaf_init(&tree, nullptr, nullptr, 1, nullptr), EINVAL},
      {"parent init of no element", zil_mgd_timer_parent_init(&tree, nullptr, nullptr), EINVAL},
      {"leaf start of no leaf", zil_mgd_timer_leaf_start(nullptr, 1), EINVAL},
      {"tree lock of NULL", zil_mgd_timer_tree_lock(nullptr), EINVAL},
      {"leaf lock of NULL", zil_mgd_timer_leaf_lock(nullptr), EINVAL},
      {"tree remaining without out", zil_mgd_timer_tree_remaining(&tree, nullptr), 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.rc, r.want);
  }
  EXPECT_EQ(tree.attach_mode, 0u);
  EXPECT_EQ(zil_mgd_timer_leaf_alloc(nullptr, nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(zil_mgd_timer_parent_remaining(nullptr, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 0);
  EXPECT_EQ(zil_mgd_timer_tree_uninit(&tree), 0);
}

// Compares format strings, not the values printed with them, so neither pointers nor the order of
// the records matter.
TEST_F(MgdTimer, EventsAreTracedIntoTheFamilyBuffer) {
  zil_mgd_timer_tree *tree = zil_mgd_timer_tree_alloc();
  zil_mgd_timer_parent *p = zil_mgd_timer_parent_alloc(tree, nullptr);
  zil_mgd_timer_leaf *leaf = zil_mgd_timer_leaf_alloc(tree, p, 3, nullptr);
  ASSERT_EQ(zil_mgd_timer_leaf_start(leaf, 5), 0);
  // Starts a leaf that is already running; the jittered start has a text of its own, separate from
  // the plain one.
  zil_mgd_timer_leaf_start_jittered(leaf, 5, 10);
  zil_mgd_timer_leaf_stop(leaf);
  zil_mgd_timer_leaf_free(&leaf);
  zil_mgd_timer_parent_free(&p);
  ASSERT_EQ(zil_mgd_timer_tree_free(&tree), 0);
  // Checked after all the elements are freed: the records live in the trace buffer, and the two
  // freed texts exist only by now.
  for (const char *text : {
           "ZIL-MTMR-INFO: parent (%p) initialized on tree (%p) under master (%p)",
           "ZIL-MTMR-INFO: leaf (%p) initialized on tree (%p) under parent (%p) with type (%d) and "
           "context (%p)",
           "ZIL-MTMR-INFO: leaf (%p) started for %lu msecs",
           "ZIL-MTMR-INFO: leaf (%p) started for %lu msecs, with %lu jitter",
           "ZIL-MTMR-INFO: stopped timer (%p)",
           "ZIL-MTMR-INFO: leaf freed (%p)",
           "ZIL-MTMR-INFO: parent freed (%p)",
       })
    EXPECT_TRUE(zil::test::traced("zil.mgd.buffer.events", text)) << text;
}

}  // namespace
