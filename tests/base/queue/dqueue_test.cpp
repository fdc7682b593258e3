#include <zil/zil_queue.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The ring's elements from the head's next round to the head, checking on
// the way that every prev link mirrors the next link before it.
std::vector<zil_dqueue *> walk(zil_dqueue *head) {
  std::vector<zil_dqueue *> out;
  zil_dqueue *at = head;
  for (zil_dqueue *e = zil_dqueue_get_next(head); e != head; e = zil_dqueue_get_next(e)) {
    EXPECT_EQ(zil_dqueue_get_prev(e), at);
    out.push_back(at = e);
    if (out.size() > 8) break;  // broken ring: stop, the comparison reports it
  }
  EXPECT_EQ(zil_dqueue_get_prev(head), at);
  return out;
}

using Ring = std::vector<zil_dqueue *>;

TEST(Dqueue, InitialisedHeadIsAnEmptyRing) {
  zil_dqueue head;
  zil_dqueue_init(&head, 42);
  EXPECT_EQ(zil_dqueue_initial_element(&head), 1u);
  EXPECT_EQ(zil_dqueue_get_next(&head), &head);
  EXPECT_EQ(zil_dqueue_get_prev(&head), &head);
  EXPECT_EQ(zil_dqueue_get_parent(&head), 42u);
  EXPECT_EQ(walk(&head), Ring{});
}

TEST(Dqueue, InsertFirstAndLastThenRemove) {
  zil_dqueue head, a, b, c;
  zil_dqueue_init(&head, 0);
  zil_dqueue_init(&a, 1);
  zil_dqueue_init(&b, 2);
  zil_dqueue_init(&c, 3);

  zil_dqueue_insert(&a, &head);
  zil_dqueue_insert(&b, zil_dqueue_get_prev(&head));
  EXPECT_EQ(walk(&head), (Ring{&a, &b}));
  zil_dqueue_insert(&c, &head);
  EXPECT_EQ(walk(&head), (Ring{&c, &a, &b}));
  EXPECT_EQ(zil_dqueue_initial_element(&head), 0u);
  EXPECT_EQ(zil_dqueue_initial_element(&a), 0u);

  zil_dqueue_remove(&a);
  EXPECT_EQ(walk(&head), (Ring{&c, &b}));
  EXPECT_EQ(zil_dqueue_initial_element(&a), 1u);
  EXPECT_EQ(zil_dqueue_get_parent(&a), 1u);

  // Removing an element on no ring changes nothing, on it or on the ring.
  zil_dqueue_remove(&a);
  EXPECT_EQ(zil_dqueue_initial_element(&a), 1u);
  EXPECT_EQ(walk(&head), (Ring{&c, &b}));

  zil_dqueue_remove(&c);
  EXPECT_EQ(zil_dqueue_get_next(&head), &b);
  zil_dqueue_remove(&b);
  EXPECT_EQ(zil_dqueue_initial_element(&head), 1u);
}

TEST(Dqueue, ParentIsSetToZeroOnlyByInit) {
  zil_dqueue e;
  zil_dqueue_init(&e, 7);
  zil_dqueue_set_parent(&e, 0);
  EXPECT_EQ(zil_dqueue_get_parent(&e), 7u);
  // The word holds an address whole in either build.
  const auto owner = reinterpret_cast<uintptr_t>(&e);
  zil_dqueue_set_parent(&e, owner);
  EXPECT_EQ(zil_dqueue_get_parent(&e), owner);
  zil_dqueue_init(&e, 0);
  EXPECT_EQ(zil_dqueue_get_parent(&e), 0u);
}

TEST(Dqueue, NullAndNeverInitialisedElements) {
  zil_dqueue head;
  zil_dqueue_init(&head, 0);
  zil_dqueue_init(nullptr, 1);
  zil_dqueue_insert(nullptr, &head);
  zil_dqueue_insert(&head, nullptr);
  zil_dqueue_remove(nullptr);
  zil_dqueue_set_parent(nullptr, 1);
  EXPECT_EQ(zil_dqueue_get_next(nullptr), nullptr);
  EXPECT_EQ(zil_dqueue_get_prev(nullptr), nullptr);
  EXPECT_EQ(zil_dqueue_get_parent(nullptr), 0u);
  EXPECT_EQ(zil_dqueue_initial_element(nullptr), 0u);
  EXPECT_EQ(zil_dqueue_initial_element(&head), 1u);

  // A zero-filled element is on no ring: removing it must not follow its
  // null links, and leaves it linked to itself.
  zil_dqueue zeroed{};
  EXPECT_EQ(zil_dqueue_get_prev(&zeroed), nullptr);
  EXPECT_EQ(zil_dqueue_initial_element(&zeroed), 0u);
  zil_dqueue_remove(&zeroed);
  EXPECT_EQ(zil_dqueue_initial_element(&zeroed), 1u);
  zil_dqueue_insert(&zeroed, &head);
  EXPECT_EQ(walk(&head), Ring{&zeroed});
}

}  // namespace
