// The planner over a folder of 100,000 paths on every side (local scan, server listing,
// synced rows; 1 % changed, ten user ignore patterns), beside std::sort of copies of
// the same 300,000 paths, in one run. Prints both medians, their ratio (goal: at most 6)
// and how much the peak resident memory grew during one call against the inputs' own
// size (goal: at most that).
//   plan_bench [--iterations N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "sync/plan/planner.h"
#include "sync/scan/path_rules.h"

namespace {

using namespace tarlume;

constexpr uint64_t kPaths = 100'000;

std::string hex_of(uint64_t v) {
  std::string s(64, '0');
  for (size_t k = 64; k-- > 0 && v > 0; v >>= 4) s[k] = "0123456789abcdef"[v & 15];
  return s;
}

// A tree of users' projects: 100 folders of 1,000 names, some of them ignored.
std::string path_of(uint64_t i) {
  static const char* kExt[] = {".txt", ".jpg", ".log", ".c", ".pdf", ".o", ".md", ".png"};
  return "projects/p" + std::to_string(i / 1000) + "/src/module_" + std::to_string((i / 50) % 20) + "/file_" +
         std::to_string(i) + kExt[i % 8];
}

// Bytes a string holds on the heap beyond its own object.
uint64_t heap_of(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
uint64_t heap_of(const std::optional<std::string>& s) { return s ? heap_of(*s) : 0; }

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = bench::iterations_arg(argc, argv, 5);
  std::vector<LocalEntry> local;
  std::vector<RemoteEntry> remote;
  std::vector<SyncedFileRow> synced;
  local.reserve(kPaths);
  remote.reserve(kPaths);
  synced.reserve(kPaths);
  uint64_t input_bytes = 0;
  for (uint64_t i = 0; i < kPaths; ++i) {
    const std::string path = path_of(i);
    // Every 100th path changed: here, on the server, or on both sides in turn.
    const bool changed_here = i % 100 == 7 && (i / 100) % 3 != 1;
    const bool changed_there = i % 100 == 7 && (i / 100) % 3 != 0;
    LocalEntry l;
    l.rel_path = path;
    l.blake3 = hex_of(changed_here ? i + kPaths : i);
    l.size = 1000 + i;
    l.mtime = 1'700'000'000;
    RemoteEntry s;
    s.path = path;
    s.size = 1000 + i;
    s.version = "v" + std::to_string(changed_there ? 2 : 1);
    s.blake3 = hex_of(changed_there ? i + 2 * kPaths : i);
    SyncedFileRow r;
    r.folder_id = "fld-1";
    r.rel_path = path;
    r.size = static_cast<int64_t>(1000 + i);
    r.local_mtime = 1'700'000'000;
    r.remote_version = "v1";
    r.blake3 = hex_of(i);
    input_bytes += sizeof(l) + heap_of(l.rel_path) + heap_of(l.blake3);
    input_bytes += sizeof(s) + heap_of(s.path) + heap_of(s.version) + heap_of(s.blake3);
    input_bytes += sizeof(r) + heap_of(r.folder_id) + heap_of(r.rel_path) + heap_of(r.remote_version) + heap_of(r.blake3);
    local.push_back(std::move(l));
    remote.push_back(std::move(s));
    synced.push_back(std::move(r));
  }
  const std::vector<std::string> ignore = {"node_modules", "*.o",    "build/*", ".git", "*.bak",
                                           "target",       "*.swp", "__pycache__", "dist", "*.log"};
  PlanInput input;
  input.device_name = "bench";
  input.conflict_stamp = "2025-01-01 00-00-00";
  input.ignore_patterns = ignore;
  input.local_entries = local;
  input.remote_entries = remote;
  input.synced_rows = synced;

  std::vector<std::string> all_paths;
  all_paths.reserve(3 * kPaths);
  for (const LocalEntry& e : local) all_paths.push_back(e.rel_path);
  for (const RemoteEntry& e : remote) all_paths.push_back(e.path);
  for (const SyncedFileRow& r : synced) all_paths.push_back(r.rel_path);

  std::vector<double> plan_ms, sort_ms, ignore_ms;
  size_t actions = 0;
  long growth_kib = -1;
  for (int k = 0; k < iterations; ++k) {
    std::vector<std::string> copies = all_paths;
    auto t0 = std::chrono::steady_clock::now();
    std::sort(copies.begin(), copies.end());
    sort_ms.push_back(bench::ms_since(t0));

    // The peak is reset just before the call, so it says what the call itself added.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kib("VmRSS");
    t0 = std::chrono::steady_clock::now();
    const SyncPlan plan = build_plan(input);
    plan_ms.push_back(bench::ms_since(t0));
    const long grown = status_kib("VmHWM") - rss_before;
    growth_kib = std::max(growth_kib, grown);
    actions = plan.actions.size();

    // The share of the name rules' ignore test, which the plan asks once per entry.
    t0 = std::chrono::steady_clock::now();
    size_t ignored = 0;
    const IgnoreRules rules(ignore);
    for (const LocalEntry& e : local) ignored += rules.matches(e.rel_path) ? 1 : 0;
    for (const RemoteEntry& e : remote) ignored += rules.matches(e.path) ? 1 : 0;
    ignore_ms.push_back(bench::ms_since(t0));
    if (ignored == 0) std::printf("nothing ignored\n");
  }
  const double plan_median = bench::median(plan_ms);
  const double sort_median = bench::median(sort_ms);
  std::printf("build_plan, 3 x %llu entries, %zu actions: %.1f ms (median of %d)\n",
              static_cast<unsigned long long>(kPaths), actions, plan_median, iterations);
  std::printf("of which the ignore test of the 200000 entries alone: %.1f ms\n", bench::median(ignore_ms));
  std::printf("std::sort of copies of the %zu paths: %.1f ms\n", all_paths.size(), sort_median);
  std::printf("ratio: %.2f (goal: at most 6)\n", plan_median / sort_median);
  std::printf("peak memory growth during the call: %ld KiB; the inputs' own size: %llu KiB (goal: at most that)\n",
              growth_kib, static_cast<unsigned long long>(input_bytes / 1024));
  return 0;
}
