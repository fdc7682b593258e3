// Per-packet contexts: the table of kinds, ids and their generations, the
// blocks on packets, and lookups from many threads while kinds change.
#include <zil/zil_pak.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pak_testing.h"

namespace {

using namespace zil::test;

using PakCtx = PakTest;

TEST_F(PakCtx, ThirtyTwoKindsThenTheTableIsFull) {
  uint32_t ids[32];
  for (uint32_t i = 0; i < 32; ++i) {
    ASSERT_EQ(zil_pak_ctx_register("kind", 4 + i, &ids[i]), 0u);
    EXPECT_EQ(ids[i] & 0xFFFF, i);           // slot index
    EXPECT_NE(ids[i] >> 16, 0u);             // generation, never 0
    if (i) {
      EXPECT_NE(ids[i] >> 16, ids[i - 1] >> 16);
    }
  }
  uint32_t id = 0;
  EXPECT_EQ(zil_pak_ctx_register("one too many", 4, &id), kNoMemory);
  EXPECT_EQ(id, 0xFFFFFFFFu);

  // The freed slot is taken again, under a new generation.
  ASSERT_EQ(zil_pak_ctx_unregister(ids[5]), 0u);
  uint32_t again;
  ASSERT_EQ(zil_pak_ctx_register("again", 8, &again), 0u);
  EXPECT_EQ(again & 0xFFFF, 5u);
  EXPECT_NE(again, ids[5]);
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(zil_pak_ctx_unregister(i == 5 ? again : ids[i]), 0u);
}

TEST_F(PakCtx, RegistrationRefusals) {
  uint32_t id;
  EXPECT_EQ(zil_pak_ctx_register(nullptr, 4, &id), kInvalid);
  EXPECT_EQ(zil_pak_ctx_register("x", 0, &id), kInvalid);
  EXPECT_EQ(zil_pak_ctx_register("x", 4, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_ctx_unregister(0), kInvalid);
  EXPECT_EQ(zil_pak_ctx_unregister(0x10020), kInvalid);  // slot 32
  EXPECT_EQ(zil_pak_ctx_unregister(0x10001), kInvalid);  // a free slot
}

TEST_F(PakCtx, AStaleIdIsRefusedEverywhere) {
  Pak pak(20);
  uint32_t old_id, other;
  ASSERT_EQ(zil_pak_ctx_register("first", 4, &old_id), 0u);
  ASSERT_EQ(zil_pak_ctx_set(old_id, pak, "ab", 2), 0u);
  ASSERT_EQ(zil_pak_ctx_unregister(old_id), 0u);
  ASSERT_EQ(zil_pak_ctx_register("second", 4, &other), 0u);
  ASSERT_EQ(other & 0xFFFF, old_id & 0xFFFF);  // same slot, another module's kind

  char buf[8];
  uint32_t len = sizeof buf;
  EXPECT_EQ(zil_pak_ctx_set(old_id, pak, "cd", 2), kInvalid);
  EXPECT_EQ(zil_pak_ctx_get(old_id, pak, buf, &len), kInvalid);
  EXPECT_EQ(zil_pak_ctx_destroy(old_id, pak), kInvalid);
  EXPECT_EQ(zil_pak_ctx_exist(old_id, pak), 0u);
  // The stale id does not take the slot's new kind away.
  EXPECT_EQ(zil_pak_ctx_unregister(old_id), kInvalid);
  ASSERT_EQ(zil_pak_ctx_set(other, pak, "ef", 2), 0u);
  EXPECT_EQ(zil_pak_ctx_exist(other, pak), 1u);
  EXPECT_EQ(zil_pak_ctx_unregister(other), 0u);
  // The old kind's block stays on the packet until it is returned (the
  // fixture sees it freed).
}

// The generation is 16 bits: after 65,535 registrations in a slot an id
// comes round again, maybe with a larger size. A block of the earlier kind
// still on a packet keeps its own room.
TEST_F(PakCtx, GenerationWrapsPastZeroAndOldBlocksKeepTheirRoom) {
  Pak pak(20);
  uint32_t first;
  ASSERT_EQ(zil_pak_ctx_register("small", 4, &first), 0u);
  ASSERT_EQ(zil_pak_ctx_set(first, pak, "abcd", 4), 0u);
  ASSERT_EQ(zil_pak_ctx_unregister(first), 0u);
  uint32_t id = 0;
  for (uint32_t i = 0; i < 65535; ++i) {
    ASSERT_EQ(zil_pak_ctx_register("large", 16, &id), 0u);
    ASSERT_NE(id >> 16, 0u) << "generation 0 after " << i << " registrations";
    if (i < 65534) {
      ASSERT_EQ(zil_pak_ctx_unregister(id), 0u);
    }
  }
  ASSERT_EQ(id, first);
  EXPECT_EQ(zil_pak_ctx_set(id, pak, "0123456789abcdef", 16), kInvalid);
  char buf[16];
  uint32_t len = sizeof buf;
  ASSERT_EQ(zil_pak_ctx_get(id, pak, buf, &len), 0u);
  EXPECT_EQ(std::string(buf, len), "abcd");
  EXPECT_EQ(zil_pak_ctx_unregister(id), 0u);
}

TEST_F(PakCtx, SetGetDestroy) {
  Pak pak(20);
  uint32_t id, unset;
  ASSERT_EQ(zil_pak_ctx_register("flow", 8, &id), 0u);
  ASSERT_EQ(zil_pak_ctx_register("never set", 8, &unset), 0u);
  ASSERT_EQ(zil_pak_ctx_set(id, pak, "12345678", 8), 0u);
  // Set twice: one block, the second length.
  ASSERT_EQ(zil_pak_ctx_set(id, pak, "abc", 3), 0u);
  EXPECT_EQ(zil_queue_size(&pak->contexts), 1u);
  EXPECT_EQ(zil_pak_ctx_set(id, pak, "123456789", 9), kInvalid);  // above the kind's size

  char buf[16] = {};
  uint32_t len = 2;
  EXPECT_EQ(zil_pak_ctx_get(id, pak, buf, &len), kInvalid);  // too little room
  EXPECT_EQ(len, 2u);
  len = 3;
  ASSERT_EQ(zil_pak_ctx_get(id, pak, buf, &len), 0u);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  len = sizeof buf;
  EXPECT_EQ(zil_pak_ctx_get(unset, pak, buf, &len), kNotFound);
  EXPECT_EQ(zil_pak_ctx_exist(unset, pak), 0u);
  EXPECT_EQ(zil_pak_ctx_destroy(unset, pak), kInvalid);

  // A second kind goes on the same packet; destroying the first keeps it.
  ASSERT_EQ(zil_pak_ctx_set(unset, pak, "zz", 2), 0u);
  ASSERT_EQ(zil_pak_ctx_destroy(id, pak), 0u);
  EXPECT_EQ(zil_pak_ctx_exist(id, pak), 0u);
  EXPECT_EQ(zil_pak_ctx_exist(unset, pak), 1u);
  len = sizeof buf;
  ASSERT_EQ(zil_pak_ctx_get(unset, pak, buf, &len), 0u);
  EXPECT_EQ(std::string(buf, len), "zz");

  // Refusals of each call.
  EXPECT_EQ(zil_pak_ctx_set(0, pak, "a", 1), kInvalid);
  EXPECT_EQ(zil_pak_ctx_set(id, nullptr, "a", 1), kInvalid);
  EXPECT_EQ(zil_pak_ctx_set(id, pak, nullptr, 1), kInvalid);
  EXPECT_EQ(zil_pak_ctx_set(id, pak, "a", 0), kInvalid);
  EXPECT_EQ(zil_pak_ctx_get(id, nullptr, buf, &len), kInvalid);
  EXPECT_EQ(zil_pak_ctx_get(id, pak, nullptr, &len), kInvalid);
  EXPECT_EQ(zil_pak_ctx_get(id, pak, buf, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_ctx_get(0, pak, buf, &len), kInvalid);
  EXPECT_EQ(zil_pak_ctx_destroy(0, pak), kInvalid);
  EXPECT_EQ(zil_pak_ctx_destroy(id, nullptr), kInvalid);
  EXPECT_EQ(zil_pak_ctx_exist(0, pak), 0u);
  EXPECT_EQ(zil_pak_ctx_exist(id, nullptr), 0u);

  // Returning the packet frees every block still on it (the fixture counts).
  ASSERT_EQ(zil_pak_ctx_set(id, pak, "again", 5), 0u);
  EXPECT_EQ(zil_queue_size(&pak->contexts), 2u);
  EXPECT_EQ(zil_pak_return_buffer(&pak.p), 0u);
  EXPECT_EQ(zil_pak_ctx_unregister(id), 0u);
  EXPECT_EQ(zil_pak_ctx_unregister(unset), 0u);
}

// Eight threads work contexts on packets of their own while another thread
// registers and unregisters kinds: lookups see a kind whole or not at all.
TEST_F(PakCtx, ThreadsOnTheirOwnPacketsWhileKindsChange) {
  uint32_t steady;
  ASSERT_EQ(zil_pak_ctx_register("steady", 16, &steady), 0u);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> churned{0};
  std::thread churn([&] {
    while (!stop.load()) {
      uint32_t id;
      if (zil_pak_ctx_register("churn", 4, &id) == 0) {
        EXPECT_EQ(zil_pak_ctx_unregister(id), 0u);
        churned.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> workers;
  std::atomic<uint32_t> failures{0};
  for (uint32_t t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      Pak pak(64);
      for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t value[2] = {t, i};
        if (zil_pak_ctx_set(steady, pak, value, sizeof value) != 0) failures.fetch_add(1);
        uint32_t back[4] = {};
        uint32_t len = sizeof back;
        if (zil_pak_ctx_get(steady, pak, back, &len) != 0 || len != sizeof value ||
            back[0] != t || back[1] != i)
          failures.fetch_add(1);
      }
    });
  for (auto &w : workers) w.join();
  // The churn ran at least once beside the workers (bounded by them finishing).
  while (churned.load() == 0) std::this_thread::yield();
  stop.store(true);
  churn.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(zil_pak_ctx_unregister(steady), 0u);
}

}  // namespace
