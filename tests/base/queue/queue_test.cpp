/*
 * Checks a singly linked queue whose elements carry their own link, comparing the order of element
 * ids with the expected one after each kind of operation. The ids() walk also compares the links
 * with the header's tail, size and emptiness, so it exposes a header that an operation left stale.
 * Host operations are mixed with insert, remove and swap because both kinds edit the same header
 * and links, and each must be able to go on from what the other left. The elements belong to the
 * fixture or to a test's stack, so the queue holds only pointers to them.
 */
#include <zil/zil_queue.h>

#include <morv/host_ctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace {

// The link has to come first: the queue receives a bare element pointer with no offset and keeps
// its link at the start of the element.
struct Elem {
  Elem *next;
  int id;
};

// A queue and six elements with ids 0..5; ids() walks the queue as a user
// would and checks that the header's tail and count agree with the links.
class QueueTest : public testing::Test {
 protected:
  // The table-driven tests also call this by hand before each case, so that no case inherits links
  // or a header from the one before.
  void SetUp() override {
    zil_queue_init(&q, 0);
    // Insert and swap refuse an element whose link is set, so all links start out null.
    for (int i = 0; i < 6; ++i) e[i] = {nullptr, i};
  }

  std::vector<int> ids() {
    std::vector<int> out;
    void *last = nullptr;
    for (void *p = zil_queue_peek_head(&q); p; p = zil_queue_get_next(p)) {
      out.push_back(static_cast<Elem *>(p)->id);
      last = p;
      if (out.size() > 6) break;  // a cycle: stop, the size check reports it
    }
    EXPECT_EQ(zil_queue_size(&q), out.size());
    // The tail is compared only when there are elements; an empty queue is judged by its size and
    // emptiness alone.
    if (!out.empty()) { EXPECT_EQ(zil_queue_peek_tail(&q), last); }
    EXPECT_EQ(zil_queue_empty(&q), out.empty() ? 1u : 0u);
    return out;
  }

  void fill(std::initializer_list<int> order) {
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks still
    // run on a partly filled queue.
    for (int i : order) ASSERT_EQ(zil_queue_enqueue(&q, &e[i]), &e[i]);
  }

  using Ids = std::vector<int>;
  zil_queue q;
  Elem e[6];
};

TEST_F(QueueTest, ZeroedHeaderIsAnEmptyUnboundedQueue) {
  // No init call is made: all-zero storage must already work as a queue with bound 0.
  zil_queue zeroed{};
  EXPECT_EQ(zil_queue_empty(&zeroed), 1u);
  EXPECT_EQ(zil_queue_dequeue(&zeroed), nullptr);
  EXPECT_EQ(zil_queue_enqueue(&zeroed, &e[0]), &e[0]);
  EXPECT_EQ(zil_queue_peek_head(&zeroed), &e[0]);
  EXPECT_EQ(zil_queue_full(&zeroed), 0u);
  EXPECT_EQ(zil_queue_max_size(&zeroed), 0u);
}

TEST_F(QueueTest, HostOperationsKeepFifoOrderAndClearLinks) {
  fill({0, 1, 2});
  // Requeue puts the element in front of the head, turning 0, 1, 2 into 3, 0, 1, 2.
  EXPECT_EQ(zil_queue_requeue(&q, &e[3]), &e[3]);
  EXPECT_EQ(ids(), (Ids{3, 0, 1, 2}));

  EXPECT_EQ(zil_queue_dequeue(&q), &e[3]);
  EXPECT_EQ(e[3].next, nullptr);
  // Unqueue gets no predecessor and has to find the element itself, here in the middle of 0, 1, 2.
  EXPECT_EQ(zil_queue_unqueue(&q, &e[1]), &e[1]);
  EXPECT_EQ(e[1].next, nullptr);
  EXPECT_EQ(ids(), (Ids{0, 2}));

  EXPECT_EQ(zil_queue_entry_exists(&q, &e[2]), 1u);
  EXPECT_EQ(zil_queue_entry_exists(&q, &e[1]), 0u);
  EXPECT_EQ(zil_queue_entry_exists(&q, nullptr), 0u);
  // The element came off above, so a second attempt finds nothing and answers null.
  EXPECT_EQ(zil_queue_unqueue(&q, &e[1]), nullptr);

  EXPECT_EQ(zil_queue_unqueue(&q, &e[2]), &e[2]);
  EXPECT_EQ(zil_queue_dequeue(&q), &e[0]);
  EXPECT_EQ(zil_queue_dequeue(&q), nullptr);
  EXPECT_EQ(ids(), Ids{});
  EXPECT_EQ(zil_queue_peek_head(&q), nullptr);
}

