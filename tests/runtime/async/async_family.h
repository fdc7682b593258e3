// A small family for the tests of the asynchronous request machinery: one
// request kind with a synchronous back end (run on "ZIL Sync ZDM") and an
// asynchronous one (answered later by the test, by op id), a provide
// function that delivers once through the machinery's delivery helper, and
// a _get_result call, all following the road that the network families take.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <zil/zil_async.h>
#include <zil/zil_dm.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "async_provide_int.h"
#include "zil_testing.h"
#include "zil_zdm.h"

namespace tfam {

constexpr zil_async_opcode kOpcode = 901;
constexpr zil_async_opcode kOtherOpcode = 902;
using zil::test::status::kInvalid;
using zil::test::status::kNotFound;
using zil::test::status::kNotReady;
using zil::test::status::kWrongOpcode;
constexpr uint32_t kProvidedTwice = zil::test::status::kAlready;
constexpr uint32_t kCallbackSet = zil::test::status::kIncompatible;
constexpr uint32_t kBackendFailed = zil::test::status::kIoFailed;

// Words of the family area.
enum Word : int { kClientZdm = 0, kClient = 1, kStatus = 2, kValue = 3 };

using zil::test::Latch;

// What a callback saw: the future and what _get_result gave it there.
struct Delivery {
  future f;
  uint32_t rc;
  uint32_t status;
  uint32_t value;
  pthread_t thread;
};

// Everything the family's callbacks and back ends report, for the tests.
class Journal {
 public:
  void add(const Delivery &d) {
    std::lock_guard<std::mutex> lock(m_);
    deliveries_.push_back(d);
    cv_.notify_all();
  }
  void ran_op(uint32_t op_id) {
    std::lock_guard<std::mutex> lock(m_);
    ops_run_.push_back(op_id);
    cv_.notify_all();
  }
  // Block until n deliveries have arrived (bounded); returns them.
  std::vector<Delivery> wait_deliveries(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, zil::test::kWaitBound, [&] { return deliveries_.size() >= n; }))
      ADD_FAILURE() << "waited in vain for delivery " << n;
    return {deliveries_.begin(), deliveries_.end()};
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(m_);
    return {deliveries_.begin(), deliveries_.end()};
  }
  std::vector<uint32_t> ops_run() {
    std::lock_guard<std::mutex> lock(m_);
    return ops_run_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Delivery> deliveries_;
  std::vector<uint32_t> ops_run_;
};

inline Journal &journal() {
  static Journal j;
  return j;
}

// ---- the family ----

uint32_t get_result(const future *f, uint32_t *status, uint32_t *value);

// The client's callback: collects the result at once, as clients do.
inline int collect_in_callback(const future *f) {
  Delivery d{*f, 0, 0, 0, pthread_self()};
  d.rc = get_result(f, &d.status, &d.value);
  journal().add(d);
  return 0;
}

// A callback that only records; the test collects.
inline int note_callback(const future *f) {
  journal().add(Delivery{*f, 0, 0, 0, pthread_self()});
  return 0;
}

struct Job {
  zil_async_callback callback;
  future f;
};

inline void run_client_job(zdmh, void *data, uint64_t) {
  auto *job = static_cast<Job *>(data);
  job->callback(&job->f);
  delete job;
}

inline zdmh client_zdm_of(const zil_async_ctx *ctx) {
  return static_cast<zdmh>(ctx->family[kClientZdm]);
}

inline uint32_t queue_to_client(zil_async_ctx *, zdmh client, zil_async_callback callback,
                                const future &f) {
  auto *job = new Job{callback, f};
  if (int rc = zil_dm_execute(client, run_client_job, job, 0); rc != 0) {
    delete job;
    return zil::test::status::from_errno(rc);
  }
  return 0;
}

constexpr zil::async::Delivery kDelivery{"TFERROR001", client_zdm_of, queue_to_client};

