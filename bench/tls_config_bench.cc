// What a new HTTPS client pays for its trust: the cached configuration (the common
// case, and the baseline) beside a build after the trusted list changed (the system
// anchors already read, the built-in ones parsed, a store made) and beside the one-time
// read of the system's CA files that the first build of a process adds.
#include <benchmark/benchmark.h>

#include "tls/cert_files.h"
#include "tls/trust_config.h"

namespace tarlume {
namespace {

void BM_CachedConfig(benchmark::State& state) {
  set_trusted_certificates({});
  benchmark::DoNotOptimize(tls_client_config());
  for (auto _ : state) benchmark::DoNotOptimize(tls_client_config());
}
BENCHMARK(BM_CachedConfig);

void BM_BuildAfterAChange(benchmark::State& state) {
  benchmark::DoNotOptimize(tls_client_config());  // the system anchors read once
  for (auto _ : state) {
    set_trusted_certificates({});
    benchmark::DoNotOptimize(tls_client_config());
  }
}
BENCHMARK(BM_BuildAfterAChange)->Unit(benchmark::kMicrosecond);

void BM_LoadSystemRoots(benchmark::State& state) {
  for (auto _ : state) {
    const std::vector<TrustAnchor> roots = load_system_roots();
    benchmark::DoNotOptimize(roots.data());
    state.counters["anchors"] = static_cast<double>(roots.size());
  }
}
BENCHMARK(BM_LoadSystemRoots)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
