// Out-of-order whole-file hash against one-shot BLAKE3 over the same bytes.
//
// The input is fed as 1 MiB ranges in a shuffled order, as the lanes deliver them:
// on one thread, and on four threads that hash outside a mutex and merge under it, as
// the sinks' hashing threads do. The baseline is the C hasher's own update over the
// whole buffer on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "blake3.h"
#include "engine/treehash/treehash.h"

namespace tarlume {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kRange = kMiB;

// One buffer for every benchmark, as large as the largest argument.
std::span<const uint8_t> input(uint64_t bytes) {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> out(1024 * kMiB);
    uint64_t x = 0x9e3779b97f4a7c15;
    for (size_t i = 0; i < out.size(); i += 8) {
      // xorshift: cheap bytes that no compressor or predictor can shortcut.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, 8);
    }
    return out;
  }();
  return std::span<const uint8_t>(data).first(bytes);
}

std::vector<uint64_t> shuffled_offsets(uint64_t bytes) {
  std::vector<uint64_t> offsets(bytes / kRange);
  std::iota(offsets.begin(), offsets.end(), uint64_t{0});
  for (auto& o : offsets) o *= kRange;
  std::shuffle(offsets.begin(), offsets.end(), std::mt19937_64(42));
  return offsets;
}

Status no_read_back(uint64_t, std::span<uint8_t>) {
  fatal("benchmark input was not hashed whole on arrival");
}

Blake3Hash finish(TreeHash& th, uint64_t bytes) {
  std::vector<uint8_t> buffer;
  Result<Blake3Hash> root = treehash_root(th, bytes, no_read_back, buffer);
  if (!root.ok()) fatal(root.error().text());
  return *root;
}

Blake3Hash one_shot(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Hash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// A fast wrong answer is no result: compare the last root with the baseline's.
void check(benchmark::State& state, const Blake3Hash& root, std::span<const uint8_t> data) {
  if (root != one_shot(data)) state.SkipWithError("tree hash differs from one-shot BLAKE3");
}

void BM_OneShotBlake3(benchmark::State& state) {
  const std::span<const uint8_t> data = input(static_cast<uint64_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(one_shot(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TreeHashOneThread(benchmark::State& state) {
  const std::span<const uint8_t> data = input(static_cast<uint64_t>(state.range(0)) * kMiB);
  const std::vector<uint64_t> offsets = shuffled_offsets(data.size());
  std::vector<TreeHashPiece> pieces;
  Blake3Hash root{};
  for (auto _ : state) {
    TreeHash th = treehash_new(data.size());
    for (const uint64_t o : offsets) {
      treehash_add(o, data.subspan(o, kRange), data.size(), pieces);
      for (const TreeHashPiece& p : pieces) treehash_merge(th, p);
    }
    root = finish(th, data.size());
    benchmark::DoNotOptimize(root);
  }
  check(state, root, data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TreeHashFourThreads(benchmark::State& state) {
  const std::span<const uint8_t> data = input(static_cast<uint64_t>(state.range(0)) * kMiB);
  const std::vector<uint64_t> offsets = shuffled_offsets(data.size());
  constexpr int kThreads = 4;
  Blake3Hash root{};
  for (auto _ : state) {
    TreeHash th = treehash_new(data.size());
    std::mutex lock;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        std::vector<TreeHashPiece> pieces;
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < offsets.size();) {
          treehash_add(offsets[i], data.subspan(offsets[i], kRange), data.size(), pieces);
          const std::lock_guard guard(lock);
          for (const TreeHashPiece& p : pieces) treehash_merge(th, p);
        }
      });
    }
    for (auto& t : threads) t.join();
    root = finish(th, data.size());
    benchmark::DoNotOptimize(root);
  }
  check(state, root, data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Arguments are the input size in MiB.
BENCHMARK(BM_OneShotBlake3)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHashOneThread)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeHashFourThreads)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
