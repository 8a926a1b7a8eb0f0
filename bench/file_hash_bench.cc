// The whole-file BLAKE3 of a cached file (1 GiB unless told) beside b3sum in the same
// run, best of three each:
//
//   threads   file_blake3_hex with its defaults beside `b3sum` with its defaults
//             (goal: at least 0.9 x)
//   one       file_blake3_hex on one thread beside `b3sum --num-threads 1`
//
//   build/release/bench/file_hash_bench [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "bench/measured_run.h"
#include "engine/sys/cpu_budget.h"
#include "engine/treehash/file_hash.h"
#include "tests/support/scratch.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr int kRounds = 3;

// The best of kRounds runs of `job`, in seconds; a failed run fails it (negative).
double best(const std::function<bool()>& job) {
  double out = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!job()) return -1;
    out = std::min(out, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return out;
}

bool write_random(const fs::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::mt19937_64 rng(9);
  std::vector<uint64_t> piece(MiB / 8);
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += MiB) {
    for (uint64_t& v : piece) v = rng();
    const size_t n = static_cast<size_t>(std::min(MiB, size - at));
    ok = write_all(fd, {reinterpret_cast<const uint8_t*>(piece.data()), n}).ok();
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * MiB;
  test::ScratchDir dir(test::scratch_base(size + (uint64_t{1} << 30)));
  const fs::path file = dir / "f";
  if (!write_random(file, size)) return 1;
  const double mb = static_cast<double>(size) / 1e6;

  std::optional<std::string> ours_hex;
  const auto ours = [&](unsigned threads) {
    return best([&] {
      ours_hex = file_blake3_hex(file, {}, {threads, kFileHashPieceBytes});
      return ours_hex.has_value();
    });
  };
  const auto b3sum = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "b3sum");
    args.push_back(file.string());
    // b3sum's hash line goes to /dev/null.
    return best([&] { return bench::run_measured(args).exit == 0; });
  };

  const double many_ours = ours(0);
  const double many_b3sum = b3sum({});
  const double one_ours = ours(1);
  const double one_b3sum = b3sum({"--num-threads", "1"});
  if (many_ours < 0 || one_ours < 0 || many_b3sum < 0 || one_b3sum < 0) {
    std::fprintf(stderr, "a run failed (is b3sum installed?)\n");
    return 1;
  }
  std::printf("hash %llu MiB, %u cpus\n", static_cast<unsigned long long>(size / MiB), available_cpus());
  std::printf("threads  file_blake3_hex %.0f MB/s   b3sum %.0f MB/s   ours/b3sum %.2f\n", mb / many_ours,
              mb / many_b3sum, many_b3sum / many_ours);
  std::printf("one      file_blake3_hex %.0f MB/s   b3sum --num-threads 1 %.0f MB/s   ours/b3sum %.2f\n",
              mb / one_ours, mb / one_b3sum, one_b3sum / one_ours);
  return 0;
}
