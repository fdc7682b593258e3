// One trace call of "%d %s" into a shared-memory buffer, from one thread,
// from eight, and beside a second process writing the same buffer; next to
// snprintf of the same format into a thread-local buffer (the floor of any
// text log), spdlog with a ring-buffer sink, and the least that any record
// costs under the writer's protocol.
#include <benchmark/benchmark.h>
#include <zil/zil_dt.h>
#include <zil/zil_ppm.h>
#include <zil/zil_shm.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dt_ring_int.h"

#ifdef ZIL_BENCH_HAVE_SPDLOG
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "bench_run_root.h"
#endif

namespace {

zil_dt_buffer_hdl *g_buffer;
zil_dt_tp_id g_site = ZIL_DT_TP_ID_NEW;

// Made once, before any benchmark thread runs, under this run's own root.
zil_dt_buffer_hdl *bench_buffer() {
  static const bool made = [] {
    zil::bench::use_run_root();
    return zil_dt_buffer_init(&g_buffer, "bench", 0, 0x50000) == 0;
  }();
  return made ? g_buffer : nullptr;
}

void remove_bench_objects() {
  if (g_buffer) zil_dt_buffer_destroy(&g_buffer);
  zil_shm_unlink("zil_trace.tpl");
  zil_shm_unlink("zdt_buffers");
}

void trace_loop(benchmark::State &state, zil_dt_buffer_hdl *h) {
  int i = 0;
  for (auto _ : state) {
    _zil_dt_log_filter_adv(nullptr, h, 0, 0, 0, 0, 0, &g_site, "%d %s", ++i, "hello");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Trace(benchmark::State &state) {
  zil_dt_buffer_hdl *h = bench_buffer();
  if (!h) {
    state.SkipWithError("trace buffer not made");
    return;
  }
  trace_loop(state, h);
}

// A second process writes the same buffer for the whole measurement.
void BM_TraceBesideAnotherProcess(benchmark::State &state) {
  zil_dt_buffer_hdl *h = bench_buffer();
  if (!h) {
    state.SkipWithError("trace buffer not made");
    return;
  }
  int ready[2];
  if (pipe(ready) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    state.SkipWithError("no writer process");
    close(ready[0]);
    close(ready[1]);
    return;
  }
  if (pid == 0) {
    zil_dt_tp_id site = ZIL_DT_TP_ID_NEW;
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (int i = 0;; ++i)
      _zil_dt_log_filter_adv(nullptr, h, 0, 0, 0, 0, 0, &site, "%d %s", i, "other");
  }
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) state.SkipWithError("writer process did not start");
  trace_loop(state, h);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// The read-modify-writes every record makes whatever the writer's code (the
// handle's user count in and out, the cursor, the claim and the commit of
// its first block, the sequence source, the records-written count), on the
// buffer's own header and handle layouts (cursor, written and sequence share
// one cache line), and the realtime clock read.
namespace dt = zil::dt;
struct alignas(64) FloorRing {
  dt::BufferHeader header;
  uint32_t controls[1024];
};
FloorRing g_floor;
alignas(64) zil_dt_buffer_hdl g_floor_handle;
constexpr uint32_t kUser = 2;  // the handle's lock word counts users in twos

bool floor_cas(uint32_t *word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

void BM_WriterFloor(benchmark::State &state) {
  dt::BufferHeader &h = g_floor.header;
  for (auto _ : state) {
    __atomic_add_fetch(&g_floor_handle.lock, kUser, __ATOMIC_ACQ_REL);
    uint32_t c = __atomic_load_n(&h.cursor, __ATOMIC_ACQUIRE);
    while (!floor_cas(&h.cursor, c, c + 1)) c = __atomic_load_n(&h.cursor, __ATOMIC_ACQUIRE);
    uint32_t *control = &g_floor.controls[c % 1024];
    const uint32_t seen = __atomic_load_n(control, __ATOMIC_ACQUIRE);
    const uint32_t claimed = dt::make_control(1, dt::kStateWriting, seen);
    floor_cas(control, seen, claimed);
    __atomic_add_fetch(&h.seq_source, 1, __ATOMIC_ACQ_REL);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
    floor_cas(control, claimed, dt::make_control(1, dt::kStateCommitted, claimed));
    __atomic_add_fetch(&h.written_lo, 1, __ATOMIC_ACQ_REL);
    __atomic_sub_fetch(&g_floor_handle.lock, kUser, __ATOMIC_ACQ_REL);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Snprintf(benchmark::State &state) {
  thread_local char text[256];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(text, sizeof text, "%d %s", ++i, "hello");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

#ifdef ZIL_BENCH_HAVE_SPDLOG
void BM_SpdlogRingBuffer(benchmark::State &state) {
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    return std::make_shared<spdlog::logger>("bench", sink);
  }();
  int i = 0;
  for (auto _ : state) logger->info("{} {}", ++i, "hello");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogRingBuffer)->Threads(1)->Threads(8)->UseRealTime();
#endif

}  // namespace

BENCHMARK(BM_Trace)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TraceBesideAnotherProcess)->UseRealTime();
BENCHMARK(BM_Snprintf)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WriterFloor)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_bench_objects();
  return 0;
}
