// A routing back end of the tests' own, registered through the registration
// record like any shim: its bind answers at once, later from another
// thread, twice, or never, as the test plans; and a journal of what the
// client's callbacks saw, in order, with the thread each ran on.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <zil/zil_async.h>
#include <zil/zil_dm.h>
#include <zil/zil_netinfra.h>
#include <zil/zil_rtg.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zil_testing.h"
#include "zil_zdm.h"

namespace rtgtest {

namespace st = zil::test::status;
constexpr uint32_t kNotReady = st::kNotReady;
constexpr uint32_t kShimFailed = st::kIoFailed;
constexpr uint32_t kShimPending = 0x4000006Fu;
constexpr uint32_t kUnsupported = 0xA0000061u;
constexpr uint32_t kNotUp = 0xA000006Bu;
constexpr uint32_t kNoSuchTable = 0xA000006Fu;

// How the shim answers a bind.
enum class Answer {
  kOk,       // status 0
  kFail,     // kShimFailed
  kPending,  // 0x4000006F: the bind status comes later
  kTwice,    // provides twice (asynchronous bind)
  kLayer,    // the layer's own failure (provide_error_result, asynchronous bind)
  kHold,     // keeps the op id; the test answers, or never does
};

// What the shim saw and what the client's callbacks saw.
struct Shim {
  std::mutex m;
  std::condition_variable cv;
  Answer answer = Answer::kOk;
  uint32_t init_rc = 0;
  uint32_t second_provide_rc = 0;
  std::deque<uint32_t> held;            // op ids of held binds
  std::vector<std::string> calls;       // "init 3", "fini 3", "unbind"
  std::vector<std::string> delivered;   // what the callbacks saw, in order
  std::vector<pthread_t> threads;       // the thread of each delivery
  zdmh init_zdm = 0;                    // the dispatch manager init was given
  std::atomic<int> running{0};          // callbacks running now
  std::atomic<int> most_running{0};     // the most ever at once

  void log_call(const std::string &s) {
    std::lock_guard<std::mutex> hold(m);
    calls.push_back(s);
    cv.notify_all();
  }
  void deliver(const std::string &s) {
    const int now = running.fetch_add(1) + 1;
    int most = most_running.load();
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    // Give another dispatcher of the same client the chance to overlap.
    for (int i = 0; i < 50; ++i) sched_yield();
    {
      std::lock_guard<std::mutex> hold(m);
      delivered.push_back(s);
      threads.push_back(pthread_self());
      cv.notify_all();
    }
    running.fetch_sub(1);
  }
  std::vector<std::string> wait_delivered(size_t n) {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return delivered.size() >= n; }))
      ADD_FAILURE() << "waited in vain for delivery " << n;
    return delivered;
  }
  std::vector<std::string> get_calls() {
    std::lock_guard<std::mutex> hold(m);
    return calls;
  }
  uint32_t take_held() {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, zil::test::kWaitBound, [&] { return !held.empty(); })) {
      ADD_FAILURE() << "no bind reached the shim";
      return 0;
    }
    const uint32_t op_id = held.front();
    held.pop_front();
    return op_id;
  }
};

inline Shim &shim() {
  static Shim s;
  return s;
}

// The shim's road for an answer: guard by op id, provide, yield.
inline uint32_t answer_bind(uint32_t op_id, uint32_t status) {
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_rtg_shim_op_guard(op_id, &ctx); rc != 0) return rc;
  const uint32_t rc = zil_rtg_shim_provide_bind_result(ctx, status);
  zil_rtg_shim_op_yield(ctx);
  return rc;
}

