// Element pools beside the system allocator: one get/put pair per iteration,
// from one thread and from eight (a locked pool shared by all, one pool per
// thread, malloc/free).
#include <benchmark/benchmark.h>
#include <zil/zil_mem.h>

#include <cstdlib>

namespace {

constexpr uint32_t kElementSize = 64;
constexpr uint32_t kCount = 1024;

void BM_ChunkGetPut(benchmark::State &state) {
  // One pool per thread, as a container that owns its pool uses it.
  zil_mem_chunk_hdl pool = zil_mem_chunk_create(kElementSize, kCount, 0, 0, 0, "bench");
  if (pool == nullptr) {
    state.SkipWithError("pool not created");
    return;
  }
  for (auto _ : state) {
    void *e = zil_mem_chunk_malloc(pool);
    benchmark::DoNotOptimize(e);
    zil_mem_chunk_free(pool, e);
  }
  zil_mem_chunk_destroy(pool);
}

zil_mem_chunk_hdl g_shared;

void BM_ChunkGetPutLockedShared(benchmark::State &state) {
  // Created once, before any thread runs, and kept for the whole program.
  static const bool created = [] {
    g_shared = zil_mem_chunk_create(kElementSize, kCount, ZIL_MEM_CHUNK_LOCKED, 0, 0, "shared");
    return g_shared != nullptr;
  }();
  if (!created) state.SkipWithError("pool not created");
  for (auto _ : state) {
    void *e = zil_mem_chunk_malloc(g_shared);
    benchmark::DoNotOptimize(e);
    zil_mem_chunk_free(g_shared, e);
  }
}

void BM_MallocFree(benchmark::State &state) {
  for (auto _ : state) {
    void *e = std::malloc(kElementSize);
    benchmark::DoNotOptimize(e);
    std::free(e);
  }
}

}  // namespace

BENCHMARK(BM_ChunkGetPut)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ChunkGetPutLockedShared)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