// The family's provide function: store the result and deliver it once.
inline uint32_t provide(zil_async_ctx *ctx, uint32_t status, uint32_t value) {
  return zil::async::provide(ctx, kDelivery, [&](zil_async_ctx *c) {
    c->family[kStatus] = status;
    c->family[kValue] = value;
  });
}

// How a back end answers a request.
enum class Answer {
  kValue,    // status 0 and the request's value
  kFail,     // the back end's failure status
  kTwice,    // provides twice; the second must be refused
  kHold,     // answers later (asynchronous back end only: the test answers)
  kAtOnce,   // asynchronous back end: answers before the _async call returns
};

enum class Backend { kSync, kAsync };

struct Plan {
  Answer answer = Answer::kValue;
  uint32_t value = 0;
  Latch *gate = nullptr;       // the synchronous operation waits for it first
  Latch *started = nullptr;    // opened when the synchronous operation starts
  Latch *finished = nullptr;   // opened when the synchronous operation has answered
  uint32_t second_rc = 0;      // what a second provide returned (kTwice)
};

// The back end's road: guard by op id, provide, yield.
inline uint32_t answer_by_op_id(uint32_t op_id, uint32_t status, uint32_t value) {
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_async_impl_op_guard(op_id, &ctx); rc != 0) return rc;
  const uint32_t rc = provide(ctx, status, value);
  zil_async_impl_op_yield(ctx);
  return rc;
}

inline uint32_t answer_with(zil_async_ctx *ctx, Plan *plan) {
  // Read the plan first: once the result is delivered the client may be
  // gone with it (a plan that answers twice is kept until then).
  const Answer answer = plan->answer;
  const uint32_t value = plan->value;
  const uint32_t rc = provide(ctx, answer == Answer::kFail ? kBackendFailed : 0, value);
  if (answer == Answer::kTwice) plan->second_rc = provide(ctx, 0, value + 1);
  return rc;
}

// The synchronous back end, run on "ZIL Sync ZDM".
inline void sync_runner(zil_async_ctx *ctx, void *data) {
  auto *plan = static_cast<Plan *>(data);
  journal().ran_op(ctx->op_id);
  if (plan->started != nullptr) plan->started->open();
  if (plan->gate != nullptr) plan->gate->wait();
  // Once the result is delivered the client may be gone with its plan.
  Latch *finished = plan->finished;
  answer_with(ctx, plan);
  if (finished != nullptr) finished->open();
}

// The asynchronous back end: keeps the op ids it was handed until the test
// answers them.
class AsyncBackend {
 public:
  uint32_t start(uint32_t op_id, Plan *plan) {
    if (plan->answer == Answer::kHold) {
      hold(op_id);
      return 0;
    }
    zil_async_ctx *ctx = nullptr;
    if (uint32_t rc = zil_async_impl_op_guard(op_id, &ctx); rc != 0) return rc;
    answer_with(ctx, plan);
    zil_async_impl_op_yield(ctx);
    return 0;
  }
  void hold(uint32_t op_id) {
    std::lock_guard<std::mutex> lock(m_);
    held_.push_back(op_id);
    cv_.notify_all();
  }
  // The oldest op id held back; blocks until there is one (bounded: 0 and
  // a failure when none comes).
  uint32_t take() {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, zil::test::kWaitBound, [&] { return !held_.empty(); })) {
      ADD_FAILURE() << "no request reached the asynchronous back end";
      return 0;
    }
    const uint32_t op_id = held_.front();
    held_.pop_front();
    return op_id;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<uint32_t> held_;
};

inline AsyncBackend &async_backend() {
  static AsyncBackend b;
  return b;
}

// A client: its dispatch manager (0 for none) and a tag for cleanup.
struct Client {
  zdmh zdm = 0;
  uintptr_t tag = 0;
};

