// FileSource delivery to eight lanes, hashing on, from a cached 1 GiB file, beside
// plain single-thread baselines over the same file in the same run.
//
// Each lane takes chunks with next_chunk and copies every block out with
// read_in_hand, as a sender lane copies blocks into its packets. The baselines are a
// pread loop of 1 MiB reads (what the disk side alone costs on one thread) and the
// same loop feeding a one-shot BLAKE3 hasher (a naive sender that reads and hashes
// in order on one thread). The source runs twice: making its buffers new, and
// finding those of the source before it. The file lives in /dev/shm (or /tmp, read once first) and
// is removed at the end.
//
//   build/release/bench/file_source_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "bench/chunk_lane.h"
#include "blake3.h"
#include "engine/data/buffer_pool.h"
#include "engine/data/data_source.h"
#include "engine/data/file_source.h"
#include "proto/hex.h"

// Every allocation of the process is counted, so that the run can show that the
// pipeline allocates per source, not per chunk.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC pairs the replaced operator new with free at inlined call sites and warns;
// here they are one pair by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tarlume {
namespace {

constexpr uint64_t kSize = uint64_t{1} << 30;
constexpr uint64_t kBlock = bench::kLaneBlock;
constexpr int kLanes = 8;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// The benchmark file, written once with xorshift bytes and hashed as it is written.
struct BenchFile {
  BenchFile() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string tmpl = std::string(base) + "/tarlume-bench-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        dir = tmpl;
        break;
      }
    }
    if (dir.empty()) fatal("cannot make a temporary folder");
    path = dir / "source.bin";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) fatal("cannot create the benchmark file");
    std::vector<uint8_t> piece(kReadPiece);
    uint64_t x = 0x9e3779b97f4a7c15;
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (uint64_t at = 0; at < kSize; at += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(piece.data() + i, &x, 8);
      }
      blake3_hasher_update(&h, piece.data(), piece.size());
      if (!pwrite_all(fd.get(), piece, at).ok()) fatal("cannot write the benchmark file");
    }
    std::array<uint8_t, 32> out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    hash = hex_encode(out);
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::filesystem::path path;
  std::string hash;
};

const BenchFile& bench_file() {
  static const BenchFile file;
  return file;
}

// Argument: whether a source finds the buffers of the one before (1), or every
// source makes its own, as a process does whose stash was given back (0).
void BM_FileSourceEightLanes(benchmark::State& state) {
  const BenchFile& file = bench_file();
  const bool reuse = state.range(0) != 0;
  uint64_t peak = 0;
  uint64_t fresh = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    if (!reuse) {
      state.PauseTiming();
      static_cast<void>(release_chunk_buffers());
      state.ResumeTiming();
    }
    BufferBudget::process().reset_peak();
    Result<std::unique_ptr<FileSource>> src = FileSource::open(file.path);
    if (!src.ok() || !(*src)->start(kBlock).ok()) {
      state.SkipWithError("cannot start the source");
      return;
    }
    std::vector<std::unique_ptr<ChunkStream>> streams;
    for (int i = 0; i < kLanes; ++i) streams.push_back(std::move((*src)->chunk_stream()).value());
    std::vector<std::thread> threads;
    std::array<bool, kLanes> oks{};
    for (int i = 0; i < kLanes; ++i) {
      threads.emplace_back([&, i] { oks[i] = bench::drain_chunks(*streams[i], kSize); });
    }
    for (std::thread& t : threads) t.join();
    fresh += (*src)->buffer_pool()->fresh();
    Result<std::optional<std::string>> hash = (*src)->finish();
    peak = std::max(peak, BufferBudget::process().peak());
    // A fast wrong answer is no result.
    if (!hash.ok() || *hash != file.hash) {
      state.SkipWithError("the source's hash is not the file's");
      return;
    }
    for (bool ok : oks) {
      if (!ok) {
        state.SkipWithError("a lane failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  // Most buffer bytes held at once: how far the readers ran ahead of the lanes.
  state.counters["buffers_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  // Threads, streams and the buffers a new pool makes; compare with the chunk count.
  state.counters["allocs_per_source"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations());
  state.counters["chunks_per_source"] = static_cast<double>(chunk_count(kSize, chunk_size_for(kBlock)));
  state.counters["fresh_buffers_per_source"] = static_cast<double>(fresh) / static_cast<double>(state.iterations());
}

void read_loop(benchmark::State& state, bool hash) {
  const BenchFile& file = bench_file();
  std::vector<uint8_t> buf(kReadPiece);
  for (auto _ : state) {
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (uint64_t at = 0; at < kSize; at += buf.size()) {
      if (!pread_exact(fd.get(), buf, at).ok()) {
        state.SkipWithError("read failed");
        return;
      }
      if (hash) blake3_hasher_update(&h, buf.data(), buf.size());
      benchmark::DoNotOptimize(buf.data());
    }
    if (hash) {
      std::array<uint8_t, 32> out;
      blake3_hasher_finalize(&h, out.data(), out.size());
      if (hex_encode(out) != file.hash) {
        state.SkipWithError("hash differs");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_PreadLoop(benchmark::State& state) { read_loop(state, false); }
void BM_PreadLoopOneShotBlake3(benchmark::State& state) { read_loop(state, true); }

BENCHMARK(BM_PreadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadLoopOneShotBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileSourceEightLanes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
