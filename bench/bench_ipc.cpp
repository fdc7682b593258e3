// Channel messaging beside Boost.Interprocess: one message handed from this
// process to a second one through a ring (beside a message_queue of the same
// message size), and heap allocations of random sizes from 129 to 65536
// bytes (beside a managed_shared_memory segment).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zil/zil_ppm.h>
#include <zil/zil_ring.h>
#include <zil/zil_shm.h>
#include <zil/zil_vchunk.h>

#ifdef ZIL_BENCH_HAVE_BOOST
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include "bench_run_root.h"
#endif

namespace {

constexpr uint32_t kMessageSize = 64;
constexpr uint16_t kRingSize = 256;
constexpr uint32_t kStop = 0xFFFFFFFFu;
constexpr uint32_t kHeapBytes = 32u << 20;
constexpr size_t kLive = 64;  // blocks held at once by the heap benchmarks

using zil::bench::run_name;
using zil::bench::use_run_root;

// Spin a little before giving the processor up: the peer is usually a
// few hundred nanoseconds away.
// Each try leaves the shared lines alone for a while, so that the peer
// does not have to win them back for every message.
void backoff(uint32_t &tries) {
  if (++tries % 64 == 0) {
    sched_yield();
    return;
  }
  for (int i = 0; i < 8; ++i) __builtin_ia32_pause();
}

int wait_child(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The receiver: consume from ring 1, read the message, give its slot back.
[[noreturn]] void ring_receiver(zil_ring_ctx *r0, zil_ring_ctx *r1) {
  char copy[kMessageSize];
  for (uint32_t tries = 0;;) {
    zil_ring_msg_cb *cb;
    if (zil_ring_msg_consume(r1, &cb) != 0) {
      backoff(tries);
      continue;
    }
    std::memcpy(copy, cb + 1, kMessageSize);
    benchmark::DoNotOptimize(copy);
    const bool stop = cb->user_ctx == kStop;
    if (zil_ring_msg_free(r1, cb) != 0 || zil_ring_msg_add_to_free_pool(r0, cb) != 0) _exit(1);
    if (stop) _exit(0);
  }
}

void BM_RingHandoffToAnotherProcess(benchmark::State &state) {
  use_run_root();
  zil_ring_ctx *r0 = nullptr, *r1 = nullptr;
  if (zil_ring_open("bench.0", 0, kRingSize, kMessageSize, nullptr, &r0) != 0 ||
      zil_ring_open("bench.1", 1, kRingSize, kMessageSize, r0, &r1) != 0) {
    state.SkipWithError("rings not opened");
    return;
  }
  const pid_t child = fork();
  if (child == 0) ring_receiver(r0, r1);
  char message[kMessageSize] = "a message of sixty-four bytes";
  auto send = [&](uint32_t word) {
    zil_ring_msg_cb *cb;
    for (uint32_t tries = 0; zil_ring_msg_alloc(r0, &cb) != 0;) backoff(tries);
    std::memcpy(cb + 1, message, kMessageSize);
    cb->user_ctx = word;
    cb->req_len = kMessageSize;
    return zil_ring_msg_produce(r1, cb) == 0;
  };
  uint32_t seq = 0;
  bool sent = true;
  for (auto _ : state) sent = send(seq++ & 0x7FFFFFFFu) && sent;
  sent = send(kStop) && sent;
  if (wait_child(child) != 0 || !sent) state.SkipWithError("hand-off failed");
  state.SetItemsProcessed(state.iterations());
  zil_ring_close(&r1);
  zil_ring_close(&r0);
  zil_ring_destroy("bench.1");
  zil_ring_destroy("bench.0");
}

// The same random sizes for every heap benchmark.
const std::vector<uint32_t> &sizes() {
  static const std::vector<uint32_t> v = [] {
    std::mt19937 rng(129);
    std::uniform_int_distribution<uint32_t> d(129, 65536);
    std::vector<uint32_t> s(4096);
    for (auto &x : s) x = d(rng);
    return s;
  }();
  return v;
}

// Each iteration frees the oldest of kLive blocks and allocates a new one.
template <class Alloc, class Free>
void heap_loop(benchmark::State &state, Alloc alloc, Free release) {
  std::vector<void *> live(kLive, nullptr);
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    void *&slot = live[i % kLive];
    if (slot) release(slot);
    slot = alloc(sizes()[i % sizes().size()]);
    failed += slot == nullptr;
    ++i;
  }
  for (void *p : live)
    if (p) release(p);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapMallocFree(benchmark::State &state) {
  use_run_root();
  uint32_t heap = 0;
  if (zil_mem_vchunk_shm_create("bench.heap", 128, kHeapBytes, 0, &heap) != 0) {
    state.SkipWithError("heap not created");
    return;
  }
  heap_loop(
      state, [&](uint32_t size) { return zil_mem_vchunk_malloc(heap, size); },
      [&](void *p) { zil_mem_vchunk_free(heap, p); });
  zil_mem_vchunk_close(&heap);
}

#ifdef ZIL_BENCH_HAVE_BOOST
namespace bip = boost::interprocess;

void BM_BoostMessageQueueToAnotherProcess(benchmark::State &state) {
  const std::string name = run_name() + ".mq";
  bip::message_queue::remove(name.c_str());
  bip::message_queue queue(bip::create_only, name.c_str(), kRingSize, kMessageSize);
  const pid_t child = fork();
  if (child == 0) {
    char copy[kMessageSize];
    for (;;) {
      size_t got = 0;
      unsigned priority = 0;
      queue.receive(copy, sizeof copy, got, priority);
      benchmark::DoNotOptimize(copy);
      uint32_t word;
      std::memcpy(&word, copy, sizeof word);
      if (word == kStop) _exit(0);
    }
  }
  char message[kMessageSize] = "....a message of sixty-four bytes";
  uint32_t seq = 0;
  for (auto _ : state) {
    const uint32_t word = seq++ & 0x7FFFFFFFu;
    std::memcpy(message, &word, sizeof word);
    queue.send(message, sizeof message, 0);
  }
  std::memcpy(message, &kStop, sizeof kStop);
  queue.send(message, sizeof message, 0);
  if (wait_child(child) != 0) state.SkipWithError("receiver failed");
  state.SetItemsProcessed(state.iterations());
  bip::message_queue::remove(name.c_str());
}

void BM_BoostManagedSharedMemory(benchmark::State &state) {
  const std::string name = run_name() + ".msm";
  bip::shared_memory_object::remove(name.c_str());
  {
    bip::managed_shared_memory segment(bip::create_only, name.c_str(), kHeapBytes);
    heap_loop(
        state, [&](uint32_t size) { return segment.allocate(size, std::nothrow); },
        [&](void *p) { segment.deallocate(p); });
  }
  bip::shared_memory_object::remove(name.c_str());
}

BENCHMARK(BM_BoostMessageQueueToAnotherProcess)->UseRealTime();
BENCHMARK(BM_BoostManagedSharedMemory);
#endif

}  // namespace

BENCHMARK(BM_RingHandoffToAnotherProcess)->UseRealTime();
BENCHMARK(BM_HeapMallocFree);

BENCHMARK_MAIN();