inline uint32_t op_init(zil_rtg_shim_info *info) {
  shim().init_zdm = info->zdm;
  shim().log_call("init " + std::to_string(info->shim_id));
  return shim().init_rc != 0 && info->shim_id == 3 ? shim().init_rc : 0;
}
inline uint32_t op_fini(zil_rtg_shim_info *info) {
  shim().log_call("fini " + std::to_string(info->shim_id));
  return 0;
}
inline uint32_t op_unbind(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *b) {
  shim().log_call("unbind " + std::string(b->tag != nullptr ? b->tag : ""));
  return 0;
}
inline uint32_t op_unbind_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                                 zil_rtg_shim_rtable_ctx *) {
  return 0;
}
inline uint32_t op_bind_rtable(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                               zil_rtg_shim_rtable_ctx *) {
  return 0;
}
inline uint32_t op_rtable_upd(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                              zil_rtg_shim_rtable_ctx *, void *, const zil_rtg_rtable_upd_option *) {
  return 0;
}
inline uint32_t op_get_routes(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *,
                              zil_rtg_shim_rtable_ctx *, void *, void *, uint32_t) {
  return 0;
}

inline uint32_t status_of(Answer a) {
  switch (a) {
    case Answer::kFail: return kShimFailed;
    case Answer::kPending: return kShimPending;
    default: return 0;
  }
}

inline uint32_t op_bind_sync(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *) {
  return status_of(shim().answer);
}

inline uint32_t op_bind_async(zil_rtg_shim_info *, zil_rtg_shim_bind_ctx *, uint32_t op_id) {
  const Answer a = shim().answer;
  if (a == Answer::kHold) {
    std::lock_guard<std::mutex> hold(shim().m);
    shim().held.push_back(op_id);
    shim().cv.notify_all();
    return 0;
  }
  if (a == Answer::kPending) return kShimPending;
  zil_async_ctx *ctx = nullptr;
  if (uint32_t rc = zil_rtg_shim_op_guard(op_id, &ctx); rc != 0) return rc;
  if (a == Answer::kLayer) {
    zil_rtg_shim_provide_error_result(ctx, st::kNotFound);
  } else {
    zil_rtg_shim_provide_bind_result(ctx, status_of(a));
    if (a == Answer::kTwice) shim().second_provide_rc = zil_rtg_shim_provide_bind_result(ctx, 0);
  }
  zil_rtg_shim_op_yield(ctx);
  return 0;
}

// A valid registration: id, masks, synchronous or asynchronous bind.
inline zil_rtg_shim_registration make_reg(uint32_t id, bool async_bind = false,
                                          uint32_t afi_mask = 0x3, uint32_t options = 0) {
  zil_rtg_shim_registration r;
  zil_rtg_shim_registration_init(&r);
  r.shim_id = id;
  r.name = "test shim";
  r.afi_mask = afi_mask;
  r.safi_mask = 0x1;
  r.options = options;
  r.ops.init = op_init;
  r.ops.fini = op_fini;
  if (async_bind)
    r.ops.bind_async = op_bind_async;
  else
    r.ops.bind_sync = op_bind_sync;
  r.ops.unbind = op_unbind;
  r.ops.bind_rtable_sync = op_bind_rtable;
  r.ops.unbind_rtable = op_unbind_rtable;
  r.ops.rtable_upd_sync = op_rtable_upd;
  r.ops.get_routes_sync = op_get_routes;
  return r;
}

// ---- the client's side ----

inline int note_result(const future *f) {
  zil_rtg_bind_result r{};
  const uint32_t rc = zil_rtg_bind_get_result(f, &r);
  shim().deliver("result " + std::to_string(rc) + " " + std::to_string(r.op_status));
  return 0;
}
inline int note_bind_status(const zil_rtg_bind_status_info *i) {
  shim().deliver("status " + std::to_string(i->status) + " " + std::to_string(i->info));
  return 0;
}
inline int note_flow_control(const zil_rtg_flow_control_info *i) {
  shim().deliver("flow " + std::to_string(reinterpret_cast<uintptr_t>(i->ctx)));
  return 0;
}
inline int note_repopulate(const zil_rtg_repopulate_info *i) {
  shim().deliver("repopulate " + std::to_string(i->table_id) + " " + std::to_string(i->word2) +
                 " " + std::to_string(i->word3));
  return 0;
}