// The family's _async call.
inline uint32_t request_async(const Client &client, Backend backend, Plan *plan,
                              const zil_async_req *req, future *f) {
  if (req == nullptr || req->magic != ZIL_ASYNC_REQ_MAGIC) return zil::test::status::kBadMagic;
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_async_impl_create_ctx(kOpcode, req, f, &ctx); rc != 0) return rc;
  // A cleanup may already be walking: fill the family's words under the lock.
  zil_async_impl_lock_op(ctx);
  ctx->family[kClientZdm] = client.zdm;
  ctx->family[kClient] = client.tag;
  zil_async_impl_unlock_op(ctx);
  const uint32_t op_id = ctx->op_id;
  const uint32_t rc = backend == Backend::kSync
                          ? zil_async_impl_submit(ctx, nullptr, sync_runner, plan)
                          : async_backend().start(op_id, plan);
  if (rc != 0) zil_async_impl_discard_ctx(ctx);
  return rc;
}

// The family's _get_result call.
inline uint32_t get_result_of(const future *f, zil_async_opcode opcode, uint32_t *status,
                              uint32_t *value) {
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_async_impl_retain_and_lock_ctx(f->op_id, &ctx); rc != 0) return rc;
  if (f->opcode != opcode || ctx->opcode != opcode) {
    zil_async_impl_release_and_unlock_ctx(ctx);
    return kWrongOpcode;
  }
  if (ctx->done == 0) {
    zil_async_impl_release_and_unlock_ctx(ctx);
    return kNotReady;
  }
  *status = static_cast<uint32_t>(ctx->family[kStatus]);
  *value = static_cast<uint32_t>(ctx->family[kValue]);
  zil_async_impl_withdrawn_ctx(ctx);
  return 0;
}

inline uint32_t get_result(const future *f, uint32_t *status, uint32_t *value) {
  return get_result_of(f, kOpcode, status, value);
}

inline int match_client(zil_async_ctx *ctx, void *arg) {
  return ctx->family[kClient] == reinterpret_cast<uintptr_t>(arg) ? 1 : 0;
}

inline zil_async_req make_req(zil_async_callback callback, uint32_t user1 = 11,
                              uint32_t user2 = 22) {
  zil_async_req req;
  zil_async_req_init(&req);
  req.callback = callback;
  req.user1 = user1;
  req.user2 = user2;
  return req;
}

// A client dispatch manager served by one thread of its own.
inline zdmh make_client_zdm() { return zil::test::make_one_thread_zdm("test client"); }

inline uint32_t in_use() {
  zil_async_stats stats{};
  zil_async_get_stats(&stats);
  return stats.in_use;
}

// Wait until no op id is in use: a job or a provider that has delivered
// gives its reference back just after the client may have collected.
inline void wait_none_in_use() {
  EXPECT_TRUE(zil::test::eventually([] { return in_use() == 0; })) << "requests left in use";
}

// The machinery started for each test; memory balanced at its end.
class AsyncTest : public zil::test::FamilyMemoryBalance {
 protected:
  static void SetUpTestSuite() {
    // The dispatch manager's process-wide state is made by its first
    // instance and kept: make it before any test counts memory. No pool, so
    // no thread is left ending when the count starts.
    zdmh h = 0;
    EXPECT_EQ(zil_dm_create(&h, "warm-up", 0), 0);
    zil_dm_destroy(&h);
  }
  void SetUp() override {
    FamilyMemoryBalance::SetUp();
    blocks_ = zil::test::library_blocks();
    ASSERT_EQ(zil_async_impl_init(0), 0u);
  }
  void TearDown() override {
    zil_async_impl_fini();
    settle();
    FamilyMemoryBalance::TearDown();
  }

 private:
  // A detached pool thread frees its dispatch context and thread record as
  // it ends, just after the destroy of its instance returned: wait for that
  // memory (bounded; what is still out then is reported as a leak).
  void settle() const {
    zil::test::eventually([&] {
      const auto now = zil::test::library_blocks();
      for (uint32_t type = 0; type < ZIL_MEM_TYPE_COUNT; ++type)
        if (type != ZIL_MEM_ZDT && now[type] != blocks_[type]) return false;
      return true;
    });
  }
  std::array<int64_t, ZIL_MEM_TYPE_COUNT> blocks_{};
};

}  // namespace tfam
