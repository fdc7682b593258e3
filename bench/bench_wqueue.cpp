// Watched-queue hand-off beside what a user would otherwise pick: items
// from 1 or 4 producer threads to one consumer thread, per item.
//  - Watched: a watched queue with its own mutex, registered on an instance
//    that a client thread serves; the report's handler drains the queue.
//  - EventfdDeque: a mutex-locked std::deque and an eventfd written when an
//    item enters the empty deque; the consumer blocks in read, then drains.
//  - EventfdLockfree: boost::lockfree::queue and an eventfd written when the
//    consumer announced that it is about to sleep (when Boost is found).
// Each iteration hands over kBatch items, spread over the producers, and
// ends when the consumer has taken them all. Items are made beforehand.
#include <sys/eventfd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <zil/zil_dm.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#ifdef ZIL_BENCH_HAVE_BOOST
#include <boost/lockfree/queue.hpp>
#endif

namespace {

constexpr uint32_t kBatch = 1u << 14;

// A caller item: the watched queue links it through its first word.
struct Item {
  void *link;
  uint64_t value;
};

// What the consumer has taken, waited for by the measuring thread.
struct Taken {
  std::atomic<uint64_t> count{0};
  void add(uint64_t n) {
    count.fetch_add(n, std::memory_order_release);
    count.notify_one();
  }
  void wait_for(uint64_t target) {
    uint64_t seen = count.load(std::memory_order_acquire);
    while (seen < target) {
      count.wait(seen, std::memory_order_acquire);
      seen = count.load(std::memory_order_acquire);
    }
  }
};

// Run one batch: each producer hands over its share through push.
template <typename Push>
void produce(int producers, std::vector<Item> &items, Push push) {
  std::vector<std::thread> threads;
  const uint32_t share = kBatch / static_cast<uint32_t>(producers);
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (uint32_t i = 0; i < share; ++i) push(&items[p * share + i]);
    });
  for (auto &t : threads) t.join();
}

// ---- the watched queue ----

struct WatchedCtx {
  Taken taken;
};

void drain_watched(uint32_t wq, void *ctx) {
  uint64_t n = 0;
  void *item = nullptr;
  while (zil_dm_watched_queue_dequeue(wq, &item) == 0) ++n;
  static_cast<WatchedCtx *>(ctx)->taken.add(n);
}

void Watched(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  zdmh dm = 0;
  if (zil_dm_create(&dm, "bench wq", 0) != 0) {
    state.SkipWithError("zil_dm_create failed");
    return;
  }
  zil_dm_watched_queue_attr attr;
  zil_dm_watched_queue_attr_init(&attr);
  attr.use_mutex = 1;
  uint32_t wq = 0;
  WatchedCtx ctx;
  if (zil_dm_watched_queue_create("bench", 0, &attr, &wq) != 0 ||
      zil_dm_watched_queue_register(dm, wq, drain_watched, &ctx) != 0) {
    state.SkipWithError("watched queue setup failed");
    return;
  }
  std::thread consumer([dm] {
    while (zil_dm_wait(dm) == 0) zil_dm_dispatch(dm);
  });
  std::vector<Item> items(kBatch);
  uint64_t target = 0;
  for (auto _ : state) {
    target += kBatch;
    produce(producers, items, [wq](Item *item) { zil_dm_watched_queue_enqueue(wq, item); });
    ctx.taken.wait_for(target);
  }
  zil_dm_watched_queue_deregister(dm, wq);
  zil_dm_watched_queue_destroy(&wq);
  zil_dm_destroy(&dm);
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

// ---- eventfd and a locked std::deque ----

void EventfdDeque(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  const int efd = eventfd(0, EFD_CLOEXEC);
  std::mutex mutex;
  std::deque<Item *> queue;
  std::atomic<bool> stop{false};
  Taken taken;
  std::thread consumer([&] {
    std::deque<Item *> batch;
    uint64_t v;
    while (read(efd, &v, sizeof v) == sizeof v && !stop.load()) {
      {
        const std::lock_guard<std::mutex> hold(mutex);
        batch.swap(queue);
      }
      const uint64_t n = batch.size();
      batch.clear();
      taken.add(n);
    }
  });
  std::vector<Item> items(kBatch);
  uint64_t target = 0;
  const uint64_t one = 1;
  for (auto _ : state) {
    target += kBatch;
    produce(producers, items, [&](Item *item) {
      bool was_empty;
      {
        const std::lock_guard<std::mutex> hold(mutex);
        was_empty = queue.empty();
        queue.push_back(item);
      }
      if (was_empty && write(efd, &one, sizeof one) != sizeof one) std::abort();
    });
    taken.wait_for(target);
  }
  stop = true;
  if (write(efd, &one, sizeof one) != sizeof one) std::abort();
  consumer.join();
  close(efd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}

#ifdef ZIL_BENCH_HAVE_BOOST
// ---- eventfd and boost::lockfree::queue ----

void EventfdLockfree(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  const int efd = eventfd(0, EFD_CLOEXEC);
  boost::lockfree::queue<Item *> queue(kBatch);
  std::atomic<bool> sleeping{false};  // the consumer is (about to be) in read
  std::atomic<bool> stop{false};
  Taken taken;
  std::thread consumer([&] {
    Item *item = nullptr;
    uint64_t v;
    while (!stop.load()) {
      uint64_t n = 0;
      while (queue.pop(item)) ++n;
      if (n) taken.add(n);
      sleeping.store(true);
      // An item pushed before the flag was seen is taken now, not slept on.
      if (!queue.empty()) {
        if (sleeping.exchange(false)) continue;
      }
      if (read(efd, &v, sizeof v) != sizeof v) break;
    }
  });
  std::vector<Item> items(kBatch);
  uint64_t target = 0;
  const uint64_t one = 1;
  for (auto _ : state) {
    target += kBatch;
    produce(producers, items, [&](Item *item) {
      while (!queue.push(item)) {
      }
      if (sleeping.exchange(false) && write(efd, &one, sizeof one) != sizeof one) std::abort();
    });
    taken.wait_for(target);
  }
  stop = true;
  if (write(efd, &one, sizeof one) != sizeof one) std::abort();
  consumer.join();
  close(efd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(EventfdLockfree)->Arg(1)->Arg(4)->UseRealTime();
#endif

BENCHMARK(Watched)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(EventfdDeque)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
