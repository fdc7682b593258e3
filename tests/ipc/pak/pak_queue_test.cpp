// Packet queues: order, the on-queue mark, and packets refused while queued.
#include <zil/zil_pak.h>
#include <zil/zil_queue.h>

#include <gtest/gtest.h>

#include <vector>

#include "pak_testing.h"

namespace {

using namespace zil::test;

using PakQueue = PakTest;

std::vector<zil_pak *> walk(zil_queue *q) {
  std::vector<zil_pak *> out;
  for (auto *p = static_cast<zil_pak *>(zil_queue_peek_head(q)); p; p = zil_pak_queue_get_next(p))
    out.push_back(p);
  return out;
}

TEST_F(PakQueue, OrderOfEnqueueHeadAndInsert) {
  Pak a(10), b(10), c(10), d(10);
  zil_queue q;
  zil_queue_init(&q, 0);
  ASSERT_EQ(zil_pak_queue_enqueue(&q, b), 0u);
  ASSERT_EQ(zil_pak_queue_enqueue_head(&q, a), 0u);
  ASSERT_EQ(zil_pak_queue_enqueue(&q, d), 0u);
  ASSERT_EQ(zil_pak_queue_insert(&q, c, b), 0u);
  EXPECT_EQ(walk(&q), (std::vector<zil_pak *>{a, b, c, d}));
  EXPECT_EQ(zil_queue_size(&q), 4u);

  // Queued packets cannot be returned, nor put on a queue again (the tail
  // d has a NULL link but is marked).
  zil_queue other;
  zil_queue_init(&other, 0);
  for (zil_pak *p : {a.p, c.p, d.p}) {
    zil_pak *copy = p;
    EXPECT_EQ(zil_pak_return_buffer(&copy), kBusy);
    EXPECT_EQ(copy, p);
    EXPECT_EQ(zil_pak_queue_enqueue(&other, p), kInvalid);
    EXPECT_EQ(zil_pak_queue_enqueue_head(&other, p), kInvalid);
    EXPECT_EQ(zil_pak_queue_insert(&q, p, b), kInvalid);
  }
  EXPECT_EQ(zil_queue_size(&other), 0u);
  EXPECT_EQ(walk(&q), (std::vector<zil_pak *>{a, b, c, d}));

  for (zil_pak *want : {a.p, b.p, c.p, d.p}) {
    zil_pak *got = zil_pak_queue_dequeue(&q);
    ASSERT_EQ(got, want);
    EXPECT_EQ(got->link, nullptr);
    EXPECT_EQ(got->on_queue, 0u);
  }
  EXPECT_EQ(zil_pak_queue_dequeue(&q), nullptr);
  // Dequeued packets are returned by the Pak destructors.
}

TEST_F(PakQueue, Refusals) {
  Pak a(10), loose(10);
  zil_queue q;
  zil_queue_init(&q, 0);
  EXPECT_EQ(zil_pak_queue_enqueue(nullptr, a), kInvalid);
  EXPECT_EQ(zil_pak_queue_enqueue(&q, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_queue_enqueue_head(nullptr, a), kInvalid);
  EXPECT_EQ(zil_pak_queue_insert(&q, a, nullptr), kInvalid);
  // prev on no queue: linking after it would lose the packet.
  EXPECT_EQ(zil_pak_queue_insert(&q, a, loose), kInvalid);
  EXPECT_EQ(zil_queue_size(&q), 0u);
  EXPECT_EQ(zil_pak_queue_dequeue(nullptr), nullptr);
  EXPECT_EQ(zil_pak_queue_get_next(nullptr), nullptr);
  ASSERT_EQ(zil_pak_queue_enqueue(&q, a), 0u);
  EXPECT_EQ(zil_pak_queue_insert(&q, a, a), kInvalid);
  EXPECT_EQ(zil_pak_queue_get_next(a), nullptr);
  EXPECT_EQ(zil_pak_queue_dequeue(&q), a.p);
}

}  // namespace
