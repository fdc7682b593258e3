// The delivery helper at the end of every family's provide function: the
// order of its steps (what runs under the op lock and what after it), the
// three ways a result reaches a client, a second provide, and a queue
// that refuses the result.
#include <gtest/gtest.h>
#include <pthread.h>
#include <zil/zil_async.h>

#include "async_family.h"
#include "async_provide_int.h"

namespace {

using namespace tfam;
namespace status = zil::test::status;

// Whether the calling thread could take the op lock now (and gave it back).
bool op_lock_free(zil_async_ctx *ctx) {
  if (pthread_mutex_trylock(&ctx->op_lock) != 0) return false;
  pthread_mutex_unlock(&ctx->op_lock);
  return true;
}

// What the fake family saw of one delivery.
struct Seen {
  int stores = 0;
  bool stored_under_lock = false;
  int queued = 0;
  bool queued_unlocked = false;
  zdmh queued_to = 0;
  future queued_future{};
  int called = 0;
  bool called_unlocked = false;
  pthread_t called_on{};
};
Seen g_seen;
zil_async_ctx *g_ctx;
uint32_t g_queue_rc;
constexpr zdmh kClient = 0x1234;

int seen_callback(const future *) {
  ++g_seen.called;
  g_seen.called_unlocked = op_lock_free(g_ctx);
  g_seen.called_on = pthread_self();
  return 0;
}

// The family's words: its client's dispatch instance lives in word 0.
zdmh client_of(const zil_async_ctx *ctx) { return static_cast<zdmh>(ctx->family[0]); }

uint32_t fake_queue(zil_async_ctx *ctx, zdmh client, zil_async_callback, const future &f) {
  ++g_seen.queued;
  g_seen.queued_unlocked = op_lock_free(ctx);
  g_seen.queued_to = client;
  g_seen.queued_future = f;
  return g_queue_rc;
}

constexpr zil::async::Delivery kFake{"TPERROR001", client_of, fake_queue};

class AsyncProvide : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    g_seen = Seen{};
    g_queue_rc = 0;
  }
  // A new request, guarded as a back end guards it before it provides.
  zil_async_ctx *make(zil_async_callback callback, zdmh client, future *f) {
    const zil_async_req req = make_req(callback, 5, 6);
    zil_async_ctx *ctx = nullptr;
    EXPECT_EQ(zil_async_impl_create_ctx(kOpcode, &req, f, &ctx), 0u);
    zil_async_impl_lock_op(ctx);
    ctx->family[0] = client;
    zil_async_impl_unlock_op(ctx);
    zil_async_ctx *guarded = nullptr;
    EXPECT_EQ(zil_async_impl_op_guard(f->op_id, &guarded), 0u);
    g_ctx = ctx;
    return ctx;
  }
  uint32_t provide_value(zil_async_ctx *ctx, uint32_t value) {
    return zil::async::provide(ctx, kFake, [&](zil_async_ctx *c) {
      ++g_seen.stores;
      g_seen.stored_under_lock = !op_lock_free(c);
      c->family[kValue] = value;
    });
  }
  // The value stored, collected as a _get_result does; ends the request.
  uint32_t collect(const future &f, uint32_t *value) {
    zil_async_ctx *ctx = nullptr;
    if (uint32_t rc = zil_async_impl_retain_and_lock_ctx(f.op_id, &ctx); rc != 0) return rc;
    *value = static_cast<uint32_t>(ctx->family[kValue]);
    zil_async_impl_withdrawn_ctx(ctx);
    return 0;
  }
};

struct RouteCase {
  const char *what;
  bool callback;
  zdmh client;
  uint32_t queue_rc;
  uint32_t want_rc;
  int want_called, want_queued;
  bool collectable;  // the request can still be collected afterwards
};

const RouteCase kRoutes[] = {
    {"no callback: the waiters are woken", false, kClient, 0, 0, 0, 0, true},
    {"a client without a dispatch instance is called here", true, 0, 0, 0, 1, 0, true},
    {"a client with a dispatch instance gets a queued job", true, kClient, 0, 0, 0, 1, true},
    {"a refused job discards the request", true, kClient, status::kNoMemory, status::kNoMemory, 0,
     1, false},
};

TEST_F(AsyncProvide, DeliversOnceByTheClientsRoute) {
  for (const RouteCase &c : kRoutes) {
    SCOPED_TRACE(c.what);
    g_seen = Seen{};
    g_queue_rc = c.queue_rc;
    future f{};
    zil_async_ctx *ctx = make(c.callback ? seen_callback : nullptr, c.client, &f);
    EXPECT_EQ(provide_value(ctx, 7), c.want_rc);
    EXPECT_EQ(g_seen.stores, 1);
    EXPECT_TRUE(g_seen.stored_under_lock) << "the result words are written under the op lock";
    EXPECT_EQ(ctx->done, 1u);
    EXPECT_EQ(g_seen.called, c.want_called);
    if (g_seen.called != 0) {
      EXPECT_TRUE(g_seen.called_unlocked) << "a callback never runs under the op lock";
      EXPECT_TRUE(pthread_equal(g_seen.called_on, pthread_self()));
    }
    EXPECT_EQ(g_seen.queued, c.want_queued);
    if (g_seen.queued != 0) {
      EXPECT_TRUE(g_seen.queued_unlocked) << "the job is queued after the op lock is released";
      EXPECT_EQ(g_seen.queued_to, c.client);
      EXPECT_EQ(g_seen.queued_future.op_id, f.op_id);
      EXPECT_EQ(g_seen.queued_future.opcode, kOpcode);
      EXPECT_EQ(g_seen.queued_future.user1, 5u);
      EXPECT_EQ(g_seen.queued_future.user2, 6u);
    }
    if (!c.callback) {
      EXPECT_EQ(zil_async_wait(&f), 0u) << "done: a wait returns at once";
    }
    EXPECT_EQ(zil_async_impl_op_yield(ctx), 0u);
    uint32_t value = 0;
    if (c.collectable) {
      EXPECT_EQ(collect(f, &value), 0u);
      EXPECT_EQ(value, 7u);
    } else {
      EXPECT_EQ(collect(f, &value), status::kNotFound);
      EXPECT_EQ(zil_async_wait(&f), status::kNotFound);
    }
  }
  wait_none_in_use();
}

TEST_F(AsyncProvide, SecondProvideIsRefusedAndStoresNothing) {
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "with a callback" : "without a callback");
    g_seen = Seen{};
    future f{};
    zil_async_ctx *ctx = make(callback ? seen_callback : nullptr, 0, &f);
    ASSERT_EQ(provide_value(ctx, 1), 0u);
    EXPECT_EQ(provide_value(ctx, 2), status::kAlready);
    EXPECT_EQ(g_seen.stores, 1) << "the second result is not stored";
    EXPECT_EQ(g_seen.called, callback ? 1 : 0) << "the client is called once at most";
    EXPECT_EQ(zil_async_impl_op_yield(ctx), 0u);
    uint32_t value = 0;
    EXPECT_EQ(collect(f, &value), 0u);
    EXPECT_EQ(value, 1u);
  }
  wait_none_in_use();
}

}  // namespace
