// One asynchronous request's round trip through "ZIL Sync ZDM" (create,
// submit, the operation provides, the callback, _get_result and the end of
// the request), beside a bare deferred call's round trip on the same kind
// of instance (a private one served by one thread): the floor that the
// machinery adds to. Then the same with 512 requests (or calls) in flight.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <zil/zil_async.h>
#include <zil/zil_dm.h>

#include "async_provide_int.h"

namespace {

constexpr zil_async_opcode kOpcode = 901;
constexpr uint32_t kInFlight = ZIL_ASYNC_MAX_OPS;

// Counts completions; the benchmark thread waits for a number of them.
struct Completions {
  std::mutex m;
  std::condition_variable cv;
  uint64_t done = 0;

  void add() {
    std::lock_guard<std::mutex> lock(m);
    if (++done == target) cv.notify_one();
  }
  void wait_for(uint64_t n) {
    std::unique_lock<std::mutex> lock(m);
    target = n;
    cv.wait(lock, [&] { return done >= n; });
  }
  uint64_t target = 0;
};

Completions *g_done;

// ---- the floor: a deferred call on a one-thread private instance ----

void bare_handler(zdmh, void *, uint64_t) { g_done->add(); }

// 0 when the instance or its pool is refused (nothing is left behind then).
zdmh make_one_thread_zdm() {
  zdmh h = 0;
  if (zil_dm_create(&h, "bench floor", 1) != 0) return 0;
  zil_dm_threadpool_attr attr;
  zil_dm_threadpool_attr_init(&attr);
  attr.min_wait = attr.max_wait = attr.max = 1;
  if (zil_dm_threadpool_create(h, 0, &attr, nullptr) != 0) zil_dm_destroy(&h);
  return h;
}

void run_bare(benchmark::State &state, uint32_t batch) {
  Completions done;
  g_done = &done;
  zdmh h = make_one_thread_zdm();
  if (h == 0) {
    state.SkipWithError("instance or pool not made");
    return;
  }
  uint64_t expected = 0;
  for (auto _ : state) {
    // Only the calls that were queued are waited for.
    uint32_t queued = 0;
    while (queued < batch && zil_dm_execute(h, bare_handler, nullptr, queued) == 0) ++queued;
    expected += queued;
    done.wait_for(expected);
    if (queued < batch) {
      state.SkipWithError("deferred call refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  zil_dm_destroy(&h);
}

// ---- a request: a family with a synchronous operation and inline delivery ----

// The client collects its result in the callback, as clients do.
int on_result(const future *f) {
  zil_async_ctx *ctx = nullptr;
  if (zil_async_impl_retain_and_lock_ctx(f->op_id, &ctx) != 0) std::abort();
  if (ctx->opcode != f->opcode || ctx->done == 0) std::abort();
  benchmark::DoNotOptimize(ctx->family[0]);
  zil_async_impl_withdrawn_ctx(ctx);
  g_done->add();
  return 0;
}

// The family's provide, through the families' delivery helper: its client
// has no dispatch instance, so the callback runs on the providing thread.
zdmh no_client_zdm(const zil_async_ctx *) { return 0; }
uint32_t never_queued(zil_async_ctx *, zdmh, zil_async_callback, const future &) { return 0; }
constexpr zil::async::Delivery kInline{"BNERROR001", no_client_zdm, never_queued};

void provide(zil_async_ctx *ctx, uintptr_t result) {
  if (zil::async::provide(ctx, kInline, [&](zil_async_ctx *c) { c->family[0] = result; }) != 0)
    std::abort();
}

void sync_op(zil_async_ctx *ctx, void *) { provide(ctx, 1); }

// False when the request was refused (and is gone again).
bool request(const zil_async_req &req) {
  future f{};
  zil_async_ctx *ctx = nullptr;
  if (zil_async_impl_create_ctx(kOpcode, &req, &f, &ctx) != 0) return false;
  if (zil_async_impl_submit(ctx, nullptr, sync_op, nullptr) != 0) {
    zil_async_impl_discard_ctx(ctx);
    return false;
  }
  return true;
}

void run_requests(benchmark::State &state, uint32_t batch) {
  Completions done;
  g_done = &done;
  if (zil_async_impl_init(0) != 0) {
    state.SkipWithError("asynchronous machinery not started");
    return;
  }
  zil_async_req req;
  zil_async_req_init(&req);
  req.callback = on_result;
  uint64_t expected = 0;
  for (auto _ : state) {
    // Only the requests that were made are waited for.
    uint32_t made = 0;
    while (made < batch && request(req)) ++made;
    expected += made;
    done.wait_for(expected);
    if (made < batch) {
      state.SkipWithError("request refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  zil_async_impl_fini();
}

void BM_BareDeferredCallRoundTrip(benchmark::State &state) { run_bare(state, 1); }
void BM_RequestRoundTrip(benchmark::State &state) { run_requests(state, 1); }
void BM_BareDeferredCalls512InFlight(benchmark::State &state) { run_bare(state, kInFlight); }
void BM_Requests512InFlight(benchmark::State &state) { run_requests(state, kInFlight); }

BENCHMARK(BM_BareDeferredCallRoundTrip)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();
BENCHMARK(BM_BareDeferredCalls512InFlight)->UseRealTime();
BENCHMARK(BM_Requests512InFlight)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