inline zil_rtg_bind_attr make_attr(const char *tag, zdmh zdm = 0) {
  zil_rtg_bind_attr a;
  zil_rtg_bind_attr_init(&a);
  a.protocol = 0x400;
  a.tag = tag;
  a.afi = ZIL_RTG_AFI_IPV4;
  a.safi = ZIL_RTG_SAFI_UNICAST;
  a.zdm = zdm;
  a.flow_control_cb = note_flow_control;
  a.repopulate_cb = note_repopulate;
  a.cb_ctx = reinterpret_cast<void *>(uintptr_t{7});
  return a;
}

inline zil_async_req make_req(zil_async_callback cb = note_result) {
  zil_async_req r;
  zil_async_req_init(&r);
  r.callback = cb;
  return r;
}

// A dispatch manager served by one thread of its own.
inline zdmh make_client_zdm() { return zil::test::make_one_thread_zdm("rtg test client"); }

inline size_t thread_count() {
  size_t n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

inline uint32_t requests_in_use() {
  zil_async_stats s{};
  zil_async_get_stats(&s);
  return s.in_use;
}

// Registers the shims a test names, starts the service, and stops it and
// deregisters them at the end; memory balanced once the threads of the
// dispatch managers have ended.
class RtgTest : public zil::test::FamilyMemoryBalance {
 protected:
  static void SetUpTestSuite() {
    std::thread([] {}).join();
    size_t fewest = thread_count();
    for (int i = 0; i < 1000; ++i) {
      sched_yield();
      fewest = std::min(fewest, thread_count());
    }
    baseline() = fewest;
    zdmh h = make_client_zdm();
    zil_dm_destroy(&h);
  }
  void SetUp() override {
    settle();
    FamilyMemoryBalance::SetUp();
  }
  void TearDown() override {
    if (client_zdm_ != 0) zil_dm_destroy(&client_zdm_);
    zil_netinfra_fini();
    for (uint32_t id : registered_) zil_rtg_shim_deregister(id);
    settle();
    FamilyMemoryBalance::TearDown();
  }
  void register_shim(const zil_rtg_shim_registration &r) {
    ASSERT_EQ(zil_rtg_shim_register(&r), 0u);
    registered_.push_back(r.shim_id);
  }
  void start(bool async_bind = false) {
    register_shim(make_reg(1, async_bind));
    ASSERT_EQ(zil_netinfra_init(0), 0u);
  }
  zdmh client_zdm() {
    if (client_zdm_ == 0) client_zdm_ = make_client_zdm();
    return client_zdm_;
  }
  // Bind and collect (inline client): the handle of an up client.
  zil_rtg_clienth bind_up(const char *tag, const zil_rtg_bind_status_watch *watch = nullptr,
                          zdmh zdm = 0) {
    zil_rtg_bind_attr a = make_attr(tag, zdm);
    zil_async_req req = make_req(nullptr);
    zil_rtg_clienth h = 0;
    future f{};
    EXPECT_EQ(zil_rtg_bind_async(&a, watch, &req, &h, &f), 0u);
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_result r{};
    EXPECT_EQ(zil_rtg_bind_get_result(&f, &r), 0u);
    EXPECT_EQ(r.clienth, h);
    return h;
  }
  // Bind a table of an up client and collect the result: its handle.
  uint32_t bind_table(zil_rtg_clienth h, uint32_t table_id) {
    zil_async_req req = make_req(nullptr);
    uint32_t t = 0;
    future f{};
    EXPECT_EQ(zil_rtg_bind_rtable_async(h, table_id, &req, &t, &f), 0u);
    EXPECT_EQ(zil_async_wait(&f), 0u);
    zil_rtg_bind_rtable_result r{};
    EXPECT_EQ(zil_rtg_bind_rtable_get_result(&f, &r), 0u);
    EXPECT_EQ(r.rtableh, t);
    EXPECT_EQ(r.op_status, 0u);
    return t;
  }
  static size_t &baseline() {
    static size_t n = 0;
    return n;
  }
  static void settle() {
    zil::test::eventually([] { return thread_count() <= baseline(); }, std::chrono::seconds(5));
  }
  std::vector<uint32_t> registered_;
  zdmh client_zdm_ = 0;
};

}  // namespace rtgtest
