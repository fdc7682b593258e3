// The timer wheel beside libevent's timers and DPDK's rte_timer, with one
// million timers and retransmit-like churn: a timer is started when a
// segment is sent and most are stopped (acknowledged) long before they
// expire.
//  - StartStop: per iteration one start (of a timer that may be running:
//    a restart moves it) and one stop, 100k timers running; ns per
//    iteration is the cost of the pair.
//  - Start / Stop: the same churn, each measured alone (the other half of
//    each pair runs with the clock paused, in batches of 1024).
//  - Tick: one tick (zil_tw_tick, event_base_loop without blocking,
//    rte_timer_manage) with 100k timers running, expired ones restarted.
// Delays are 200..3000 ms. The DPDK benchmarks run only when its EAL
// starts without huge pages or devices; otherwise they are left out.
#include <benchmark/benchmark.h>

#include <zil/zil_tw.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#ifdef ZIL_BENCH_HAVE_LIBEVENT
#include <event2/event.h>
#include <event2/event_struct.h>
#endif
#ifdef ZIL_BENCH_HAVE_DPDK
#include <rte_cycles.h>
#include <rte_eal.h>
#include <rte_lcore.h>
#include <rte_timer.h>
#endif

namespace {

constexpr size_t kTimers = 1000000;
constexpr size_t kRunning = 100000;
constexpr size_t kBatch = 1024;

// The churn: op i starts timer start_at(i) with delay_of(i) and stops
// the timer started kRunning ops before, so kRunning timers run.
struct Churn {
  std::vector<uint32_t> delays;  // ms
  std::vector<uint32_t> order;   // timer indexes, a permutation
  Churn() : delays(kTimers), order(kTimers) {
    std::mt19937 random(42);
    for (size_t i = 0; i < kTimers; ++i) {
      delays[i] = 200 + random() % 2800;
      order[i] = static_cast<uint32_t>(i);
    }
    std::shuffle(order.begin(), order.end(), random);
  }
  size_t start_at(size_t op) const { return order[op % kTimers]; }
  size_t stop_at(size_t op) const { return order[(op + kTimers - kRunning) % kTimers]; }
  uint32_t delay_of(size_t op) const { return delays[op % kTimers]; }
};

const Churn &churn() {
  static const Churn c;
  return c;
}

// A timer API under test: start(i, ms), stop(i), tick().
template <typename Api>
void run_start_stop(benchmark::State &state) {
  Api api;
  const Churn &c = churn();
  size_t op = 0;
  for (; op < kRunning; ++op) api.start(c.start_at(op), c.delay_of(op));
  for (auto _ : state) {
    api.start(c.start_at(op), c.delay_of(op));
    api.stop(c.stop_at(op));
    ++op;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Start alone or stop alone, the other half paused.
template <typename Api, bool kMeasureStart>
void run_half(benchmark::State &state) {
  Api api;
  const Churn &c = churn();
  size_t op = 0;
  for (; op < kRunning; ++op) api.start(c.start_at(op), c.delay_of(op));
  for (auto _ : state) {
    state.PauseTiming();
    if (kMeasureStart)
      for (size_t k = 0; k < kBatch; ++k) api.stop(c.stop_at(op + k));
    else
      for (size_t k = 0; k < kBatch; ++k) api.start(c.start_at(op + k), c.delay_of(op + k));
    state.ResumeTiming();
    if (kMeasureStart)
      for (size_t k = 0; k < kBatch; ++k) api.start(c.start_at(op + k), c.delay_of(op + k));
    else
      for (size_t k = 0; k < kBatch; ++k) api.stop(c.stop_at(op + k));
    op += kBatch;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["ns/op"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                               benchmark::Counter::kIsRate |
                                                   benchmark::Counter::kInvert);
}

template <typename Api>
void run_tick(benchmark::State &state) {
  Api api;
  const Churn &c = churn();
  for (size_t op = 0; op < kRunning; ++op) api.start(c.start_at(op), c.delay_of(op));
  for (auto _ : state) api.tick();
  state.counters["expired"] =
      benchmark::Counter(static_cast<double>(api.expired), benchmark::Counter::kAvgIterations);
}

// ---- the wheel: 1 ms ticks, 2048 slots per level ----
struct Wheel {
  zil_tw_wheel *wheel = nullptr;
  std::unique_ptr<zil_tw_timer[]> timers{new zil_tw_timer[kTimers]()};
  uint64_t expired = 0;
  Wheel() { zil_tw_init_wheel(&wheel, 1, 2048, 0, ZIL_TW_MODE_CALLBACK, nullptr, 0); }
  ~Wheel() {
    for (size_t i = 0; i < kTimers; ++i) zil_tw_timer_stop(&timers[i]);
    zil_tw_destroy_wheel(&wheel);
  }
  static void fired(zil_tw_wheel *w, zil_tw_timer *t, void *arg) {
    auto *self = static_cast<Wheel *>(arg);
    ++self->expired;
    zil_tw_timer_start(w, t, 200 + static_cast<uint32_t>(self->expired % 2800), fired, self);
  }
  void start(size_t i, uint32_t ms) { zil_tw_timer_start(wheel, &timers[i], ms, fired, this); }
  void stop(size_t i) { zil_tw_timer_stop(&timers[i]); }
  void tick() { zil_tw_tick(wheel); }
};

BENCHMARK(run_start_stop<Wheel>)->Name("StartStop/zil_tw");
BENCHMARK(run_half<Wheel, true>)->Name("Start/zil_tw");
BENCHMARK(run_half<Wheel, false>)->Name("Stop/zil_tw");
BENCHMARK(run_tick<Wheel>)->Name("Tick/zil_tw");

#ifdef ZIL_BENCH_HAVE_LIBEVENT
struct Libevent {
  event_base *base = event_base_new();
  std::unique_ptr<event[]> events{new event[kTimers]()};
  uint64_t expired = 0;
  Libevent() {
    for (size_t i = 0; i < kTimers; ++i) evtimer_assign(&events[i], base, fired, this);
  }
  ~Libevent() {
    for (size_t i = 0; i < kTimers; ++i) event_del(&events[i]);
    event_base_free(base);
  }
  static void fired(evutil_socket_t, short, void *arg) { ++static_cast<Libevent *>(arg)->expired; }
  void start(size_t i, uint32_t ms) {
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    event_add(&events[i], &tv);
  }
  void stop(size_t i) { event_del(&events[i]); }
  void tick() { event_base_loop(base, EVLOOP_NONBLOCK); }
};

BENCHMARK(run_start_stop<Libevent>)->Name("StartStop/libevent");
BENCHMARK(run_half<Libevent, true>)->Name("Start/libevent");
BENCHMARK(run_half<Libevent, false>)->Name("Stop/libevent");
BENCHMARK(run_tick<Libevent>)->Name("Tick/libevent");
#endif

#ifdef ZIL_BENCH_HAVE_DPDK
struct Dpdk {
  std::unique_ptr<rte_timer[]> timers{new rte_timer[kTimers]};
  uint64_t hz_ms = rte_get_timer_hz() / 1000;
  unsigned lcore = rte_lcore_id();
  uint64_t expired = 0;
  Dpdk() {
    for (size_t i = 0; i < kTimers; ++i) rte_timer_init(&timers[i]);
  }
  ~Dpdk() {
    for (size_t i = 0; i < kTimers; ++i) rte_timer_stop(&timers[i]);
  }
  static void fired(rte_timer *, void *arg) { ++static_cast<Dpdk *>(arg)->expired; }
  void start(size_t i, uint32_t ms) { rte_timer_reset(&timers[i], ms * hz_ms, SINGLE, lcore, fired, this); }
  void stop(size_t i) { rte_timer_stop(&timers[i]); }
  void tick() { rte_timer_manage(); }
};

bool dpdk_started() {
  static const bool ok = [] {
    char arg0[] = "zil_bench_tw", a1[] = "--no-huge", a2[] = "--no-pci", a3[] = "-m", a4[] = "256",
         a5[] = "--no-shconf", a6[] = "--log-level=1", a7[] = "-l", a8[] = "0", a9[] = "--no-telemetry";
    char *argv[] = {arg0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    return rte_eal_init(10, argv) >= 0 && rte_timer_subsystem_init() == 0;
  }();
  return ok;
}
#endif

}  // namespace

int main(int argc, char **argv) {
#ifdef ZIL_BENCH_HAVE_DPDK
  if (dpdk_started()) {
    benchmark::RegisterBenchmark("StartStop/rte_timer", run_start_stop<Dpdk>);
    benchmark::RegisterBenchmark("Start/rte_timer", run_half<Dpdk, true>);
    benchmark::RegisterBenchmark("Stop/rte_timer", run_half<Dpdk, false>);
    benchmark::RegisterBenchmark("Tick/rte_timer", run_tick<Dpdk>);
  }
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
