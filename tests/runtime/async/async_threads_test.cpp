// Several client threads on the road at once, with a back end answering on
// a thread of its own and a cleanup walking the requests meanwhile.
#include <gtest/gtest.h>
#include <zil/zil_async.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "async_family.h"

namespace {

using namespace tfam;

constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 150;

// Each request's value tells its client thread and number, so a result
// delivered to the wrong request shows.
uint32_t value_of(int thread, int i) { return static_cast<uint32_t>(thread * 10000 + i); }

TEST_F(AsyncTest, ClientThreadsEachGetTheirOwnResults) {
  std::atomic<bool> stop{false};
  // The asynchronous back end answers every held request with its value.
  std::thread answering([&] {
    for (;;) {
      const uint32_t op_id = async_backend().take();
      if (op_id == 0) return;
      zil_async_ctx *ctx = nullptr;
      ASSERT_EQ(zil_async_impl_op_guard(op_id, &ctx), 0u);
      const uint32_t want = ctx->user1;
      EXPECT_EQ(provide(ctx, 0, want), 0u);
      zil_async_impl_op_yield(ctx);
    }
  });
  // A cleanup for a client that has no requests walks them all meanwhile.
  std::thread walking([&] {
    while (!stop.load()) zil_async_impl_walk_and_cleanup(match_client, reinterpret_cast<void *>(99));
  });
  Client with_zdm{make_client_zdm(), 1};
  std::vector<std::vector<std::unique_ptr<Plan>>> plans(kThreads);
  std::vector<std::thread> clients;
  std::atomic<int> collected_by_wait{0};
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const Backend backend = (i + t) % 2 == 0 ? Backend::kSync : Backend::kAsync;
        const int way = (i + t) % 3;  // 0 client zdm, 1 inline, 2 wait
        const uint32_t value = value_of(t, i);
        zil_async_req req = make_req(way == 2 ? nullptr : collect_in_callback, value);
        plans[t].push_back(std::make_unique<Plan>(
            Plan{backend == Backend::kSync ? Answer::kValue : Answer::kHold, value}));
        Plan *plan = plans[t].back().get();
        future f{};
        const uint32_t rc =
            request_async(way == 0 ? with_zdm : Client{}, backend, plan, &req, &f);
        ASSERT_EQ(rc, 0u);
        if (way == 2) {
          EXPECT_EQ(zil_async_wait(&f), 0u);
          uint32_t status = 1, got = 0;
          EXPECT_EQ(get_result(&f, &status, &got), 0u);
          EXPECT_EQ(got, value);
          ++collected_by_wait;
        }
      }
    });
  }
  for (std::thread &c : clients) c.join();

  int by_callback = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRequestsPerThread; ++i) by_callback += (i + t) % 3 != 2;
  const std::vector<Delivery> d = journal().wait_deliveries(static_cast<size_t>(by_callback));
  ASSERT_EQ(d.size(), static_cast<size_t>(by_callback));
  for (const Delivery &one : d) {
    EXPECT_EQ(one.rc, 0u);
    EXPECT_EQ(one.value, one.f.user1);
  }
  EXPECT_EQ(collected_by_wait.load(), kThreads * kRequestsPerThread - by_callback);
  wait_none_in_use();
  stop = true;
  walking.join();
  async_backend().hold(0);  // the answering thread's signal to end
  answering.join();
  zil_dm_destroy(&with_zdm.zdm);
}

}  // namespace
