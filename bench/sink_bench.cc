// Sink ingest from eight lane threads into a tmpfs part file, with verification on and
// off, beside a plain pwrite loop of the same bytes in the same run: the ratio, not the
// absolute figure, says whether the sink keeps up with the disk.
//
//   build/release/bench/sink_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "engine/data/file_sink.h"

namespace tarlume {
namespace {

constexpr uint64_t kSize = 512ull * 1024 * 1024;
constexpr uint64_t kBlock = 1424;
constexpr uint64_t kChunk = 736 * kBlock;
constexpr unsigned kLanes = 8;
constexpr uint64_t kPlainWrite = 1024 * 1024;

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kSize);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < out.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

// A folder on tmpfs for the run, removed when the program ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = "/dev/shm/tarlume-sink-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& scratch() {
  static const Scratch dir;
  return dir.path();
}

void remove_all_in_scratch() {
  for (const auto& e : std::filesystem::directory_iterator(scratch())) std::filesystem::remove(e.path());
}

// The baseline: one thread writing the same bytes in 1 MiB positioned writes; with
// state.range(0), into a file preallocated first as the sink does.
void BM_PlainPwrite(benchmark::State& state) {
  const bool preallocate = state.range(0) != 0;
  const std::vector<uint8_t>& data = payload();
  const std::filesystem::path file = scratch() / "plain.bin";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (preallocate && ::fallocate(fd, 0, 0, static_cast<off_t>(kSize)) != 0)) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (uint64_t o = 0; o < kSize; o += kPlainWrite) {
      if (!pwrite_all(fd, std::span(data).subspan(o, kPlainWrite), o).ok()) state.SkipWithError("pwrite failed");
    }
    ::close(fd);
    state.PauseTiming();
    remove_all_in_scratch();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Eight lanes, each taking chunks of 736 blocks and writing them block by block through
// its own SinkWriter, from open to the finish result.
void BM_SinkIngest(benchmark::State& state) {
  const bool verify = state.range(0) != 0;
  const std::vector<uint8_t>& data = payload();
  const std::filesystem::path target = scratch() / "sink.bin";
  for (auto _ : state) {
    Result<std::unique_ptr<FileSink>> opened = FileSink::open(target, kSize, verify, 1, false);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    FileSink& sink = **opened;
    std::atomic<uint64_t> next{0};
    {
      std::vector<std::unique_ptr<SinkWriter>> lanes;
      for (unsigned t = 0; t < kLanes; ++t) lanes.push_back(sink.writer());
      std::vector<std::jthread> threads;
      for (unsigned t = 0; t < kLanes; ++t) {
        threads.emplace_back([&, t] {
          for (uint64_t c; (c = next.fetch_add(1)) * kChunk < kSize;) {
            const uint64_t end = std::min(kSize, (c + 1) * kChunk);
            for (uint64_t o = c * kChunk; o < end; o += kBlock) {
              (void)lanes[t]->sink_queue_write(o, std::span(data).subspan(o, std::min(kBlock, end - o)));
            }
          }
          (void)lanes[t]->flush();
        });
      }
    }
    if (!sink.finish(verify, false).ok()) state.SkipWithError("finish failed");
    std::optional<FinishResult> result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(result = sink.poll_finish()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!result || !result->ok()) state.SkipWithError("no finish result");
    state.PauseTiming();
    sink.stop_saving();
    opened->reset();
    remove_all_in_scratch();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Both arguments, in milliseconds of real time, warmed up: the first sink of a process
// also pays for its fresh write buffers.
void timing(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(1.0)->MinTime(2.0);
}
BENCHMARK(BM_PlainPwrite)->ArgName("preallocated")->Apply(timing);
BENCHMARK(BM_SinkIngest)->ArgName("verify")->Apply(timing);

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
