// Placeholder so the benchmark build has a program until the hot paths land.
#include <benchmark/benchmark.h>
#include <zil/zil_random.h>

static void BM_RandomBounded(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(zil_random_bounded_uint32(1, 99999));
}
BENCHMARK(BM_RandomBounded);

BENCHMARK_MAIN();
