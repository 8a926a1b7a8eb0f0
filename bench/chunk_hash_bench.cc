// Chunk-and-hash of a cached 1 GiB file against `sha256sum` of the same file.
//
// Every byte of a chunk list is SHA-256'd once, so sha256sum is the natural yardstick:
// the pipeline overlaps reading, cutting on several threads and parallel digests and
// should run several times faster (the aim is eight times on an idle machine with
// eight cores). The plain read loop shows what the page cache alone allows, and the
// cutter over a buffer, serial and on every core, shows what cutting costs. At the
// end the ratio of each pipeline figure to sha256sum's is printed.
//
//   build/release/bench/chunk_hash_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "engine/delta/basis_hash.h"
#include "engine/delta/gear_cut.h"
#include "engine/sys/cpu_budget.h"

namespace tarlume {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kFileBytes = 1024 * kMiB;

std::string& file_path() {
  static std::string path = "/tmp/tarlume-chunk-bench-" + std::to_string(::getpid()) + ".bin";
  return path;
}

// xorshift: cheap bytes that no compressor or predictor can shortcut.
std::vector<uint8_t> pseudo_random(size_t n) {
  std::vector<uint8_t> out(n);
  uint64_t x = 0x9e3779b97f4a7c15;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

void make_file() {
  const std::vector<uint8_t> block = pseudo_random(64 * kMiB);
  UniqueFd fd(::open(file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) fatal("cannot create the benchmark file");
  for (size_t at = 0; at < kFileBytes; at += block.size()) {
    // Each 64 MiB differs, or the lists would be one chunk pattern repeated.
    std::vector<uint8_t> b = block;
    std::memcpy(b.data(), &at, sizeof at);
    if (!write_all(fd.get(), b).ok()) fatal("cannot write the benchmark file");
  }
}

UniqueFd open_file() {
  UniqueFd fd(::open(file_path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fatal("cannot open the benchmark file");
  return fd;
}

void BM_ReadLoop(benchmark::State& state) {
  std::vector<uint8_t> buf(BASIS_BLOCK_BYTES);
  for (auto _ : state) {
    UniqueFd fd = open_file();
    while (::read(fd.get(), buf.data(), buf.size()) > 0) {
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum " + file_path() + " > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_ChunksHash(benchmark::State& state) {
  const auto c = static_cast<uint32_t>(state.range(0));
  const bool with_blake3 = state.range(1) != 0;
  for (auto _ : state) {
    UniqueFd fd = open_file();
    Result<FileChunks> got = file_chunks_hash(fd.get(), c, {}, {.with_file_hash = with_blake3});
    if (!got.ok() || got->list.size != kFileBytes) state.SkipWithError("chunking failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_GearCutOnly(benchmark::State& state) {
  static const std::vector<uint8_t> data = pseudo_random(256 * kMiB);
  const auto c = static_cast<uint32_t>(state.range(0));
  std::vector<size_t> cuts;
  for (auto _ : state) {
    GearCutter cutter(c);
    cuts.clear();
    cutter.scan(data, cuts);
    benchmark::DoNotOptimize(cuts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_GearCutParallel(benchmark::State& state) {
  static const std::vector<uint8_t> data = pseudo_random(256 * kMiB);
  const auto c = static_cast<uint32_t>(state.range(0));
  std::vector<size_t> cuts;
  ParallelGearCutter cutter(c, {.threads = std::min(available_cpus(), MAX_HASH_THREADS)});
  for (auto _ : state) {
    cuts.clear();
    // Blocks as the pipeline cuts them.
    for (size_t at = 0; at < data.size(); at += BASIS_BLOCK_BYTES) {
      cutter.scan(std::span(data).subspan(at, BASIS_BLOCK_BYTES), cuts);
    }
    benchmark::DoNotOptimize(cuts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_ReadLoop)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();
// Arguments: chunk size c, whole-file BLAKE3 on (1) or off (0).
BENCHMARK(BM_ChunksHash)
    ->Args({64 * 1024, 0})
    ->Args({1024 * 1024, 0})
    ->Args({64 * 1024, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GearCutOnly)->Arg(64 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GearCutParallel)->Arg(64 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the table as usual and remembers every rate for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tarlume

int main(int argc, char** argv) {
  using namespace tarlume;
  benchmark::Initialize(&argc, argv);
  make_file();
  {
    // Once through, so that every run reads from the page cache.
    UniqueFd fd = open_file();
    std::vector<uint8_t> buf(BASIS_BLOCK_BYTES);
    while (::read(fd.get(), buf.data(), buf.size()) > 0) {
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ::unlink(file_path().c_str());
  double baseline = 0;
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("BM_Sha256sum", 0) == 0) baseline = rate;
  }
  if (baseline > 0) {
    for (const auto& [name, rate] : reporter.rates) {
      if (name.rfind("BM_ChunksHash", 0) == 0) {
        std::printf("%-40s %.2fx sha256sum\n", name.c_str(), rate / baseline);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
