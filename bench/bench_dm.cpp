// The dispatch manager beside libevent and libuv:
//  - PingPong: one deferred call from a client thread to a one-thread pool
//    and one back, per iteration (round-trip latency);
//  - Throughput: 1M calls from 1 or 4 producers into 1 or 4 serving threads
//    (for the peers: as many loops, each with its own thread, producers
//    spreading their calls round-robin); ThroughputRoundRobin_zdm is the
//    peers' shape for the dispatch manager: as many instances, each served
//    by one thread of its own pool;
//  - ArmTimers: arming n timers with random delays, each already armed
//    (moving it), per arm.
// The peers carry a call's function and argument in a locked queue and wake
// their loop when the queue was empty (libevent: event_active from another
// thread with threading enabled; libuv: uv_async_send), which is what the
// dispatch manager does with its pipe.
#include <benchmark/benchmark.h>

#include <zil/zil_dm.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#ifdef ZIL_BENCH_HAVE_LIBEVENT
#include <event2/event.h>
#include <event2/thread.h>
#endif
#ifdef ZIL_BENCH_HAVE_LIBUV
#include <uv.h>
#endif

namespace {

constexpr uint64_t kCalls = 1000000;

// Counts calls until a target, and lets one thread wait for it. A call that
// was refused counts too (and is noted), so that the wait still ends.
struct Countdown {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> refused{false};
  uint64_t target = 0;
  std::mutex mutex;
  std::condition_variable cond;
  bool reached = false;

  void reset(uint64_t n) {
    done = 0;
    refused = false;
    target = n;
    reached = false;
  }
  void hit() {
    if (done.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
      std::lock_guard<std::mutex> hold(mutex);
      reached = true;
      cond.notify_one();
    }
  }
  void refuse() {
    refused = true;
    hit();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex);
    cond.wait(hold, [this] { return reached; });
  }
};

// Runs total calls from producers threads through post(producer, i) and
// waits until the countdown has seen them all.
template <typename Post>
void produce(Countdown &count, int producers, Post post) {
  count.reset(kCalls);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (uint64_t i = 0; i < kCalls / producers; ++i) post(p, i);
    });
  for (auto &t : threads) t.join();
  count.wait();
}

std::vector<uint64_t> random_delays_ms(size_t n) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> delays(n);
  for (auto &d : delays) d = 1 + random() % 10000;
  return delays;
}

// ---- the dispatch manager ----

// An instance served by a pool of exactly threads threads; 0 when either
// step is refused (nothing is left behind then).
zdmh make_pool(uint16_t threads) {
  zdmh dm = 0;
  if (zil_dm_create(&dm, "bench", ZIL_DM_FLAG_PRIVATE) != 0) return 0;
  zil_dm_threadpool_attr attr{threads, threads, threads, nullptr, nullptr};
  if (zil_dm_threadpool_create(dm, 0, &attr, nullptr) != 0) zil_dm_destroy(&dm);
  return dm;
}

void count_call(zdmh, void *count, uint64_t) { static_cast<Countdown *>(count)->hit(); }

// Post one counted call; a refusal is counted as done and noted.
void post_counted(zdmh dm, Countdown &count, uint64_t i) {
  if (zil_dm_execute(dm, count_call, &count, i) != 0) count.refuse();
}

zdmh g_client;
bool g_back;  // the client's thread only: it runs pong itself

void pong(zdmh, void *, uint64_t) { g_back = true; }
void ping(zdmh, void *, uint64_t) { zil_dm_execute(g_client, pong, nullptr, 0); }

void BM_PingPong_zdm(benchmark::State &state) {
  zdmh pool = make_pool(1);
  if (pool == 0 || zil_dm_create(&g_client, "client", ZIL_DM_FLAG_PRIVATE) != 0) {
    state.SkipWithError("instances not made");
    zil_dm_destroy(&pool);
    return;
  }
  for (auto _ : state) {
    g_back = false;
    if (zil_dm_execute(pool, ping, nullptr, 0) != 0) {
      state.SkipWithError("deferred call refused");
      break;
    }
    while (!g_back && zil_dm_wait(g_client) == 0) zil_dm_dispatch(g_client);
  }
  zil_dm_destroy(&pool);
  zil_dm_destroy(&g_client);
}
BENCHMARK(BM_PingPong_zdm)->UseRealTime();

