// Identifier lookups: a lookup_and_retain plus release pair on a shared
// pool, beside a hash map of the same identifiers under a std::mutex and
// under a std::shared_mutex, each with the reference counting a handle
// table needs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <zil/zil_idm.h>

namespace {

constexpr uint32_t kIds = 1024;

struct Ctx {
  std::atomic<uint32_t> refs{1};
};

struct Shared {
  zil_idm_pool_hdl pool = 0;
  std::vector<zil_idm_id> ids;
  std::vector<Ctx> ctxs{kIds};
  std::mutex mutex;
  std::unordered_map<zil_idm_id, Ctx *> by_mutex;
  std::shared_mutex shared_mutex;
  std::unordered_map<zil_idm_id, Ctx *> by_shared_mutex;
};

Shared *g_shared;

// Made once, before any benchmark runs; false when the pool or one of its
// identifiers was refused (every benchmark then skips).
bool g_set_up;

void set_up() {
  g_shared = new Shared;
  if (zil_idm_pool_create("bench", kIds, 0, &g_shared->pool) != 0) return;
  for (Ctx &ctx : g_shared->ctxs) {
    zil_idm_id id = 0;
    if (zil_idm_get_id(g_shared->pool, &ctx, &id) != 0) return;
    g_shared->ids.push_back(id);
    g_shared->by_mutex.emplace(id, &ctx);
    g_shared->by_shared_mutex.emplace(id, &ctx);
  }
  g_set_up = true;
}

// Each thread cycles through every identifier from its own offset.
template <typename Pair>
void run(benchmark::State &state, Pair pair) {
  if (!g_set_up) {
    state.SkipWithError("identifier pool not set up");
    return;
  }
  const std::vector<zil_idm_id> &ids = g_shared->ids;
  uint32_t at = static_cast<uint32_t>(state.thread_index()) * (kIds / 8);
  for (auto _ : state) {
    pair(ids[at]);
    at = (at + 1) % kIds;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IdmLookupRelease(benchmark::State &state) {
  const zil_idm_pool_hdl pool = g_shared->pool;
  run(state, [pool](zil_idm_id id) {
    void *ctx = zil_idm_lookup_and_retain_id(pool, id);
    benchmark::DoNotOptimize(ctx);
    zil_idm_release_id(pool, id);
  });
}

void BM_MapMutexLookupRelease(benchmark::State &state) {
  Shared &s = *g_shared;
  run(state, [&s](zil_idm_id id) {
    Ctx *ctx = nullptr;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      auto it = s.by_mutex.find(id);
      if (it != s.by_mutex.end()) {
        ctx = it->second;
        ctx->refs.fetch_add(1, std::memory_order_relaxed);
      }
    }
    benchmark::DoNotOptimize(ctx);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.by_mutex.find(id);
    if (it != s.by_mutex.end() && it->second->refs.fetch_sub(1, std::memory_order_relaxed) == 1)
      s.by_mutex.erase(it);
  });
}

void BM_MapSharedMutexLookupRelease(benchmark::State &state) {
  Shared &s = *g_shared;
  run(state, [&s](zil_idm_id id) {
    Ctx *ctx = nullptr;
    {
      std::shared_lock<std::shared_mutex> lock(s.shared_mutex);
      auto it = s.by_shared_mutex.find(id);
      if (it != s.by_shared_mutex.end()) {
        ctx = it->second;
        ctx->refs.fetch_add(1, std::memory_order_relaxed);
      }
    }
    benchmark::DoNotOptimize(ctx);
    bool last = false;
    {
      std::shared_lock<std::shared_mutex> lock(s.shared_mutex);
      auto it = s.by_shared_mutex.find(id);
      last = it != s.by_shared_mutex.end() &&
             it->second->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    // The last reference takes the exclusive lock to remove the entry.
    if (last) {
      std::unique_lock<std::shared_mutex> lock(s.shared_mutex);
      s.by_shared_mutex.erase(id);
    }
  });
}

BENCHMARK(BM_IdmLookupRelease)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MapMutexLookupRelease)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MapSharedMutexLookupRelease)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  set_up();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
