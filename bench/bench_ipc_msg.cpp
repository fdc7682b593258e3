// Channel messages between two processes beside a SOCK_SEQPACKET socket
// pair, POSIX message queues and Boost.Interprocess message_queue: one-way
// throughput of 64-byte (inline) and 8 KiB (heap) messages, and the
// synchronous round trip of a 64-byte request with polling receivers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zil/zil_dm.h>
#include <zil/zil_ipc.h>
#include <zil/zil_ppm.h>

#ifdef ZIL_BENCH_HAVE_BOOST
#include <boost/interprocess/ipc/message_queue.hpp>
#endif

#include "bench_run_root.h"

namespace {

// Compares message transports by forking a child that receives while the parent sends. The one-way
// benchmarks time the sends alone, then send a stop message and wait for the child, so what was
// queued is consumed before the transport is taken down. On the channel the stop is the context
// word kStop; the other transports use a one-byte message, which no measured size equals. The
// round-trip benchmarks also time each exchange and hand the samples to percentiles. Fork comes
// before any client domain or thread is made, so the child starts without them.
constexpr uint32_t kStop = 0xFFFFFFFFu;
// Equals the largest size registered below, so the receive buffers of this size hold any measured
// message whole.
constexpr uint32_t kMaxMessage = 8192;

using zil::bench::run_name;
using zil::bench::use_run_root;

// Pauses the processor on most calls and yields it on each 64th. The caller owns the counter;
// wrapping is harmless because 2^32 is a multiple of 64.
void backoff(uint32_t &tries) {
  if (++tries % 64 == 0) sched_yield();
  else __builtin_ia32_pause();
}

// Blocks until the child ends and returns its exit code, or -1 if a signal ended it.
int wait_child(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Events are ignored because both ends poll, retrying a call until it succeeds.
void no_events(ipch, uint32_t, void *) {}

// The server of a channel in the child process: receives, reads and frees
// (or replies to) every message until a message whose context is kStop.
[[noreturn]] void zil_server(const char *name, bool reply) {
  zdmh dm = 0;
  // Setup failures leave with distinct non-zero codes, which the parent gets from wait_child.
  if (zil_dm_create(&dm, "bench server", ZIL_DM_FLAG_PRIVATE) != 0) _exit(1);
  zil_dm_threadpool_create(dm, 0, nullptr, nullptr);
  zil_ipc_attr a;
  zil_ipc_attr_init(&a, ZIL_IPC_ROLE_SERVER);
  a.max_msg_count = 256;
  a.heap_size = 4u << 20;
  ipch s = 0;
  if (zil_ipc_open(&s, name, &a, dm, no_events, nullptr) != 0) _exit(2);
  char copy[kMaxMessage];
  for (uint32_t tries = 0;;) {
    zil_ipc_msg m;
    // A non-zero result is taken as nothing to receive yet, so the loop backs off and tries again.
    if (zil_ipc_receive(s, nullptr, &m, nullptr) != 0) {
      backoff(tries);
      continue;
    }
    void *data;
    uint32_t len, word = 0;
    zil_ipc_msg_get_buffer(m, &data, &len);
    std::memcpy(copy, data, std::min(len, kMaxMessage));
    benchmark::DoNotOptimize(copy);
    zil_ipc_msg_get_context(m, &word);
    // A reply hands the request back to its sender, so it is not freed here. The stop message is
    // sent asynchronously with no one waiting for an answer, so it is freed even in reply mode.
    if (reply && word != kStop) zil_ipc_reply(s, nullptr, m, 0);
    else zil_ipc_msg_free(&m);
    if (word == kStop) break;
  }
  zil_ipc_close(&s);
  zil_dm_destroy(&dm);
  // _exit skips the exit handlers and stdio buffers inherited through fork, so the parent's
  // pending output is not written twice.
  _exit(0);
}

// The sending end: a domain and the channel opened in it. Call open first and close last, with no
// other thread still using c.
struct Client {
  zdmh dm = 0;
  ipch c = 0;
  bool open(const char *name, uint32_t mode) {
    if (zil_dm_create(&dm, "bench client", ZIL_DM_FLAG_PRIVATE) != 0) return false;
    zil_dm_threadpool_create(dm, 0, nullptr, nullptr);
    zil_ipc_attr a;
    zil_ipc_attr_init(&a, ZIL_IPC_ROLE_CLIENT);
    a.mode = mode;
    return zil_ipc_open(&c, name, &a, dm, no_events, nullptr) == 0;
  }
  // A message of len bytes, once the channel is ready and a credit is free.
  zil_ipc_msg alloc(uint32_t len, uint32_t word) {
    zil_ipc_msg m{};
    void *data;
    // Retries without limit, which also covers the time the forked server needs to open its end.
    // The benchmarks call this inside the timed loop, so waiting for a credit counts towards the
    // result.
    for (uint32_t tries = 0; zil_ipc_msg_alloc(c, len, &m, &data) != 0;) backoff(tries);
    std::memset(data, 0x5A, len);
    zil_ipc_msg_set_context(m, word);
    return m;
  }
  void close(const char *name) {
    // Reverse order of open: the channel goes before the domain it was opened in, and the name is
    // cleaned up last.
    zil_ipc_close(&c);
    zil_dm_destroy(&dm);
    zil_ipc_cleanup(name);
  }
};

void BM_ZilOneWay(benchmark::State &state) {
  use_run_root();
  const auto len = static_cast<uint32_t>(state.range(0));
  // Each size gets its own channel name, "oneway64" or "oneway8192".
  const std::string name = "oneway" + std::to_string(len);
  const pid_t child = fork();
  if (child == 0) zil_server(name.c_str(), false);
  Client client;
  if (!client.open(name.c_str(), ZIL_IPC_MODE_ASYNC)) {
    state.SkipWithError("client not opened");
    return;
  }
  bool sent = true;
  // The send stands left of && so that it runs even after an earlier failure; the other way round,
  // one failure would skip the remaining sends.
  for (auto _ : state) sent = zil_ipc_async_send(client.c, nullptr, client.alloc(len, 0)) == 0 && sent;
  sent = zil_ipc_async_send(client.c, nullptr, client.alloc(len, kStop)) == 0 && sent;
  if (wait_child(child) != 0 || !sent) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations());
  client.close(name.c_str());
}

// Per-iteration latencies as counters.
void percentiles(benchmark::State &state, std::vector<double> &ns) {
  // With no samples the indexing below would read outside the vector.
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  // With 1000 sorted samples this is index 990 and the median index 500. The division rounds down,
  // so the index stays below the size, even for a single sample.
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}

void BM_ZilSyncRoundTrip(benchmark::State &state) {
  use_run_root();
  const std::string name = "sync";
  const pid_t child = fork();
  if (child == 0) zil_server(name.c_str(), true);
  Client client;
  if (!client.open(name.c_str(), ZIL_IPC_MODE_SYNC)) {
    state.SkipWithError("client not opened");
    return;
  }
  // Replies reach the waiting sender through a receiving thread.
  std::atomic<bool> stop{false};
  // Started after the fork and after open, since it polls client.c.
  std::thread receiver([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      zil_ipc_msg m;
      // A receive holds the channel context: yield it to the sender between polls.
      if (zil_ipc_receive(client.c, nullptr, &m, nullptr) == 0) zil_ipc_msg_free(&m);
      else sched_yield();
    }
  });
  std::vector<double> ns;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    zil_ipc_msg reply;
    ok = zil_ipc_sync_send(client.c, nullptr, client.alloc(64, 0), &reply, nullptr) == 0 && ok;
    zil_ipc_msg_free(&reply);
    // The sample covers allocating and filling the request, the exchange itself and freeing the
    // reply.
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  zil_ipc_async_send(client.c, nullptr, client.alloc(64, kStop));
  if (wait_child(child) != 0 || !ok) state.SkipWithError("round trips failed");
  stop.store(true);
  // The thread must be finished before client.close, because it still receives on the channel
  // until it sees the flag.
  receiver.join();
  percentiles(state, ns);
  client.close(name.c_str());
}

