// The whole-file BLAKE3 of a cached file (1 GiB unless told) beside b3sum in the same
// run, best of three each:
//
//   threads   file_blake3_hex with its defaults beside `b3sum` with its defaults
//             (goal: at least 0.9 x)
//   one       file_blake3_hex on one thread beside `b3sum --num-threads 1`
//
// With --checksum, the desktop's remembered checksum of a file (8 GiB unless told) beside
// file_blake3_hex and `b3sum` with their defaults on the same file, in the same run:
//
//   warm      page cache warm, best of three each, and file_chunks_hash alone
//   cold      the file's pages evicted before each run (posix_fadvise, checked with
//             mincore), one run each
//             checksum_local_file of a file it has not seen reads it once for its BLAKE3
//             and its chunk list and keeps both (goals: at most 1.2 x file_blake3_hex's
//             time, at least 0.7 x b3sum's throughput)
//   hit       checksum_local_file of a file it knows, the last of 1000 entries, beside
//             one stat of the same path (goal: at most 3 x)
//
//   build/release/bench/file_hash_bench [MiB]
//   TARLUME_TEST_SCRATCH=/tmp build/release/bench/file_hash_bench --checksum [MiB]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/unique_fd.h"
#include "bench/measured_run.h"
#include "desktop/store/checksums.h"
#include "engine/delta/basis_hash.h"
#include "engine/delta/chunk_list.h"
#include "engine/sys/cpu_budget.h"
#include "engine/treehash/file_hash.h"
#include "tests/support/scratch.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr int kRounds = 3;

// The best of `rounds` runs of `job`, in seconds, each after `prepare` (not timed); a
// failed run fails it (negative).
double best(const std::function<bool()>& job, const std::function<bool()>& prepare = {}, int rounds = kRounds) {
  double out = 1e30;
  for (int i = 0; i < rounds; ++i) {
    if (prepare && !prepare()) return -1;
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

// The share of the file's pages in the page cache after it was flushed and its pages
// dropped; 1 when that cannot be done or told.
double evict(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return 1;
  (void)::fdatasync(fd.get());
  if (::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) return 1;
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return 1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  const bool told = ::mincore(map, size, in.data()) == 0;
  ::munmap(map, size);
  if (!told) return 1;
  const auto resident = std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; });
  return static_cast<double>(resident) / static_cast<double>(in.size());
}

// Per call, in nanoseconds: the best of kRounds runs of `n` calls of `call`.
double per_call_ns(uint64_t n, const std::function<bool()>& call) {
  const double seconds = best([&] {
    bool ok = true;
    for (uint64_t i = 0; i < n; ++i) ok = call() && ok;
    return ok;
  });
  return seconds < 0 ? -1 : seconds * 1e9 / static_cast<double>(n);
}

// checksum_local_file beside file_blake3_hex and b3sum, warm and cold, and its cache hit
// beside a stat.
int checksum_bench(const fs::path& file, const fs::path& dir, uint64_t size) {
  const double mb = static_cast<double>(size) / 1e6;
  const fs::path config = dir / "config";
  const auto fresh_config = [&] {
    std::error_code ec;
    fs::remove_all(config, ec);
    return !ec;
  };
  std::optional<std::string> sum;
  const auto list = [&] {
    ChecksumCache cache(config);
    sum = checksum_local_file(cache, file, {});
    return sum.has_value();
  };
  const auto plain = [&] { return file_blake3_hex(file, {}).has_value(); };
  const auto b3sum = [&] { return bench::run_measured({"b3sum", file.string()}).exit == 0; };

  std::printf("checksum %llu MiB in %s, %u cpus\n", static_cast<unsigned long long>(size / MiB), dir.c_str(),
              available_cpus());
  const auto report = [&](const char* what, double t_list, double t_plain, double t_b3sum) {
    std::printf("%s  checksum_local_file %.0f MB/s   file_blake3_hex %.0f MB/s   b3sum %.0f MB/s   "
                "list/plain time %.2f (goal <= 1.2)   list/b3sum throughput %.2f (goal >= 0.7)\n",
                what, mb / t_list, mb / t_plain, mb / t_b3sum, t_list / t_plain, t_b3sum / t_list);
  };

  // The chunk-list pass alone, without the stores around it.
  const auto pass = [&] {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ChunkHashOptions options;
    options.with_file_hash = true;
    return fd.valid() && file_chunks_hash(fd.get(), chunk_size_for_file(size), {}, options).ok();
  };

  const double warm_plain = best(plain);
  const double warm_b3sum = best(b3sum);
  const double warm_list = best(list, fresh_config);
  const double warm_pass = best(pass);
  if (warm_plain < 0 || warm_b3sum < 0 || warm_list < 0 || warm_pass < 0) {
    std::fprintf(stderr, "a warm run failed (is b3sum installed?)\n");
    return 1;
  }
  report("warm", warm_list, warm_plain, warm_b3sum);
  std::printf("      file_chunks_hash with the file hash alone %.0f MB/s\n", mb / warm_pass);

  double left = 0;
  const auto cold = [&] {
    left = std::max(left, evict(file));
    return left < 0.01;
  };
  const double cold_plain = best(plain, cold, 1);
  const double cold_b3sum = best(b3sum, cold, 1);
  const double cold_list = best(list, [&] { return fresh_config() && cold(); }, 1);
  if (cold_plain < 0 || cold_b3sum < 0 || cold_list < 0) {
    std::printf("cold  not measured: %.0f%% of the file stayed in the page cache\n", left * 100);
  } else {
    report("cold", cold_list, cold_plain, cold_b3sum);
  }

  // The known file as the last of kChecksumsKept entries, the worst place for a lookup.
  std::vector<Known> known = load_checksums(config).value_or(std::vector<Known>{});
  if (known.size() != 1) {
    std::fprintf(stderr, "the checksum was not kept\n");
    return 1;
  }
  std::vector<Known> many;
  for (size_t i = 0; i + 1 < kChecksumsKept; ++i) {
    many.push_back(Known{dir / ("other-" + std::to_string(i)), FileStamp{size, i}, std::string(64, '0'), i, i});
  }
  many.push_back(known.front());
  std::string text;
  if (!json::append_text(text, many).ok() || !save_file(config / kChecksumsFile, text).ok()) return 1;
  ChecksumCache cache(config);
  if (checksum_local_file(cache, file, {}) != sum) return 1;
  constexpr uint64_t kCalls = 200'000;
  const double hit_ns = per_call_ns(kCalls, [&] { return checksum_local_file(cache, file, {}).has_value(); });
  const double stat_ns = per_call_ns(kCalls, [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
  });
  std::printf("hit   checksum_local_file %.0f ns   stat %.0f ns   hit/stat %.2f (goal <= 3)   %zu entries\n",
              hit_ns, stat_ns, hit_ns / stat_ns, many.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checksum = argc > 1 && std::string_view(argv[1]) == "--checksum";
  const int size_arg = checksum ? 2 : 1;
  const uint64_t size =
      (argc > size_arg ? std::strtoull(argv[size_arg], nullptr, 10) : (checksum ? 8192 : 1024)) * MiB;
  test::ScratchDir dir(test::scratch_base(size + (uint64_t{1} << 30)));
  const fs::path file = dir / "f";
  if (!write_random(file, size)) return 1;
  if (checksum) return checksum_bench(file, dir.path(), size);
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
