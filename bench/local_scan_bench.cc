// The local scan of a synced folder beside find, and the name rules over what it found
// beside the scan, in one run on a warm cache: 100,000 empty files in 1,000 folders on
// /dev/shm (or the scratch place of the tests), each figure the median of its runs,
// the runs of each side taking turns.
//
//   scan    scan_local_folder of the tree, beside `find <root> -printf '%s %T@\n'`
//           (one status per item, as the scan reads them), its output thrown away
//   rules   is_ignored with 10 user patterns and check_path_name over every path the
//           scan found, beside the scan
//
// Goals: scan at most 1.2x find; rules at most 1x the scan.
//
//   build/release/bench/local_scan_bench [--folders N] [--files N] [--iterations N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "sync/scan/local_scan.h"
#include "sync/scan/path_rules.h"
#include "tests/support/scratch.h"

namespace {

using namespace tarlume;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int int_arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// "<root>/p<NN>/d<NNNN>/f<NNNNN>.txt": a tenth of the folders a level deeper, as trees are.
void write_tree(const fs::path& root, int folders, int files) {
  char name[64];
  for (int d = 0; d < folders; ++d) {
    std::snprintf(name, sizeof name, "p%02d/d%04d", d % 10, d);
    const fs::path folder = root / name;
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) {
      std::snprintf(name, sizeof name, "f%05d.txt", f);
      std::ofstream(folder / name);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = int_arg(argc, argv, "--folders", 1000);
  const int files = int_arg(argc, argv, "--files", 100);
  const int iterations = bench::iterations_arg(argc, argv, 5);
  test::ScratchDir dir;
  const fs::path root = dir / "tree";
  write_tree(root, folders, files);

  const std::vector<std::string> patterns = {"node_modules", "*.log", "build/*", "# generated", ".git",
                                             "*.o",          "target", "dist/*", "*.swp",       "  cache  "};
  CancelFlag cancel{false};
  // Warm the cache and check the count once.
  Result<std::vector<LocalEntry>> warm = scan_local_folder(root, cancel);
  if (!warm.ok()) {
    std::fprintf(stderr, "scan: %s\n", warm.error().text().c_str());
    return 1;
  }
  const size_t want = static_cast<size_t>(folders) * static_cast<size_t>(files) + static_cast<size_t>(folders) + 10;
  if (warm->size() != want) {
    std::fprintf(stderr, "scan: %zu entries, expected %zu\n", warm->size(), want);
    return 1;
  }
  (void)bench::run_measured({"find", root.string(), "-printf", "%s %T@\\n"});

  std::vector<double> find_ms;
  std::vector<double> scan_ms;
  std::vector<double> rules_ms;
  size_t kept = 0;
  for (int i = 0; i < iterations; ++i) {
    const bench::MeasuredRun found = bench::run_measured({"find", root.string(), "-printf", "%s %T@\\n"});
    if (found.exit != 0) {
      std::fprintf(stderr, "find failed\n");
      return 1;
    }
    find_ms.push_back(found.seconds * 1e3);

    const Clock::time_point t0 = Clock::now();
    Result<std::vector<LocalEntry>> scanned = scan_local_folder(root, cancel);
    scan_ms.push_back(bench::ms_since(t0));
    if (!scanned.ok() || scanned->size() != want) return 1;

    const Clock::time_point t1 = Clock::now();
    kept = 0;
    for (const LocalEntry& e : *scanned) {
      if (!is_ignored(e.rel_path, patterns) && check_path_name(e.rel_path).ok()) ++kept;
    }
    rules_ms.push_back(bench::ms_since(t1));
  }
  const double find_med = bench::median(find_ms);
  const double scan_med = bench::median(scan_ms);
  const double rules_med = bench::median(rules_ms);
  std::printf("tree: %zu entries (%d folders of %d files), %zu kept by the rules, median of %d\n", want, folders,
              files, kept, iterations);
  std::printf("scan   %8.1f ms   find  %8.1f ms   ratio %.2f (goal <= 1.2)\n", scan_med, find_med,
              scan_med / find_med);
  std::printf("rules  %8.1f ms   scan  %8.1f ms   ratio %.2f (goal <= 1.0)\n", rules_med, scan_med,
              rules_med / scan_med);
  return 0;
}