void BM_Throughput_zdm(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  zdmh pool = make_pool(static_cast<uint16_t>(state.range(1)));
  if (pool == 0) {
    state.SkipWithError("instance or pool not made");
    return;
  }
  Countdown count;
  for (auto _ : state) {
    produce(count, producers, [&](int, uint64_t i) { post_counted(pool, count, i); });
    if (count.refused) {
      state.SkipWithError("deferred call refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
  zil_dm_destroy(&pool);
}
BENCHMARK(BM_Throughput_zdm)->ArgsProduct({{1, 4}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

// The peers' shape: one instance per serving thread, calls spread over them
// round-robin.
void BM_ThroughputRoundRobin_zdm(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  std::vector<zdmh> instances;
  for (int64_t i = 0; i < state.range(1); ++i) instances.push_back(make_pool(1));
  const bool made = std::find(instances.begin(), instances.end(), 0) == instances.end();
  Countdown count;
  for (auto _ : state) {
    if (!made) {
      state.SkipWithError("instances not made");
      break;
    }
    produce(count, producers,
            [&](int, uint64_t i) { post_counted(instances[i % instances.size()], count, i); });
    if (count.refused) {
      state.SkipWithError("deferred call refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
  for (zdmh &dm : instances) zil_dm_destroy(&dm);
}
BENCHMARK(BM_ThroughputRoundRobin_zdm)
    ->ArgsProduct({{1, 4}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ArmTimers_zdm(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  zdmh dm = 0;
  if (zil_dm_create(&dm, "timers", ZIL_DM_FLAG_PRIVATE) != 0) {
    state.SkipWithError("instance not made");
    return;
  }
  std::vector<zil_dm_timer> timers(n);
  for (auto &t : timers) {
    if (zil_dm_timer_register(dm, &t, [](zdmh, zil_dm_timer, void *) {}, nullptr) != 0) {
      state.SkipWithError("timer not registered");
      zil_dm_destroy(&dm);
      return;
    }
  }
  const auto delays = random_delays_ms(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const timespec d{static_cast<time_t>(delays[i] / 1000),
                       static_cast<long>(delays[i] % 1000 * 1000000)};
      zil_dm_timer_settime(dm, timers[i], &d);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  zil_dm_destroy(&dm);
}
BENCHMARK(BM_ArmTimers_zdm)->Arg(1000)->Arg(10000)->Arg(100000);

// ---- what the peers share: a call queue behind a lock ----

struct Job {
  void (*fn)(void *);
  void *arg;
};

class LockedQueue {
 public:
  // True when the queue was empty: the loop must be woken.
  bool push(Job job) {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs_.push_back(job);
    return jobs_.size() == 1;
  }
  void drain() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      batch_.swap(jobs_);
    }
    for (const Job &job : batch_) job.fn(job.arg);
    batch_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Job> jobs_;
  std::vector<Job> batch_;  // the loop thread's only
};

void hit(void *count) { static_cast<Countdown *>(count)->hit(); }

#ifdef ZIL_BENCH_HAVE_LIBEVENT

// One event base with its queue, run by a thread of its own or by the caller.
class EventLoop {
 public:
  explicit EventLoop(bool own_thread) : base_(event_base_new()) {
    if (base_ == nullptr) return;
    wake_ = event_new(base_, -1, 0, [](evutil_socket_t, short, void *q) {
      static_cast<LockedQueue *>(q)->drain();
    }, &queue_);
    if (own_thread && wake_ != nullptr)
      thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
  }
  ~EventLoop() {
    if (thread_.joinable()) {
      event_base_loopbreak(base_);
      thread_.join();
    }
    if (wake_ != nullptr) event_free(wake_);
    if (base_ != nullptr) event_base_free(base_);
  }
  bool ok() const { return base_ != nullptr && wake_ != nullptr; }
  void post(void (*fn)(void *), void *arg) {
    if (queue_.push({fn, arg})) event_active(wake_, 0, 0);
  }
  void run_once() { event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NO_EXIT_ON_EMPTY); }
  event_base *base() { return base_; }

 private:
  event_base *base_;
  event *wake_ = nullptr;
  LockedQueue queue_;
  std::thread thread_;
};

void BM_PingPong_libevent(benchmark::State &state) {
  evthread_use_pthreads();
  static EventLoop *client;
  static std::atomic<bool> back;
  EventLoop pool(true);
  client = new EventLoop(false);
  if (!pool.ok() || !client->ok()) state.SkipWithError("event bases not made");
  for (auto _ : state) {
    if (!pool.ok() || !client->ok()) break;
    back = false;
    pool.post([](void *) { client->post([](void *) { back = true; }, nullptr); }, nullptr);
    while (!back) client->run_once();
  }
  delete client;
}
BENCHMARK(BM_PingPong_libevent)->UseRealTime();

void BM_Throughput_libevent(benchmark::State &state) {
  evthread_use_pthreads();
  const int producers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (int64_t i = 0; i < state.range(1); ++i) {
    loops.push_back(std::make_unique<EventLoop>(true));
    if (!loops.back()->ok()) {
      state.SkipWithError("event base not made");
      return;
    }
  }
  Countdown count;
  for (auto _ : state)
    produce(count, producers,
            [&](int, uint64_t i) { loops[i % loops.size()]->post(hit, &count); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
}
BENCHMARK(BM_Throughput_libevent)
    ->ArgsProduct({{1, 4}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ArmTimers_libevent(benchmark::State &state) {
  evthread_use_pthreads();
  const size_t n = static_cast<size_t>(state.range(0));
  event_base *base = event_base_new();
  if (base == nullptr) {
    state.SkipWithError("event base not made");
    return;
  }
  std::vector<event *> timers(n, nullptr);
  for (auto &t : timers)
    if ((t = evtimer_new(base, [](evutil_socket_t, short, void *) {}, nullptr)) == nullptr) break;
  if (std::find(timers.begin(), timers.end(), nullptr) != timers.end()) {
    state.SkipWithError("timer not made");
    for (auto *t : timers)
      if (t != nullptr) event_free(t);
    event_base_free(base);
    return;
  }
  const auto delays = random_delays_ms(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      const timeval tv{static_cast<time_t>(delays[i] / 1000),
                       static_cast<suseconds_t>(delays[i] % 1000 * 1000)};
      evtimer_add(timers[i], &tv);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  for (auto *t : timers) event_free(t);
  event_base_free(base);
}
BENCHMARK(BM_ArmTimers_libevent)->Arg(1000)->Arg(10000)->Arg(100000);

#endif  // ZIL_BENCH_HAVE_LIBEVENT

#ifdef ZIL_BENCH_HAVE_LIBUV

class UvLoop {
 public:
  explicit UvLoop(bool own_thread) {
    // A loop whose set-up failed is left as it is (ok() tells): the
    // benchmark skips.
    ok_ = uv_loop_init(&loop_) == 0 &&
          uv_async_init(&loop_, &wake_,
                        [](uv_async_t *a) { static_cast<UvLoop *>(a->data)->drain(); }) == 0 &&
          uv_async_init(&loop_, &stop_, [](uv_async_t *a) {
            auto *self = static_cast<UvLoop *>(a->data);
            uv_close(reinterpret_cast<uv_handle_t *>(&self->wake_), nullptr);
            uv_close(reinterpret_cast<uv_handle_t *>(&self->stop_), nullptr);
          }) == 0;
    wake_.data = this;
    stop_.data = this;
    if (ok_ && own_thread) thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  ~UvLoop() {
    if (!ok_) return;
    uv_async_send(&stop_);
    if (thread_.joinable())
      thread_.join();
    else
      uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  void post(void (*fn)(void *), void *arg) {
    if (queue_.push({fn, arg})) uv_async_send(&wake_);
  }
  void run_once() { uv_run(&loop_, UV_RUN_ONCE); }
  bool ok() const { return ok_; }

 private:
  void drain() { queue_.drain(); }
  uv_loop_t loop_;
  uv_async_t wake_;
  uv_async_t stop_;
  bool ok_ = false;
  LockedQueue queue_;
  std::thread thread_;
};

void BM_PingPong_libuv(benchmark::State &state) {
  static UvLoop *client;
  static std::atomic<bool> back;
  UvLoop pool(true);
  client = new UvLoop(false);
  if (!pool.ok() || !client->ok()) state.SkipWithError("loops not made");
  for (auto _ : state) {
    if (!pool.ok() || !client->ok()) break;
    back = false;
    pool.post([](void *) { client->post([](void *) { back = true; }, nullptr); }, nullptr);
    while (!back) client->run_once();
  }
  delete client;
}
BENCHMARK(BM_PingPong_libuv)->UseRealTime();

void BM_Throughput_libuv(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<UvLoop>> loops;
  for (int64_t i = 0; i < state.range(1); ++i) {
    loops.push_back(std::make_unique<UvLoop>(true));
    if (!loops.back()->ok()) {
      state.SkipWithError("loop not made");
      return;
    }
  }
  Countdown count;
  for (auto _ : state)
    produce(count, producers,
            [&](int, uint64_t i) { loops[i % loops.size()]->post(hit, &count); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCalls));
}
BENCHMARK(BM_Throughput_libuv)
    ->ArgsProduct({{1, 4}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ArmTimers_libuv(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uv_loop_t loop;
  if (uv_loop_init(&loop) != 0) {
    state.SkipWithError("loop not made");
    return;
  }
  std::vector<uv_timer_t> timers(n);
  for (auto &t : timers) uv_timer_init(&loop, &t);
  const auto delays = random_delays_ms(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) uv_timer_start(&timers[i], [](uv_timer_t *) {}, delays[i], 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  for (auto &t : timers) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
}
BENCHMARK(BM_ArmTimers_libuv)->Arg(1000)->Arg(10000)->Arg(100000);

#endif  // ZIL_BENCH_HAVE_LIBUV

}  // namespace

BENCHMARK_MAIN();