void BM_SocketPairOneWay(benchmark::State &state) {
  const auto len = static_cast<size_t>(state.range(0));
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one read returns one message and the child can
  // tell the one-byte stop by its length.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Without this the child would hold the sending end open itself and could not see end of file
    // when the parent closes its copy.
    close(fds[0]);
    char copy[kMaxMessage];
    while (read(fds[1], copy, sizeof copy) > 1) benchmark::DoNotOptimize(copy);
    _exit(0);
  }
  close(fds[1]);
  std::vector<char> message(len, 0x5A);
  // A blocking write waits while the socket buffer is full, so over a long run the rate is bounded
  // by the receiver too.
  for (auto _ : state) benchmark::DoNotOptimize(write(fds[0], message.data(), len));
  benchmark::DoNotOptimize(write(fds[0], "x", 1));
  close(fds[0]);
  wait_child(child);
  state.SetItemsProcessed(state.iterations());
}

void BM_SocketPairRoundTrip(benchmark::State &state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    char copy[64];
    ssize_t n;
    while ((n = read(fds[1], copy, sizeof copy)) > 1) benchmark::DoNotOptimize(write(fds[1], copy, n));
    _exit(0);
  }
  close(fds[1]);
  char message[64] = "a request of sixty-four bytes";
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(write(fds[0], message, sizeof message));
    // The echo lands in the request buffer and is sent again next time; its length stays 64.
    benchmark::DoNotOptimize(read(fds[0], message, sizeof message));
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(write(fds[0], "x", 1));
  close(fds[0]);
  wait_child(child);
  percentiles(state, ns);
}

