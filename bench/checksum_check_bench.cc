// The checksum check of a folder of 10,000 mixed files (1 GiB in all unless told), page
// cache warm, beside `b3sum --num-threads 1` over the same files, in the same run (goal:
// at least 0.8 x its throughput); and the speed the check reports in its last progress
// event beside its bytes over its elapsed time (goal: within 10 %).
//
//   build/release/bench/checksum_check_bench [MiB]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/measured_run.h"
#include "engine/treehash/file_hash.h"
#include "sync/pass/checksum_check.h"
#include "sync/store/folder_rows.h"
#include "sync/store/server_rows.h"
#include "sync/store/state_db.h"
#include "tests/support/scratch.h"

namespace {

using namespace tarlume;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr size_t kFiles = 10'000;

// A server that lists the files given, all in one page, and does nothing else.
class ListedServer final : public SyncRemote {
 public:
  std::vector<ServerFileEntry> entries;
  // The prefix and page token are ignored. The entries are copied into the page, so a listing made
  // during the check counts in its time.
  Result<ServerListPage> list_tree_page(std::string_view root_id, std::string_view, const std::optional<std::string>&) const override {
    ServerListPage p;
    p.root_id = std::string(root_id);
    p.entries = entries;
    return p;
  }
  Result<ChangesPage> get_changes(std::string_view, std::string_view, int64_t) const override { return unused(); }
  Result<std::optional<std::string>> upload_file(std::string_view, std::string_view, const UploadCondition&,
                                                 const fs::path&, const SyncTransfer&) const override {
    return unused();
  }
  Result<bool> download_file(std::string_view, std::string_view, const ServerFileEntry&, const fs::path&,
                             const SyncTransfer&) const override {
    return unused();
  }
  Result<int64_t> post_op(const SyncOp&) const override { return unused(); }
  Status post_report(const SyncReport&) const override { return unused(); }

 private:
  // An Error converts to every result type above, so a call that the check should not need fails
  // instead of passing as an empty success.
  static Error unused() { return Error::msg("not served here"); }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * MiB;
  test::ScratchDir dir;
  const fs::path root = dir / "folder";
  fs::create_directories(root);
  // Mixed sizes: most files small, a few large, summing to `total`.
  std::mt19937_64 rng(79);
  std::vector<uint64_t> weights(kFiles);
  double sum = 0;
  for (uint64_t& w : weights) {
    // About 95 of 100 weights fall in 1..64, the rest in 1..16384, a mean near 440. At 1 GiB one
    // unit is then about 244 bytes: small files reach some 16 KB, large ones some 4 MB. The fixed
    // seed repeats the same sizes on each run.
    w = 1 + (rng() % 100 < 95 ? rng() % 64 : rng() % 16384);
    sum += static_cast<double>(w);
  }
  ListedServer server;
  std::vector<std::string> b3sum = {"b3sum", "--num-threads", "1"};
  std::string block(MiB, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  uint64_t written = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    // The fraction is cut off, so the files can sum to slightly less than `total`; the rates
    // therefore use `written`.
    const auto size = static_cast<uint64_t>(static_cast<double>(total) * static_cast<double>(weights[i]) / sum);
    const std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories((root / rel).parent_path());
    std::ofstream out(root / rel, std::ios::binary);
    for (uint64_t left = size; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, MiB);
      // Starting at i % 997 gives neighbouring files different bytes. Each write stops at the end
      // of `block`: file 5 writes at most 1,048,571 bytes at a time, and `left` must drop by that
      // same amount.
      out.write(block.data() + (i % 997), static_cast<std::streamsize>(std::min<uint64_t>(n, MiB - (i % 997))));
      left -= std::min<uint64_t>(n, MiB - (i % 997));
    }
    // Closed first, so that buffered bytes are in the file before its size and hash are taken.
    out.close();
    ServerFileEntry e;
    // The prefix has to agree with the folder row's remote_path below.
    e.path = "team/" + rel;
    e.kind = "file";
    e.size = fs::file_size(root / rel);
    e.version = "v1";
    e.blake3 = file_blake3_hex(root / rel, {});  // also warms the page cache
    written += e.size;
    server.entries.push_back(std::move(e));
    // One b3sum process gets all the paths, so its start-up is paid once.
    b3sum.push_back((root / rel).string());
  }

  // Kept beside the folder, not inside it, so the database is not one of the files compared.
  Result<StateDb> db = open_state_db(dir / "state.db");
  if (!db.ok()) return 1;
  ServerRow s;
  s.id = "srv-1";
  FolderRow f;
  f.id = "fld-1";
  f.server_id = "srv-1";
  f.root_id = "r1";
  f.remote_path = "team";
  f.local_path = root.string();
  // The server row goes in first, since the folder row refers to it by id.
  if (!upsert_server_row(*db, s).ok() || !save_folder(*db, f).ok()) return 1;

  const bench::MeasuredRun base = bench::run_measured(b3sum);
  CancelFlag cancel{false};
  uint64_t reported = 0;
  const Clock::time_point t0 = Clock::now();
  // Each progress event overwrites `reported`, leaving the last one's speed.
  Result<CheckResult> r = verify_folder_checksums(dir / "state.db", server, s, f, cancel,
                                                  [&](const SyncProgress& p) { reported = p.speed_bps; });
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A single file that does not match voids the run, as the timing would not stand for a full
  // check.
  if (!r.ok() || base.exit != 0 || r->matching != kFiles) {
    std::fprintf(stderr, "failed: %s\n", r.ok() ? "counts or b3sum" : r.error().text().c_str());
    return 1;
  }
  // Decimal megabytes, unlike the argument: 1024 MiB prints as about 1074 MB.
  const double mb = static_cast<double>(written) / 1e6;
  std::printf("%zu files, %.0f MB, warm\n", kFiles, mb);
  // Both sides cover the same bytes, so the throughput ratio is the inverse of the times: b3sum at
  // 0.5 s and the check at 0.6 s give 0.83.
  std::printf("check %.0f MB/s   b3sum --num-threads 1 %.0f MB/s   check/b3sum throughput %.2f (goal >= 0.8)\n",
              mb / seconds, mb / base.seconds, base.seconds / seconds);
  std::printf("reported speed %.0f MB/s   bytes over elapsed %.0f MB/s   ratio %.3f (goal within 0.9..1.1)\n",
              static_cast<double>(reported) / 1e6, mb / seconds,
              static_cast<double>(reported) / 1e6 / (mb / seconds));
  return 0;
}
