// The save of transfers.json for 1,000 jobs of 500 planned files each, beside writing
// and renaming a buffer of the same size with the same fsync calls (the temporary file
// before its rename, the folder after) in the same run, on the disk and on tmpfs: the
// ratio says what building the text and the store's checks add to the disk's own cost.
// Goal: at most 1.5 x the baseline.
//
//   taskset -c 6,7 build/release/bench/transfers_save_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/job_table.h"
#include "desktop/jobs/job_record.h"
#include "tests/support/scratch.h"

namespace tarlume {
namespace {

constexpr int kJobs = 1000;
constexpr int kFilesPerJob = 500;

const std::vector<Job>& table() {
  static const std::vector<Job> jobs = bench::job_table(kJobs, kFilesPerJob);
  return jobs;
}

// The text's size, for the baseline's buffer.
size_t text_size() {
  static const size_t size = [] {
    std::string text;
    if (!write_jobs_json(table(), text).ok()) abort();
    return text.size();
  }();
  return size;
}

// A folder for the run, removed when the program ends: under the working folder (the
// disk) or /dev/shm (tmpfs, where fsync costs nothing).
const std::filesystem::path& folder(int64_t on_tmpfs) {
  static const test::ScratchDir disk(std::filesystem::current_path());
  static const test::ScratchDir shm("/dev/shm");
  return on_tmpfs != 0 ? shm.path() : disk.path();
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) != 0 ? "tmpfs" : "disk");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_size()));
}

// The baseline: the same number of bytes written to a temporary file in one write,
// flushed, renamed over the file, and the folder flushed.
void BM_PlainWriteRename(benchmark::State& state) {
  const std::filesystem::path dir = folder(state.range(0)) / "plain";
  std::filesystem::create_directories(dir);
  const std::string buffer(text_size(), 'x');
  const std::filesystem::path tmp = dir / ".transfers.json.tmp";
  const std::filesystem::path file = dir / "transfers.json";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    size_t at = 0;
    while (fd >= 0 && at < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + at, buffer.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    const bool ok = fd >= 0 && at == buffer.size() && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0 || dfd < 0 || ::fsync(dfd) != 0) {
      state.SkipWithError("the plain write failed");
    }
    if (dfd >= 0) ::close(dfd);
  }
  label(state);
}

void BM_SaveTransfers(benchmark::State& state) {
  const std::filesystem::path dir = folder(state.range(0)) / "store";
  const std::vector<Job>& jobs = table();
  for (auto _ : state) save_transfers(dir, jobs);
  std::error_code ec;
  if (std::filesystem::file_size(dir / std::string(kTransfersFile), ec) != text_size()) {
    state.SkipWithError("the save wrote something else");
  }
  label(state);
}

// The text alone, in memory: what the save adds to the baseline's write; from a buffer
// of 128 bytes that grows, and from one of the text's size.
void BM_WriteJobsJson(benchmark::State& state) {
  const std::vector<Job>& jobs = table();
  for (auto _ : state) {
    std::string text;
    text.reserve(state.range(0) != 0 ? text_size() : 128);
    if (!write_jobs_json(jobs, text).ok()) state.SkipWithError("the text failed");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(state.range(0) != 0 ? "reserved" : "growing");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_size()));
}

BENCHMARK(BM_WriteJobsJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteRename)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTransfers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarlume

BENCHMARK_MAIN();