void BM_PosixMqOneWay(benchmark::State &state) {
  const auto len = static_cast<size_t>(state.range(0));
  const std::string name = "/" + run_name() + ".pmq";
  mq_attr attr{};
  // Linux by default lets an unprivileged process ask for at most 10 messages per queue.
  attr.mq_maxmsg = 10;
  attr.mq_msgsize = static_cast<long>(len);
  // O_CREAT would open a leftover queue of this name with its old limits and ignore attr, so the
  // name is cleared first.
  mq_unlink(name.c_str());
  const mqd_t q = mq_open(name.c_str(), O_CREAT | O_RDWR, 0600, &attr);
  if (q == static_cast<mqd_t>(-1)) {
    state.SkipWithError("mq_open");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    // mq_receive fails if the buffer is smaller than mq_msgsize, so it has the full len although
    // the stop message is one byte.
    std::vector<char> copy(len);
    while (mq_receive(q, copy.data(), len, nullptr) > 1) benchmark::DoNotOptimize(copy.data());
    _exit(0);
  }
  std::vector<char> message(len, 0x5A);
  for (auto _ : state) mq_send(q, message.data(), len, 0);
  mq_send(q, "x", 1, 0);
  wait_child(child);
  mq_close(q);
  mq_unlink(name.c_str());
  state.SetItemsProcessed(state.iterations());
}

#ifdef ZIL_BENCH_HAVE_BOOST
namespace bip = boost::interprocess;

void BM_BoostMessageQueueOneWay(benchmark::State &state) {
  const auto len = static_cast<size_t>(state.range(0));
  const std::string name = run_name() + ".bmq";
  // create_only throws if the name already exists, so a leftover queue is removed first.
  bip::message_queue::remove(name.c_str());
  bip::message_queue queue(bip::create_only, name.c_str(), 256, len);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char> copy(len);
    for (;;) {
      size_t got = 0;
      unsigned priority = 0;
      queue.receive(copy.data(), len, got, priority);
      benchmark::DoNotOptimize(copy.data());
      // _exit ends the child without running the destructor of the queue object it inherited.
      if (got == 1) _exit(0);
    }
  }
  std::vector<char> message(len, 0x5A);
  for (auto _ : state) queue.send(message.data(), len, 0);
  queue.send("x", 1, 0);
  wait_child(child);
  bip::message_queue::remove(name.c_str());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BoostMessageQueueOneWay)->Arg(64)->Arg(8192)->UseRealTime();
#endif

}  // namespace

// Wall-clock time is used because a sender that waits for the other process spends little
// processor time of its own.
BENCHMARK(BM_ZilOneWay)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_SocketPairOneWay)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_PosixMqOneWay)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_ZilSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_SocketPairRoundTrip)->UseRealTime();

// The run's shared objects (the channels' trace buffers among them) go with it.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zil::bench::remove_run_objects();
  return 0;
}