TEST_F(QueueTest, BoundIsReportedButNeverEnforced) {
  struct Case {
    const char *what;
    // max goes to init, count is how many elements are queued, and n is how many further slots the
    // reservation asks for.
    uint32_t max, count, n;
    uint32_t want_full, want_reserve;
  };
  const Case cases[] = {
      {"max 0 is unbounded", 0, 5, 100, 0, 0},
      {"at the bound is full, reserving nothing too", 3, 3, 0, 1, 1},
      {"one below, reserving the last slot", 3, 2, 1, 0, 1},
      {"one below, reserving nothing", 3, 2, 0, 0, 0},
      {"past the bound stays full", 3, 4, 0, 1, 1},
      {"a huge reservation does not wrap round to room", 3, 2, 0xFFFFFFFFu, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // These elements die at the end of the iteration while the queue still points at them. The
    // init at the top of the next round, or the one after the loop, drops those pointers before
    // anything follows them.
    Elem elems[5] = {};
    zil_queue_init(&q, c.max);
    EXPECT_EQ(zil_queue_max_size(&q), c.max);
    for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(zil_queue_enqueue(&q, &elems[i]), &elems[i]);
    EXPECT_EQ(zil_queue_size(&q), c.count);
    EXPECT_EQ(zil_queue_full(&q), c.want_full);
    // The answer is 1 once count plus n reaches a non-zero max: 2 + 1 reaches 3, while 2 + 0 does
    // not. In 32 bits 2 + 0xFFFFFFFF would wrap to 1 and look like room, so the sum must not be
    // formed that way.
    EXPECT_EQ(zil_queue_reserve_used(&q, c.n), c.want_reserve);
  }
  // Re-initialising forgets the elements and keeps only the new bound.
  zil_queue_init(&q, 1);
  EXPECT_EQ(zil_queue_size(&q), 0u);
  EXPECT_EQ(zil_queue_requeue(&q, &e[0]), &e[0]);
  // The bound is 1 and already reached, yet the second element is accepted and the size grows to
  // 2.
  EXPECT_EQ(zil_queue_requeue(&q, &e[1]), &e[1]);
  EXPECT_EQ(zil_queue_size(&q), 2u);
}

TEST_F(QueueTest, NullArgumentsAnswerZeroAndChangeNothing) {
  zil_queue_init(nullptr, 3);
  // A null queue answers 0 here as well, so 0 from this call does not prove that there are
  // elements.
  EXPECT_EQ(zil_queue_empty(nullptr), 0u);
  EXPECT_EQ(zil_queue_size(nullptr), 0u);
  EXPECT_EQ(zil_queue_max_size(nullptr), 0u);
  EXPECT_EQ(zil_queue_full(nullptr), 0u);
  EXPECT_EQ(zil_queue_reserve_used(nullptr, 0), 0u);
  EXPECT_EQ(zil_queue_peek_head(nullptr), nullptr);
  EXPECT_EQ(zil_queue_peek_tail(nullptr), nullptr);
  EXPECT_EQ(zil_queue_get_next(nullptr), nullptr);
  EXPECT_EQ(zil_queue_enqueue(nullptr, &e[0]), nullptr);
  EXPECT_EQ(zil_queue_requeue(nullptr, &e[0]), nullptr);
  EXPECT_EQ(zil_queue_dequeue(nullptr), nullptr);
  EXPECT_EQ(zil_queue_unqueue(nullptr, &e[0]), nullptr);
  EXPECT_EQ(zil_queue_entry_exists(nullptr, &e[0]), 0u);

  // The remaining calls each pass one null beside valid arguments; the walk at the end shows that
  // the refusals left 0, 1 as it was.
  fill({0, 1});
  EXPECT_EQ(zil_queue_enqueue(&q, nullptr), nullptr);
  EXPECT_EQ(zil_queue_insert(&q, nullptr, &e[0]), nullptr);
  EXPECT_EQ(zil_queue_insert(nullptr, &e[2], &e[0]), nullptr);
  EXPECT_EQ(zil_queue_remove(&q, nullptr, &e[0]), nullptr);
  EXPECT_EQ(zil_queue_remove(nullptr, &e[1], &e[0]), nullptr);
  EXPECT_EQ(zil_queue_swapqueue(&q, nullptr, &e[0]), nullptr);
  EXPECT_EQ(zil_queue_swapqueue(&q, &e[2], nullptr), nullptr);
  EXPECT_EQ(zil_queue_swapqueue(nullptr, &e[2], &e[0]), nullptr);
  EXPECT_EQ(ids(), (Ids{0, 1}));
}

TEST_F(QueueTest, InsertLinksAfterPrevAndMovesTheTail) {
  fill({0, 1});
  EXPECT_EQ(zil_queue_insert(&q, &e[2], &e[0]), &e[2]);
  EXPECT_EQ(ids(), (Ids{0, 2, 1}));
  // e[1] is the tail at this point, so the tail has to move to e[3].
  EXPECT_EQ(zil_queue_insert(&q, &e[3], &e[1]), &e[3]);
  EXPECT_EQ(ids(), (Ids{0, 2, 1, 3}));
  // A null predecessor means the head: 0, 2, 1, 3 becomes 4, 0, 2, 1, 3.
  EXPECT_EQ(zil_queue_insert(&q, &e[4], nullptr), &e[4]);
  EXPECT_EQ(ids(), (Ids{4, 0, 2, 1, 3}));

  // The host appends after the tail that insert moved.
  EXPECT_EQ(zil_queue_enqueue(&q, &e[5]), &e[5]);
  EXPECT_EQ(ids(), (Ids{4, 0, 2, 1, 3, 5}));

  // An element that is linked (here one on the queue) is refused untouched.
  EXPECT_EQ(zil_queue_insert(&q, &e[0], &e[3]), nullptr);
  EXPECT_EQ(e[0].next, &e[2]);
  // This element is on no queue, but its non-null link is enough to have it refused.
  Elem stray{&e[1], 9};
  EXPECT_EQ(zil_queue_insert(&q, &stray, nullptr), nullptr);
  EXPECT_EQ(ids(), (Ids{4, 0, 2, 1, 3, 5}));
}

TEST_F(QueueTest, RemoveWithPredecessor) {
  struct Case {
    const char *what;
    int elem, prev;  // -1: NULL
    bool removed;
    Ids want;
  };
  // A removal succeeds only if prev is the element that links to elem, or null when elem is the
  // head. Any other pair must leave the queue unchanged.
  const Case cases[] = {
      {"the head with no predecessor is dequeued", 0, -1, true, {1, 2, 3}},
      {"a middle element", 2, 1, true, {0, 1, 3}},
      {"the tail makes its predecessor the tail", 3, 2, true, {0, 1, 2}},
      {"not the head but no predecessor given", 2, -1, false, {0, 1, 2, 3}},
      {"a predecessor that does not link to it", 3, 1, false, {0, 1, 2, 3}},
      {"the head given a predecessor", 0, 3, false, {0, 1, 2, 3}},
      {"an element not on the queue", 4, 3, false, {0, 1, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fill({0, 1, 2, 3});
    Elem *prev = c.prev < 0 ? nullptr : &e[c.prev];
    EXPECT_EQ(zil_queue_remove(&q, &e[c.elem], prev), c.removed ? &e[c.elem] : nullptr);
    if (c.removed) { EXPECT_EQ(e[c.elem].next, nullptr); }
    EXPECT_EQ(ids(), c.want);
    // The host's own operations go on from the header the removal left.
    EXPECT_EQ(zil_queue_enqueue(&q, &e[5]), &e[5]);
    // With the tail 3 removed, 5 must follow 2, giving 0, 1, 2, 5. A stale tail would hang 5 on
    // the removed element, and the walk would miss it.
    Ids after = c.want;
    after.push_back(5);
    EXPECT_EQ(ids(), after);
  }
}

TEST_F(QueueTest, SwapPutsTheNewElementInTheOldOnesPlace) {
  struct Case {
    const char *what;
    int old_elem;
    bool swapped;
    Ids want;
  };
  const Case cases[] = {
      {"old at the head", 0, true, {4, 1, 2}},
      {"old in the middle", 1, true, {0, 4, 2}},
      {"old at the tail", 2, true, {0, 1, 4}},
      {"old not on the queue", 3, false, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fill({0, 1, 2});
    // Success returns the element taken off, not the one put in, so the caller gets the old
    // element back.
    EXPECT_EQ(zil_queue_swapqueue(&q, &e[4], &e[c.old_elem]), c.swapped ? &e[c.old_elem] : nullptr);
    // This holds for the refused case too, because e[3] was not linked to begin with.
    EXPECT_EQ(e[c.old_elem].next, nullptr);
    EXPECT_EQ(ids(), c.want);
    if (!c.swapped) { EXPECT_EQ(e[4].next, nullptr); }
    EXPECT_EQ(zil_queue_enqueue(&q, &e[5]), &e[5]);
    EXPECT_EQ(zil_queue_peek_tail(&q), &e[5]);
    // The first expected id comes off: 4 if the head was swapped, otherwise 0.
    EXPECT_EQ(zil_queue_dequeue(&q), &e[c.want[0]]);
  }
}

TEST_F(QueueTest, SwapRefusesALinkedNewElementAndAnEmptyQueue) {
  // Both elements have null links, so the empty queue alone is the reason for this refusal.
  EXPECT_EQ(zil_queue_swapqueue(&q, &e[1], &e[0]), nullptr);
  fill({0, 1, 2});
  EXPECT_EQ(zil_queue_swapqueue(&q, &e[0], &e[2]), nullptr);
  EXPECT_EQ(ids(), (Ids{0, 1, 2}));
}

// The tail is on the queue although its link is NULL; taking it for an
// element on no queue would link it to itself.
TEST_F(QueueTest, TheTailIsNotAnElementOnNoQueue) {
  struct Case {
    const char *what;
    bool swap;  // else insert
    int elem;   // the element inserted, or swapped in
    int other;  // insert: prev, -1 for the head; swap: the element taken off
  };
  const Case cases[] = {
      {"insert the tail after its predecessor", false, 2, 1},
      {"insert the tail at the head", false, 2, -1},
      {"insert an element after itself", false, 3, 3},
      {"swap the tail in for the head", true, 2, 0},
      {"swap the tail in for itself", true, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fill({0, 1, 2});
    Elem *other = c.other < 0 ? nullptr : &e[c.other];
    void *got = c.swap ? zil_queue_swapqueue(&q, &e[c.elem], other)
                       : zil_queue_insert(&q, &e[c.elem], other);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(ids(), (Ids{0, 1, 2}));
    // Inserting e[3] after itself could make it its own successor, so its link must still be null.
    EXPECT_EQ(e[3].next, nullptr);
  }
}

TEST_F(QueueTest, HostRefusalIsReportedAsNoElement) {
  fill({0});
  // The enqueue spends one refusal and the insert at the head the other, which shows that such an
  // insert also goes through the host. The next enqueue then succeeds.
  host_rqueue_refuse_next(2);
  EXPECT_EQ(zil_queue_enqueue(&q, &e[1]), nullptr);
  EXPECT_EQ(zil_queue_insert(&q, &e[2], nullptr), nullptr);
  EXPECT_EQ(ids(), (Ids{0}));
  EXPECT_EQ(zil_queue_enqueue(&q, &e[1]), &e[1]);
  EXPECT_EQ(ids(), (Ids{0, 1}));
}

// Host and library operations in a long pseudo-random mix, checked against a
// model after every step: a stale tail or count left by one kind of
// operation shows up in the next operation of the other kind.
TEST_F(QueueTest, MixedHostAndLibraryOperationsMatchAModel) {
  std::deque<int> model;
  // The fixed seed gives the same steps on each run, so a failing step number can be reproduced.
  std::mt19937 rng(20240601);
  auto pos = [&](int id) { return std::find(model.begin(), model.end(), id); };
  // The id must be in the model: for an absent one in a non-empty model the search stops at the
  // end, and the last element would be returned as the predecessor.
  auto prev_of = [&](int id) -> Elem * {
    auto it = pos(id);
    return it == model.begin() ? nullptr : &e[*(it - 1)];
  };
  for (int step = 0; step < 3000; ++step) {
    const int id = static_cast<int>(rng() % 6);
    const int other = static_cast<int>(rng() % 6);
    const bool queued = pos(id) != model.end();
    const int op = static_cast<int>(rng() % 7);
    SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " id " << id);
    switch (op) {
      case 0:
        // Elements enter only while the model has them off the queue; otherwise the step changes
        // nothing and the checks below still run.
        if (!queued) {
          ASSERT_EQ(zil_queue_enqueue(&q, &e[id]), &e[id]);
          model.push_back(id);
        }
        break;
      case 1:
        if (!queued) {
          ASSERT_EQ(zil_queue_requeue(&q, &e[id]), &e[id]);
          model.push_front(id);
        }
        break;
      case 2: {
        void *got = zil_queue_dequeue(&q);
        ASSERT_EQ(got, model.empty() ? nullptr : &e[model.front()]);
        if (!model.empty()) model.pop_front();
        break;
      }
      case 3:
        // Unqueue is tried in both states, since an absent element has a defined answer, null.
        ASSERT_EQ(zil_queue_unqueue(&q, &e[id]), queued ? &e[id] : nullptr);
        if (queued) model.erase(pos(id));
        break;
      case 4:
        // One element is off the queue and the other on it, so the two ids cannot be equal here.
        if (!queued && pos(other) != model.end()) {
          ASSERT_EQ(zil_queue_insert(&q, &e[id], &e[other]), &e[id]);
          model.insert(pos(other) + 1, id);
        }
        break;
      case 5:
        if (queued) {
          // The predecessor is looked up before the model forgets the id.
          ASSERT_EQ(zil_queue_remove(&q, &e[id], prev_of(id)), &e[id]);
          model.erase(pos(id));
        }
        break;
      case 6:
        if (!queued && pos(other) != model.end()) {
          ASSERT_EQ(zil_queue_swapqueue(&q, &e[id], &e[other]), &e[other]);
          *pos(other) = id;
        }
        break;
    }
    ASSERT_EQ(ids(), Ids(model.begin(), model.end()));
    // An element off the queue must have a null link, or a later insert or swap would refuse it.
    for (int i = 0; i < 6; ++i)
      if (pos(i) == model.end()) { ASSERT_EQ(e[i].next, nullptr) << "element " << i; }
  }
}

}  // namespace
