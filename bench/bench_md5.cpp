// MD5 throughput: a short message (one block of input, two compressions with
// the padding) and a long one, beside OpenSSL's MD5 when it is installed.
#include <benchmark/benchmark.h>
#include <zil/zil_md5.h>

#include <cstdint>
#include <vector>

#ifdef ZIL_BENCH_HAVE_OPENSSL
#include <openssl/md5.h>
#endif

namespace {

std::vector<uint8_t> message(benchmark::State &state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void BM_ZilMd5(benchmark::State &state) {
  const std::vector<uint8_t> msg = message(state);
  uint8_t digest[16];
  for (auto _ : state) {
    zil_md5_ctx ctx;
    zil_md5_init(&ctx);
    zil_md5_update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
    zil_md5_finish(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZilMd5)->Arg(64)->Arg(1 << 20);

#ifdef ZIL_BENCH_HAVE_OPENSSL
// The low-level calls: like ours, a caller-owned context and no allocation
// per digest. OpenSSL 3 marks them deprecated, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void BM_OpenSslMd5(benchmark::State &state) {
  const std::vector<uint8_t> msg = message(state);
  uint8_t digest[16];
  for (auto _ : state) {
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, msg.data(), msg.size());
    MD5_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
#pragma GCC diagnostic pop
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1 << 20);
#endif

}  // namespace

BENCHMARK_MAIN();
